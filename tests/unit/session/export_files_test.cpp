// The export's file utilities: packing a directory into a tar.gz and encrypting with AES-GCM.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "session/archive.hpp"
#include "session/file_encryption.hpp"
#include "support/test_support.hpp"

namespace agent {
namespace {

// One tar member as read back from the archive: path, size from the header, permission bits,
// modification time and the data bytes.
struct Entry {
  std::string name;
  int64_t size;
  int mode;
  int64_t mtime;
  std::string content;
};

// Reads the gzip-compressed tar with libarchive and returns its members in archive order, so
// callers can check the order. Each header sizes the content buffer, and the member's data is read
// into it. Reading stops at the first header that is not ARCHIVE_OK, which is the end of the
// archive or an error.
std::vector<Entry> readTgz(const std::string& path) {
  std::vector<Entry> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 16384), ARCHIVE_OK);
  struct archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    Entry x{archive_entry_pathname(e), archive_entry_size(e),
            static_cast<int>(archive_entry_perm(e)), archive_entry_mtime(e), ""};
    x.content.resize(static_cast<size_t>(x.size));
    archive_read_data(a, x.content.data(), x.content.size());
    out.push_back(std::move(x));
  }
  archive_read_free(a);
  return out;
}

// The directory holds three top-level files and one file inside a subdirectory. Only the three
// top-level files come back. Byte-wise name order puts the uppercase "B.seq" before the lowercase
// names. Every entry must carry permission bits of 0 and an mtime of 0.
TEST(ExportFilesTest, TarHoldsTheDirectorysFilesInNameOrderWithZeroAttributes) {
  test::TempDir dir, out;
  dir.Write("b.plan", "plan");
  dir.Write("a.session", "{}");
  dir.Write("B.seq", std::string(100000, 'x'));
  dir.Write("sub/ignored", "not packed");
  const std::string tgz = out.Join("x.tgz");
  int fd = open(tgz.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // TarDirectoryContents returns an Error that converts to false on success.
  EXPECT_FALSE(TarDirectoryContents(dir.path(), fd, true));
  close(fd);

  auto entries = readTgz(tgz);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "B.seq");
  EXPECT_EQ(entries[1].name, "a.session");
  EXPECT_EQ(entries[2].name, "b.plan");
  EXPECT_EQ(entries[0].content, std::string(100000, 'x'));
  for (const auto& e : entries) {
    EXPECT_EQ(e.mode, 0) << e.name;
    EXPECT_EQ(e.mtime, 0) << e.name;
  }

  Error err = TarDirectoryContents(dir.Join("missing"), fd, true);
  // Only the prefix is compared: the quoted path is followed by a space and then the underlying
  // cause.
  EXPECT_EQ(err.Text().rfind("unable to read dir '" + dir.Join("missing") + "' ", 0), 0u)
      << err.Text();
}

TEST(ExportFilesTest, EncryptionRoundTripsAndDetectsDamage) {
  test::TempDir dir;
  std::string content;
  // The formula gives 200000 bytes that are not all one value, so a damaged byte is sure to change
  // the data.
  for (int i = 0; i < 200000; i++)
    content += static_cast<char>(i * 7 + i / 255);
  const std::string src = dir.Write("a.tgz", content);
  const std::string key(32, '\x42');

  auto enc = EncryptFile(src, key);
  ASSERT_TRUE(enc.ok()) << enc.error().Text();
  EXPECT_EQ(enc->Path, src + ".bin");
  const std::string bin = test::ReadFile(enc->Path);
  EXPECT_EQ(enc->Bytes, static_cast<int64_t>(bin.size()));
  // The output is a 12-byte nonce, then ciphertext as long as the input, then a 16-byte tag. For
  // 200000 input bytes that is 200028 bytes.
  EXPECT_EQ(bin.size(), 12 + content.size() + 16);
  auto again = EncryptFile(src, key);
  ASSERT_TRUE(again.ok());
  // Encrypting the same file twice gives different leading 12 bytes, so each call draws its own
  // nonce.
  EXPECT_NE(test::ReadFile(again->Path).substr(0, 12), bin.substr(0, 12)) << "a fresh nonce";

  EXPECT_FALSE(DecryptFile(again->Path, key, dir.Join("plain")));
  EXPECT_EQ(test::ReadFile(dir.Join("plain")), content);

  std::string damaged = test::ReadFile(again->Path);
  // Flipping one bit at offset 5000 lands inside the ciphertext. Tag verification must then fail,
  // and no output file may be left behind.
  damaged[5000] ^= 1;
  dir.Write("damaged.bin", damaged);
  EXPECT_TRUE(DecryptFile(dir.Join("damaged.bin"), key, dir.Join("out")));
  EXPECT_NE(access(dir.Join("out").c_str(), F_OK), 0) << "no partial output is left";
  // A different 32-byte key also fails authentication.
  EXPECT_TRUE(DecryptFile(enc->Path, std::string(32, '\x43'), dir.Join("out")));

  struct Case {
    std::string path, key, text;
  } cases[] = {
      {src, std::string(31, 'k'), "encryption key error crypto/aes: invalid key size 31"},
      {src, "", "encryption key error crypto/aes: invalid key size 0"},
      {dir.Join("none"), key, "source file read error "},
  };
  // Bad key lengths (31 and 0) and a missing source each fail. Their error texts begin with the
  // listed prefixes.
  for (const auto& c : cases) {
    auto r = EncryptFile(c.path, c.key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text().rfind(c.text, 0), 0u) << r.error().Text();
  }
}

} // namespace
} // namespace agent
