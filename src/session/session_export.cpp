// A whole session as one encrypted archive: the session file, one file per plan and one per
// stored result, packed as a gzip-compressed tar and encrypted with the deployment's export key.
#include <fcntl.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/fs_utils.hpp"
#include "core/json_writer.hpp"
#include "session/archive.hpp"
#include "session/file_encryption.hpp"
#include "session/session_manager_internal.hpp"

namespace agent {
namespace {

// Sequence tests are read in pages of this size, and a page shorter than this ends the loop for
// that sequence.
constexpr int64_t kExportPage = 100;
constexpr const char* kDefaultKeyName = "export.key";

// Writes text to a new file (0666 before the umask); createFail and writeFail name the failure.
Error writeExportFile(const std::string& path, const std::string& text, const char* createFail,
                      const char* writeFail) {
  // O_TRUNC empties a file of the same name, so a rerun in the same directory replaces it.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::New(createFail);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as a failure, so the loop cannot spin without making progress.
    if (n <= 0) {
      close(fd);
      return Error::New(writeFail);
    }
    done += static_cast<size_t>(n);
  }
  // A failing close is reported with the write text, since the data may not all have reached the
  // file.
  return close(fd) == 0 ? Error() : Error::New(writeFail);
}

std::string tempRoot() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  // Create and RemoveAbandonedExports both use this root, so the cleanup looks where the exports
  // are made.
  return ec ? std::string("/tmp") : dir.string();
}

constexpr const char* kWorkDirPrefix = "agent-export-";

} // namespace

Result<std::shared_ptr<ExportWorkDir>> ExportWorkDir::Create() {
  // mkdtemp replaces the six X with random characters and creates the directory with mode 0700.
  std::string path = tempRoot() + "/" + kWorkDirPrefix + "XXXXXX";
  if (!mkdtemp(path.data())) return Error::New("unable to create temporary export directory");
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The lock stays held through lockFd_ for the object's life, and LOCK_NB makes this fail at once
  // rather than wait; on failure the new directory is removed, so nothing is left behind.
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (fd >= 0) close(fd);
    rmdir(path.c_str());
    return Error::New("unable to create temporary export directory");
  }
  return std::shared_ptr<ExportWorkDir>(new ExportWorkDir(std::move(path), fd));
}

ExportWorkDir::~ExportWorkDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  // The lock is released only after the removal, so another agent's scan never finds this
  // directory unlocked while it still holds files.
  close(lockFd_);
}

int RemoveAbandonedExports(const Logger& log) {
  namespace fs = std::filesystem;
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(tempRoot(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // rfind with position 0 is a prefix test; entries without the prefix, non-directories and
    // symlinks are skipped.
    if (name.rfind(kWorkDirPrefix, 0) != 0 || !it->is_directory(ec) || it->is_symlink(ec)) continue;
    // A lock that can be taken has no holder: the agent that made the directory is gone.
    int fd = open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // LOCK_NB fails at once while a live ExportWorkDir holds the lock, so directories in use are
    // left alone and only closed again.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code rec;
      fs::remove_all(it->path(), rec);
      if (rec)
        log.Error("unable to remove abandoned export files",
                  {{"dir", it->path().string()}, {"error", rec.message()}});
      else
        removed++;
    }
    close(fd);
  }
  if (removed > 0) log.Info("removed abandoned export files", {{"count", removed}});
  // Only successful removals are counted; failures are logged and skipped.
  return removed;
}

Result<std::string> LoadExportKey(const ExportSettings& settings, const AppDirectories& dirs) {
  std::string path = settings.KeyFile;
  const bool generated = path.empty();
  // A relative key file is taken from the app directory: "keys/export.key" becomes dirs.App +
  // "/keys/export.key"; an absolute path is used as it is.
  if (generated)
    path = JoinPath(dirs.Data, kDefaultKeyName);
  else if (path.front() != '/')
    path = dirs.App + "/" + path;

  if (generated) {
    // The first export of a deployment without a configured key makes one: 32 random bytes
    // that only the agent's user can read. O_EXCL keeps a concurrent export from replacing it.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // A valid fd means this call created the file and must fill it; EEXIST means it is already
    // there and is read below.
    if (fd >= 0) {
      std::string key(kExportKeySize, '\0');
      bool ok = RAND_bytes(reinterpret_cast<unsigned char*>(key.data()),
                           static_cast<int>(key.size())) == 1 &&
                write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
      // close runs even when an earlier step failed, so the descriptor is always closed; a failed
      // file is unlinked so that a later export does not read a short key.
      ok = close(fd) == 0 && ok;
      if (!ok) {
        unlink(path.c_str());
        return Error::New("unable to create export key file " + path);
      }
      return key;
    }
    // EEXIST is the only creation failure that falls through to reading the existing file.
    if (errno != EEXIST)
      return Error::New("unable to create export key file " + path + ": " + ErrnoText(errno));
  }
  auto key = ReadWholeFile(path);
  if (!key) return Error::Wrap("unable to read export key file " + path + ": ", key.error());
  return *key;
}

Result<ExportFile> SessionManager::exportSession(const std::string& id) {
  auto session = getSession(id);
  if (!session) return session.error();

  SessionExportInfo info;
  info.Id = session->Id;
  info.Updated = session->Updated;
  info.Name = session->Name;
  info.Notes = session->Notes;
  info.ActiveAt = session->ActiveAt;
  // The plan list is emplaced first, so the exported info always has one, empty when the session
  // has no plans.
  info.Plans.emplace();
  for (const auto& p : session->Plans.value_or(std::vector<SessionPlan>{}))
    info.Plans->push_back(static_cast<const LevelPlanInfo&>(p));
  info.Sequences = session->Sequences;
  info.Locations = session->Locations;

  // Everything of this export lives in its own locked directory; leaving without a result
  // removes it whole, partly written files included.
  auto work = ExportWorkDir::Create();
  if (!work) return work.error();

  std::string dir, tgz;
  // Cleanup holds references to dir and tgz, which stay empty until each thing exists, so it only
  // removes what this call made. It runs on every return, success included, leaving only the
  // encrypted file in the work directory. Being declared after work, it runs before that
  // directory's own destructor.
  struct Cleanup {
    SessionManager* self;
    std::string& dir;
    std::string& tgz;
    ~Cleanup() {
      self->log_.Debug("removing export temp files", {{"dir", dir}, {"file", tgz}});
      std::error_code ec;
      if (!dir.empty()) std::filesystem::remove_all(dir, ec);
      if (!tgz.empty()) unlink(tgz.c_str());
    }
  } cleanup{this, dir, tgz};

  if (mkdir(JoinPath((*work)->Path(), "files").c_str(), 0700) != 0)
    return Error::New("unable to create temporary export directory");
  // dir is set only after mkdir succeeds, so the cleanup never removes a directory this call did
  // not create.
  dir = JoinPath((*work)->Path(), "files");

  // The archive holds "<id>.session", one "<planId>.plan" per plan and one "<seqId>.<testId>.seq"
  // per test.
  if (Error err = writeExportFile(JoinPath(dir, id + ".session"), EncodeJson(ToJson(info)),
                                  "unable to create temporary export file",
                                  "unable to write session to export file"))
    return err;

  for (const auto& p : session->Plans.value_or(std::vector<SessionPlan>{})) {
    auto plan = getPlan(id, p.Id);
    if (!plan) return Error::New("unable to export one or more plans");
    if (Error err = writeExportFile(JoinPath(dir, p.Id + ".plan"),
                                    EncodeJson(ToJson(static_cast<const LevelPlan&>(*plan))),
                                    "unable to export one or more plans",
                                    "unable to write one or more plans to export file"))
      return err;
  }

  for (const auto& seq : session->Sequences.value_or(std::vector<SessionSequence>{})) {
    // With 250 tests the pages are 100, 100 and 50, and the short third page ends the loop; with
    // exactly 200, a third, empty page ends it. The true argument includes suppressed tests.
    for (int64_t offset = 0;; offset += kExportPage) {
      auto page = getSequenceTests(seq.Id, kExportPage, offset, true);
      if (!page) return Error::New("unable to export one or more sequence results");
      for (const auto& test : *page)
        if (Error err = writeExportFile(
                JoinPath(dir, seq.Id + "." + test.Id + ".seq"), EncodeJson(ToJson(test)),
                "unable to export one or more sequences", "unable to write sequence results"))
          return err;
      if (static_cast<int64_t>(page->size()) < kExportPage) break;
    }
  }

  std::string tgzTemplate = (*work)->Path() + "/export-XXXXXX.tgz";
  // The suffix length 4 keeps ".tgz" at the end while the six X are randomised.
  int fd = mkstemps(tgzTemplate.data(), 4);
  if (fd < 0) return Error::New("unable to create temporary export file");
  tgz = tgzTemplate;
  Error packed = TarDirectoryContents(dir, fd, true);
  // A close error is recorded only when packing succeeded, so the first error is the one reported.
  if (close(fd) != 0 && !packed) packed = Error::New(ErrnoText(errno));
  if (packed) {
    log_.Error("session export failed at tar", {{"error", packed}});
    return Error::New("unable to pack export contents");
  }

  auto key = LoadExportKey(appState_.Settings.Export, appState_.AppDirs);
  // A key failure is turned into a failed encryption result, so both are logged and answered the
  // same way.
  auto encrypted = key ? EncryptFile(tgz, *key)
                       : Result<EncryptedFile>(Error::Wrap("encryption key error ", key.error()));
  if (!encrypted) {
    log_.Error("session export failed at encrypt", {{"error", encrypted.error()}});
    return Error::New("unable to finalize export file");
  }
  // Returning the shared work directory keeps the encrypted file alive after this call; the
  // Cleanup has already removed the plain files and the .tgz.
  return ExportFile{encrypted->Path, *work};
}

void SessionManager::registerExportRoute(web::RouterGroup& g) {
  g.Get("/:sessionId/export", [this](web::Request& req, web::Response& res) {
    const std::string id = req.Param("sessionId");
    auto file = exportSession(id);
    if (!file) return web::ReplyStatus(res, file.error());
    res.status = 200;
    res.filePath = file->Path;
    res.SetHeader("Content-Type", "application/octet-stream");
    res.SetHeader("Content-Disposition", "attachment; filename=\"session-export.bin\"");
    // The encrypted file exists only to be sent: removed once the answer has gone out, and its
    // directory with it.
    res.afterSend = [log = log_, path = file->Path, dir = file->Dir]() mutable {
      if (unlink(path.c_str()) != 0)
        log.Error("failed to delete export file", {{"error", ErrnoText(errno)}, {"file", path}});
      dir.reset();
    };
  });
}

} // namespace agent
