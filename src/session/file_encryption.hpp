#pragma once
// Encrypting export files with AES-256-GCM: the file written is a 12-byte random nonce, the
// ciphertext and the 16-byte tag, without additional authenticated data.
#include <cstdint>
#include <string>
#include <utility>

#include "core/result.hpp"

namespace agent {

inline constexpr size_t kExportKeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

struct EncryptedFile {
  std::string Path;  // the source path followed by ".bin"
  int64_t Bytes = 0; // bytes written
};

// Encrypts the file at path with key into "<path>.bin" (created or truncated, mode 0666 before
// the umask), reading and writing in pieces so memory does not grow with the file. Errors:
// "encryption key error %w", "source file read error %w", "encryptor creation error %w",
// "encryptor nonce creation error %w", "output file create error %w", "output file write error
// %w". The key never appears in an error.
Result<EncryptedFile> EncryptFile(const std::string& path, const std::string& key);

// The reverse, for tools: checks the tag and writes the plain content to outPath; on any failure
// outPath is removed.
Error DecryptFile(const std::string& path, const std::string& key, const std::string& outPath);

} // namespace agent
