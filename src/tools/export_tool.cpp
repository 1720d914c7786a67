// export-tool: reads what the agent exports. Decrypts an export with the deployment's key file to
// its gzip-compressed tar, and lists or unpacks that archive.
//
//   export-tool -key FILE decrypt EXPORT.bin OUT.tgz
//   export-tool -key FILE list EXPORT.bin
//   export-tool -key FILE unpack EXPORT.bin DIR
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "core/fs_utils.hpp"
#include "session/file_encryption.hpp"

using namespace agent;

namespace {

// Exit status 2 marks a usage error, keeping it apart from the status 1 that fail returns for
// runtime failures.
int usage() {
  std::cerr << "usage: export-tool -key FILE decrypt EXPORT.bin OUT.tgz\n"
               "       export-tool -key FILE list EXPORT.bin\n"
               "       export-tool -key FILE unpack EXPORT.bin DIR\n";
  return 2;
}

int fail(const std::string& text) {
  std::cerr << "export-tool: " << text << "\n";
  return 1;
}

// An archive entry name that stays inside the target directory: one plain file name.
bool safeName(const std::string& name) {
  // Rejecting any '/' also rules out absolute paths and nested directories, so "a.txt" passes
  // while "sub/a.txt", "/etc/x" and ".." are refused.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Lists (dir empty) or unpacks the tar.gz at path.
int readArchive(const std::string& path, const std::string& dir) {
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // 64 * 1024 is the block size libarchive reads the file in.
  if (archive_read_open_filename(a, path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    std::string err = archive_error_string(a);
    archive_read_free(a);
    return fail(err);
  }
  int status = 0;
  struct archive_entry* e = nullptr;
  int r;
  // The loop ends on ARCHIVE_EOF after the last entry; any other non-OK code also ends it and is
  // reported after the loop.
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    const std::string name = archive_entry_pathname(e);
    const int64_t size = archive_entry_size(e);
    // In list mode every entry, whatever its type or name, is printed as its size, a tab and its
    // name, and its data is not read.
    if (dir.empty()) {
      std::cout << size << "\t" << name << "\n";
      continue;
    }
    // Unsafe names and non-regular entries such as directories or links are reported and skipped,
    // setting the exit status to 1 while later entries are still unpacked.
    if (!safeName(name) || archive_entry_filetype(e) != AE_IFREG) {
      status = fail("skipping unexpected entry " + name);
      continue;
    }
    const std::string out = dir + "/" + name;
    // O_NOFOLLOW makes open fail when the target is a symbolic link, O_TRUNC replaces an existing
    // file, and new files get 0644 before the umask.
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      archive_read_free(a);
      return fail("unable to create " + out + ": " + ErrnoText(errno));
    }
    bool ok = archive_read_data_into_fd(a, fd) == ARCHIVE_OK;
    // close is evaluated before the earlier result, so short-circuiting can never skip it, even
    // after a failed copy.
    ok = close(fd) == 0 && ok;
    if (!ok) {
      archive_read_free(a);
      return fail("unable to unpack " + name);
    }
  }
  if (r != ARCHIVE_EOF) status = fail(archive_error_string(a));
  archive_read_free(a);
  return status;
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The key option comes first, in one- or two-dash form, then its file, the command and the
  // export.
  if (args.size() < 4 || (args[0] != "-key" && args[0] != "--key")) return usage();
  const std::string keyFile = args[1], command = args[2], input = args[3];
  auto key = ReadWholeFile(keyFile);
  if (!key) return fail("unable to read key file: " + key.error().Text());

  if (command == "decrypt") {
    if (args.size() != 5) return usage();
    Error err = DecryptFile(input, *key, args[4]);
    return err ? fail(err.Text()) : 0;
  }
  if (command != "list" && command != "unpack") return usage();
  if ((command == "list" && args.size() != 4) || (command == "unpack" && args.size() != 5))
    return usage();

  // mkstemps keeps the last 4 characters, ".tgz", as a fixed suffix and fills in the XXXXXX before
  // them; the file is closed at once so DecryptFile can write to it by name.
  char tmpl[] = "/tmp/export-tool-XXXXXX.tgz";
  int fd = mkstemps(tmpl, 4);
  if (fd < 0) return fail("unable to create a temporary file: " + ErrnoText(errno));
  close(fd);
  int status = 0;
  if (Error err = DecryptFile(input, *key, tmpl))
    status = fail(err.Text());
  else {
    // An existing directory is reused; if it cannot be made, the failure shows up when the first
    // file cannot be created inside it.
    if (command == "unpack") mkdir(args[4].c_str(), 0755);
    status = readArchive(tmpl, command == "unpack" ? args[4] : "");
  }
  // The decrypted archive is removed whether decryption or reading succeeded or not.
  unlink(tmpl);
  return status;
}
