/*
 * Tests RotatingFile, which appends to a live log file and, when a write would take it past a byte
 * limit, moves it to a backup named after the UTC time in milliseconds and keeps a bounded number
 * of backups. In these tests the second and third constructor arguments act as that byte limit and
 * backup count. Helpers list the backups in a temporary directory, read permission bits, and
 * decode the time from a backup name, so each test can check which content landed in which file.
 * Write and Rotate report success with a value that tests false, and a true error when the target
 * directory cannot be used.
 */
#include "core/rotating_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace agent {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;

// Sets the umask for one test and restores the previous one.
class ScopedUmask {
public:
  // umask returns the old mask, so it is kept here for the destructor; the mode tests depend on a
  // known mask of 022 rather than the one the test run inherited.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

private:
  mode_t previous_;
};

// File names in dir other than the live file, sorted.
std::vector<std::string> Backups(const std::string& dir) {
  std::vector<std::string> names;
  // The live file is excluded only by the exact name "app.log", so every test must use that name;
  // other files, including unrelated ones, are reported as backups.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "app.log") names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat st = {};
  // A failed stat yields 0, which matches none of the expected modes, so a missing path shows up
  // as a mode mismatch.
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Masking with 0777 drops the file type and special bits, leaving only the permission bits the
  // tests compare.
  return st.st_mode & 0777;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The Unix milliseconds encoded in a backup name app-YYYY-MM-DDTHH-MM-SS.mmm.log, or -1.
int64_t BackupMillis(const std::string& name) {
  std::smatch m;
  // regex_match needs the whole name to fit, so names such as "app-notes-about-the-upgrade.log" or
  // "other-….log" give -1.
  static const std::regex re(R"(app-(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d)\.(\d{3})\.log)");
  if (!std::regex_match(name, m, re)) return -1;
  struct tm tmv = {};
  if (!strptime(m[1].str().c_str(), "%Y-%m-%dT%H-%M-%S", &tmv)) return -1;
  // timegm reads the parsed fields as UTC; for "app-1970-01-01T00-00-01.250.log" this gives 1 *
  // 1000 + 250 = 1250.
  return static_cast<int64_t>(timegm(&tmv)) * 1000 + std::stoi(m[2].str());
}

TEST(RotatingFileTest, WritePastLimitMovesFileToUtcBackup) {
  TempDir dir;
  std::string path = dir.Join("app.log");
  RotatingFile file(path, 100, 5);
  const std::string first(60, 'a'), second(60, 'b');
  ASSERT_FALSE(file.Write(first));
  ASSERT_TRUE(Backups(dir.path()).empty());
  int64_t before = NowMillis();
  // With a limit of 100, the 60 bytes already written plus 60 more would make 120, so this write
  // first moves the 'a' content to a backup and then starts a fresh file with the 'b' content.
  ASSERT_FALSE(file.Write(second));
  int64_t after = NowMillis();

  auto backups = Backups(dir.path());
  ASSERT_EQ(backups.size(), 1u);
  int64_t at = BackupMillis(backups[0]);
  ASSERT_GE(at, 0) << backups[0];
  // The backup time must fall between the clock readings taken around the rotating write.
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  EXPECT_EQ(ReadFile(dir.Join(backups[0])), first);
  EXPECT_EQ(ReadFile(path), second);
}

TEST(RotatingFileTest, LimitIsReachedNotPassed) {
  TempDir dir;
  std::string path = dir.Join("app.log");
  RotatingFile file(path, 100, 5);
  ASSERT_FALSE(file.Write(std::string(60, 'a')));
  // 60 + 40 = 100 equals the limit, so no rotation happens.
  ASSERT_FALSE(file.Write(std::string(40, 'b')));
  EXPECT_TRUE(Backups(dir.path()).empty()) << "exactly the limit fits";
  EXPECT_EQ(ReadFile(path).size(), 100u);
}

TEST(RotatingFileTest, ReopenedFileCountsItsExistingSize) {
  TempDir dir;
  std::string path = dir.Join("app.log");
  dir.Write("app.log", std::string(80, 'x'), 0600);
  RotatingFile file(path, 100, 5);
  // The 80 bytes already on disk count toward the limit: 80 + 30 = 110 exceeds 100, so the first
  // write rotates.
  ASSERT_FALSE(file.Write(std::string(30, 'y')));
  auto backups = Backups(dir.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(ReadFile(dir.Join(backups[0])), std::string(80, 'x'));
  EXPECT_EQ(ReadFile(path), std::string(30, 'y'));
}

TEST(RotatingFileTest, SixthBackupRemovesTheOldest) {
  TempDir dir;
  std::string path = dir.Join("app.log");
  // Five backups from a day ago, one minute apart, and files that only look similar.
  int64_t base = NowMillis() - 24 * 3600 * 1000;
  std::vector<std::string> old;
  for (int i = 0; i < 5; i++) {
    old.push_back(fs::path(RotatingFile::BackupName(path, base + i * 60000)).filename());
    dir.Write(old.back(), "backup " + std::to_string(i));
  }
  dir.Write("app-notes-about-the-upgrade.log", "keep");
  dir.Write("other-2020-01-01T00-00-00.000.log", "keep");
  dir.Write("app.log", "current");

  RotatingFile file(path, 1000, 5);
  // With five backups already present, rotating adds a sixth and must delete only the oldest
  // matching one, old[0], leaving files whose names do not fit the backup pattern untouched.
  ASSERT_FALSE(file.Rotate());

  auto names = Backups(dir.path());
  std::vector<std::string> want(old.begin() + 1, old.end());
  want.push_back("app-notes-about-the-upgrade.log");
  want.push_back("other-2020-01-01T00-00-00.000.log");
  std::vector<std::string> got;
  std::string newest;
  for (const auto& n : names) {
    // The new backup carries the current time, far past base + 5 minutes, so this threshold
    // separates it from the older ones.
    if (BackupMillis(n) >= base + 5 * 60000)
      newest = n;
    else
      got.push_back(n);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  ASSERT_FALSE(newest.empty());
  EXPECT_EQ(ReadFile(dir.Join(newest)), "current");
}

// Four rotations in a tight loop can share a millisecond; every backup must survive, and sorting
// the names must give the rotation order.
TEST(RotatingFileTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  TempDir dir;
  std::string path = dir.Join("app.log");
  RotatingFile file(path, 1000, 5);
  for (const char* run : {"one", "two", "three", "four"}) {
    ASSERT_FALSE(file.Write(run));
    ASSERT_FALSE(file.Rotate());
  }
  auto names = Backups(dir.path());
  std::vector<std::string> contents;
  for (const auto& n : names)
    contents.push_back(ReadFile(dir.Join(n)));
  EXPECT_EQ(contents, (std::vector<std::string>{"one", "two", "three", "four"}));
}

TEST(RotatingFileTest, OversizedEntryNeverBacksUpAnEmptyFile) {
  TempDir dir;
  std::string path = dir.Join("app.log");
  RotatingFile file(path, 10, 5);
  // A single 25-byte entry in an empty file exceeds the limit of 10, yet nothing is backed up and
  // the entry is written to the live file.
  ASSERT_FALSE(file.Write(std::string(25, 'x')));
  EXPECT_TRUE(Backups(dir.path()).empty());
  // 25 + 4 exceeds 10, so this write rotates the oversized content into a backup.
  ASSERT_FALSE(file.Write("next"));
  auto backups = Backups(dir.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(ReadFile(dir.Join(backups[0])), std::string(25, 'x'));
  EXPECT_EQ(ReadFile(path), "next");
}

TEST(RotatingFileTest, NewFileModes) {
  // Under umask 022, a new log file is expected to be 0600 rather than the 0644 the mask alone
  // would allow.
  ScopedUmask mask(022);
  struct Case {
    const char* name;
    int existingMode; // 0: no earlier file
    mode_t want;
  };
  const std::vector<Case> cases = {
      {"new file", 0, 0600},
      {"replaces a file with its permissions", 0640, 0640},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.Join("app.log");
    // A zero existingMode means no earlier file is written.
    if (c.existingMode) dir.Write("app.log", "earlier", c.existingMode);
    RotatingFile file(path, 1000, 5);
    // Rotating away an earlier 0640 file must give the replacement the same permissions.
    ASSERT_FALSE(file.Rotate()) << c.name;
    ASSERT_FALSE(file.Write("line\n")) << c.name;
    EXPECT_EQ(ModeOf(path), c.want) << c.name;
  }
}

TEST(RotatingFileTest, RotateAtStartLeavesEarlierFileAsBackup) {
  TempDir dir;
  std::string path = dir.Join("app.log");
  dir.Write("app.log", "earlier run\n", 0600);
  RotatingFile file(path, 1000, 5);
  // Calling Rotate before any write turns the previous run's file into a backup.
  ASSERT_FALSE(file.Rotate());
  ASSERT_FALSE(file.Write("this run\n"));
  auto backups = Backups(dir.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_GE(BackupMillis(backups[0]), 0) << backups[0];
  EXPECT_EQ(ReadFile(dir.Join(backups[0])), "earlier run\n");
  EXPECT_EQ(ReadFile(path), "this run\n");
}

TEST(RotatingFileTest, MissingDirectoriesAreCreatedExistingOnesLeftAlone) {
  ScopedUmask mask(022);
  TempDir dir;
  // The temporary directory is set to 0700 so the final check can show that it was not changed.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  // The log directory itself already exists: it keeps its permissions.
  std::string existing = dir.Join("existing");
  ASSERT_EQ(::mkdir(existing.c_str(), 0700), 0);
  RotatingFile inExisting(existing + "/app.log", 1000, 5);
  ASSERT_FALSE(inExisting.Rotate());
  EXPECT_EQ(ModeOf(existing), 0700u);

  // Both orders are covered: Rotate first, and Write with no earlier Rotate, each must create the
  // missing a/b directories.
  for (bool rotateFirst : {true, false}) {
    std::string sub = rotateFirst ? "rotated" : "written";
    std::string path = dir.Join(sub + "/a/b/app.log");
    RotatingFile file(path, 1000, 5);
    if (rotateFirst) {
      ASSERT_FALSE(file.Rotate()) << sub;
    }
    ASSERT_FALSE(file.Write("line\n")) << sub;
    EXPECT_EQ(ReadFile(path), "line\n") << sub;
    // Created directories get 0755, the default 0777 reduced by the 022 mask.
    EXPECT_EQ(ModeOf(dir.Join(sub)), 0755u) << sub;
    EXPECT_EQ(ModeOf(dir.Join(sub + "/a/b")), 0755u) << sub;
  }
  EXPECT_EQ(ModeOf(dir.path()), 0700u) << "an existing directory keeps its permissions";
}

TEST(RotatingFileTest, UnusableDirectoryIsAnError) {
  TempDir dir;
  // A regular file named "blocker" sits where a directory is needed, so the directory cannot be
  // created and both calls return an error.
  dir.Write("blocker", "a file where a directory is needed");
  RotatingFile file(dir.Join("blocker/app.log"), 1000, 5);
  EXPECT_TRUE(file.Rotate());
  EXPECT_TRUE(file.Write("line\n"));
}

} // namespace
} // namespace agent
