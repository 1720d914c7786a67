/*
 * Encrypts a file into "<path>.bin" with AES-256-GCM through OpenSSL EVP, writing the nonce, then
 * the ciphertext, then the tag, and decrypts that layout back. Both directions work in 64 KiB
 * chunks, and Fd closes descriptors on every return. An explicit Close at the end turns a failed
 * final close into an error. Decryption derives the ciphertext length from the file size, writes
 * plaintext as it goes, and checks the tag only at the end; on any failure after the output was
 * created, the output is removed.
 */
#include "session/file_encryption.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <vector>

#include "core/fs_utils.hpp"

namespace agent {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)>;

// Owns one descriptor; a negative value means it holds none.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting a failure of the final write-back.
  bool Close() {
    // fd_ is cleared before closing so that the destructor does not close the same number again.
    int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

private:
  int fd_;
};

Error errnoError() { return Error::New(ErrnoText(errno)); }

// Reads up to n bytes; fewer only at the end of the file. -1 on error.
ssize_t readFull(int fd, unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    // End of file: the count read so far is returned, which may be short.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool writeAll(int fd, const unsigned char* buf, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, buf, n);
    if (w < 0 && errno == EINTR) continue;
    // A zero-byte write is treated as a failure so that the loop cannot spin forever.
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

constexpr size_t kChunk = 64 * 1024;

} // namespace

Result<EncryptedFile> EncryptFile(const std::string& path, const std::string& key) {
  // AES-256 needs exactly 32 key bytes. The error reports only the length, never the key.
  if (key.size() != kExportKeySize)
    return Error::Wrap("encryption key error ",
                       Error::New("crypto/aes: invalid key size " + std::to_string(key.size())));
  Fd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Error::Wrap("source file read error ", errnoError());

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // The cipher is set up first without a key so that the nonce length can be set to 12 before the
  // key and nonce are supplied.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) != 1)
    return Error::Wrap("encryptor creation error ", Error::New("cipher unavailable"));

  // A fresh random nonce is used for each call, since GCM must not reuse a nonce under the same
  // key.
  std::array<unsigned char, kGcmNonceSize> nonce{};
  if (RAND_bytes(nonce.data(), nonce.size()) != 1)
    return Error::Wrap("encryptor nonce creation error ", Error::New("random source failed"));
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nonce.data()) != 1)
    return Error::Wrap("encryptor creation error ", Error::New("cipher setup failed"));

  // Bytes counts everything written, nonce and tag included. GCM ciphertext is as long as the
  // plaintext, so a 100-byte file gives 12 + 100 + 16 = 128.
  EncryptedFile result{path + ".bin", 0};
  Fd out(open(result.Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return Error::Wrap("output file create error ", errnoError());
  auto writeOut = [&](const unsigned char* p, size_t n) -> Error {
    if (!writeAll(out.get(), p, n)) return Error::Wrap("output file write error ", errnoError());
    result.Bytes += static_cast<int64_t>(n);
    return Error();
  };
  if (Error err = writeOut(nonce.data(), nonce.size())) return err;

  std::vector<unsigned char> plain(kChunk), cipher(kChunk + 16);
  for (;;) {
    ssize_t n = readFull(in.get(), plain.data(), plain.size());
    if (n < 0) return Error::Wrap("source file read error ", errnoError());
    // readFull returns a short count only at end of file, so the next call returns 0 and ends the
    // loop.
    if (n == 0) break;
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), cipher.data(), &len, plain.data(), static_cast<int>(n)) != 1)
      return Error::Wrap("encryptor creation error ", Error::New("encryption failed"));
    if (Error err = writeOut(cipher.data(), static_cast<size_t>(len))) return err;
  }
  int len = 0;
  std::array<unsigned char, kGcmTagSize> tag{};
  // The tag is available only after EVP_EncryptFinal_ex has run, and it is written last, after any
  // final output.
  if (EVP_EncryptFinal_ex(ctx.get(), cipher.data(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, tag.data()) != 1)
    return Error::Wrap("encryptor creation error ", Error::New("encryption failed"));
  if (Error err = writeOut(cipher.data(), static_cast<size_t>(len))) return err;
  if (Error err = writeOut(tag.data(), tag.size())) return err;
  // The output is closed explicitly so that a failed close is reported instead of being lost in
  // the destructor.
  if (!out.Close()) return Error::Wrap("output file write error ", errnoError());
  return result;
}

Error DecryptFile(const std::string& path, const std::string& key, const std::string& outPath) {
  if (key.size() != kExportKeySize)
    return Error::New("key must be " + std::to_string(kExportKeySize) + " bytes, not " +
                      std::to_string(key.size()));
  Fd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Error::Wrap("unable to read " + path + ": ", errnoError());
  struct stat st {};
  if (fstat(in.get(), &st) != 0) return Error::Wrap("unable to read " + path + ": ", errnoError());
  // Any file shorter than 28 bytes cannot hold both the nonce and the tag; an export of an empty
  // file is exactly 28 bytes.
  if (st.st_size < static_cast<off_t>(kGcmNonceSize + kGcmTagSize))
    return Error::New(path + " is too short to be an export");

  std::array<unsigned char, kGcmNonceSize> nonce{};
  if (readFull(in.get(), nonce.data(), nonce.size()) != static_cast<ssize_t>(nonce.size()))
    return Error::Wrap("unable to read " + path + ": ", errnoError());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nonce.data()) != 1)
    return Error::New("cipher unavailable");

  Fd out(open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) return Error::Wrap("unable to create " + outPath + ": ", errnoError());
  auto fail = [&](Error err) {
    unlink(outPath.c_str());
    return err;
  };
  // The ciphertext lies between the nonce and the tag; for example, a 128-byte file leaves 100
  // bytes, read in a single piece.
  int64_t left = st.st_size - static_cast<off_t>(kGcmNonceSize + kGcmTagSize);
  std::vector<unsigned char> cipher(kChunk), plain(kChunk + 16);
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, kChunk));
    if (readFull(in.get(), cipher.data(), want) != static_cast<ssize_t>(want))
      return fail(Error::Wrap("unable to read " + path + ": ", errnoError()));
    int len = 0;
    // Plaintext is written before the tag is verified, which is why every failure from here on
    // removes outPath.
    if (EVP_DecryptUpdate(ctx.get(), plain.data(), &len, cipher.data(), static_cast<int>(want)) !=
            1 ||
        !writeAll(out.get(), plain.data(), static_cast<size_t>(len)))
      return fail(Error::New("unable to write " + outPath));
    left -= static_cast<int64_t>(want);
  }
  std::array<unsigned char, kGcmTagSize> tag{};
  // After exactly left bytes of ciphertext have been read, the final 16 bytes of the file are the
  // tag.
  if (readFull(in.get(), tag.data(), tag.size()) != static_cast<ssize_t>(tag.size()))
    return fail(Error::Wrap("unable to read " + path + ": ", errnoError()));
  int len = 0;
  // The expected tag must be set before EVP_DecryptFinal_ex, which fails when the tag does not
  // match.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data(), &len) != 1)
    return fail(Error::New("authentication failed: wrong key or damaged file"));
  if (!out.Close()) return fail(Error::New("unable to write " + outPath));
  return Error();
}

} // namespace agent
