/*
 * Writes the non-directory entries of one directory into a ustar archive on a caller-owned file
 * descriptor, optionally through gzip, using libarchive. Names are collected and sorted before any
 * output is written. Each entry is then checked with lstat, opened without following links, and
 * copied in 64 KiB pieces under a header that carries only its name and size. ArchiveCloser ends
 * and frees the archive on every return path; on success the archive is also closed explicitly so
 * that a failed final write is reported.
 */
#include "session/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "core/fs_utils.hpp"

namespace agent {
namespace {

// Runs on every return, including after the explicit close on success.
struct ArchiveCloser {
  void operator()(struct archive* a) const {
    archive_write_close(a); // flushes and ends the tar, then the gzip stream
    archive_write_free(a);
  }
};

Error archiveError(struct archive* a) {
  // libarchive may have no message to give, so a fixed text stands in for a null string.
  const char* text = archive_error_string(a);
  return Error::New(text ? text : "archive error");
}

} // namespace

Error TarDirectoryContents(const std::string& directory, int fd, bool compress) {
  std::vector<std::string> names;
  {
    // The directory handle is closed at the end of this block, before any archiving starts.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), closedir);
    if (!dir)
      return Error::Wrap("unable to read dir '" + directory + "' ", Error::New(ErrnoText(errno)));
    while (dirent* e = readdir(dir.get())) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
  }
  // Sorting makes the entry order independent of readdir's order; std::string compares bytes as
  // unsigned char.
  std::sort(names.begin(), names.end());

  std::unique_ptr<struct archive, ArchiveCloser> a(archive_write_new());
  archive_write_set_format_ustar(a.get());
  if (compress) archive_write_add_filter_gzip(a.get());
  // A value of 1 keeps the last block from being padded out to a full record, so the stream ends
  // right after the tar trailer.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open_fd(a.get(), fd) != ARCHIVE_OK)
    return Error::Wrap("unable to read dir '" + directory + "' ", archiveError(a.get()));

  std::array<char, 64 * 1024> buf;
  for (const auto& name : names) {
    const std::string path = JoinPath(directory, name);
    const std::string where = "'" + directory + "' entry '" + name + "' info ";
    struct stat st {};
    // lstat reports a symlink as itself. The O_NOFOLLOW open below then fails on it, which stops
    // the whole pack with an error.
    if (lstat(path.c_str(), &st) != 0)
      return Error::Wrap("unable to get dir " + where, Error::New(ErrnoText(errno)));
    if (S_ISDIR(st.st_mode)) continue;

    int in = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return Error::Wrap("unable to read " + where, Error::New(ErrnoText(errno)));
    std::unique_ptr<int, void (*)(int*)> closeIn(&in, [](int* f) { close(*f); });

    std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> entry(
        archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), name.c_str());
    // The size taken from lstat fixes the header size, so the loop copies exactly that many bytes.
    // Bytes added after the lstat are not read, and a file that shrinks is an error.
    archive_entry_set_size(entry.get(), st.st_size);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    // Mode, owner and time are zeroed so that an entry does not depend on the file's metadata.
    archive_entry_set_perm(entry.get(), 0);
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    archive_entry_set_mtime(entry.get(), 0, 0);
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK)
      return Error::Wrap("unable to write tar header for dir " + where, archiveError(a.get()));

    int64_t left = st.st_size;
    while (left > 0) {
      ssize_t n = read(in, buf.data(), buf.size());
      // A read interrupted by a signal is retried rather than treated as a failure.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        return Error::Wrap("unable to pack " + where,
                           Error::New(n == 0 ? "file shrank while packing" : ErrnoText(errno)));
      if (archive_write_data(a.get(), buf.data(), static_cast<size_t>(n)) < 0)
        return Error::Wrap("unable to pack " + where, archiveError(a.get()));
      left -= n;
    }
  }
  // Ends the tar and the gzip stream now, so that a failed final write is not lost.
  if (archive_write_close(a.get()) != ARCHIVE_OK)
    return Error::Wrap("unable to pack '" + directory + "' ", archiveError(a.get()));
  return Error();
}

} // namespace agent
