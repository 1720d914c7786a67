#include "store/database_registry.hpp"

#include <sys/stat.h>

#include <thread>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace agent {
namespace {

int64_t pragma(Database& db, const char* name) {
  SQLite::Statement q(db.Sql(), std::string("PRAGMA ") + name);
  EXPECT_TRUE(q.executeStep());
  return q.getColumn(0).getInt64();
}

TEST(DatabaseRegistryTest, SameHandleFromManyThreadsOpenedOnce) {
  test::TempDir dir;
  test::LogCapture log;
  DatabaseRegistry registry;
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<Database>> got(kThreads);
  {
    // Each jthread joins when the block ends, so every slot of got is written before the checks
    // below read them.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; i++)
      threads.emplace_back([&, i] {
        auto db = registry.GetDatabase(dir.path(), "refdata");
        if (db) got[i] = *db;
      });
  }
  ASSERT_NE(got[0], nullptr);
  for (const auto& db : got)
    EXPECT_EQ(db, got[0]);

  const std::string file = dir.path() + "/db/refdata.db";
  EXPECT_EQ(got[0]->Path(), file);
  struct stat st {};
  EXPECT_EQ(stat(file.c_str(), &st), 0);
  // The logged location carries a "?_foreign_keys=on" suffix after the file path. A count of
  // exactly 1 for it and for the DBASE source shows a single open across all threads.
  EXPECT_EQ(log->Count("created db 'refdata' at " + file + "?_foreign_keys=on"), 1u) << log->Text();
  EXPECT_EQ(log->Count("\"src\": \"DBASE\""), 1u) << log->Text();

  // Another name is another file and another handle.
  auto other = registry.GetDatabase(dir.path(), "session");
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_NE(*other, got[0]);
  EXPECT_EQ((*other)->Path(), dir.path() + "/db/session.db");
}

TEST(DatabaseRegistryTest, ConnectionSettings) {
  test::TempDir dir;
  DatabaseRegistry registry;
  // Nested directories that do not exist yet are created on the way to the db folder.
  auto db = registry.GetDatabase(dir.path() + "/a/b", "server");
  ASSERT_TRUE(db) << db.error().Text();
  EXPECT_EQ(pragma(**db, "busy_timeout"), 5000);
  EXPECT_EQ(pragma(**db, "foreign_keys"), 0);
}

TEST(DatabaseRegistryTest, RejectsMissingArgumentsAndStoresNothingOnFailure) {
  test::TempDir dir;
  DatabaseRegistry registry;
  struct Case {
    std::string directory, name, error;
  };
  // A regular file named data stands where the db subdirectory would have to be created.
  const std::string fileInWay = dir.Write("data", "not a directory");
  const Case cases[] = {
      {"", "refdata", "database directory and name required"},
      {dir.path(), "", "database directory and name required"},
      {fileInWay, "refdata", "unable to create directory '" + fileInWay + "/db' "},
  };
  for (const auto& c : cases) {
    auto db = registry.GetDatabase(c.directory, c.name);
    ASSERT_FALSE(db) << c.directory << " " << c.name;
    EXPECT_EQ(db.error().Text().rfind(c.error, 0), 0u) << db.error().Text();
  }
  // The failed name was not kept: a usable directory now opens it.
  auto db = registry.GetDatabase(dir.path(), "refdata");
  ASSERT_TRUE(db) << db.error().Text();
}

TEST(DatabaseRegistryTest, OpenFailureJoinsCause) {
  test::TempDir dir;
  DatabaseRegistry registry;
  // A directory where the database file should be cannot be opened as a database.
  ASSERT_EQ(mkdir((dir.path() + "/db").c_str(), 0755), 0);
  // A directory at the database file's path makes the open itself fail after the db folder exists.
  ASSERT_EQ(mkdir((dir.path() + "/db/refdata.db").c_str(), 0755), 0);
  auto db = registry.GetDatabase(dir.path(), "refdata");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().Text().rfind("unexpected db error\n", 0), 0u) << db.error().Text();
  // The fixed first line is followed by the cause, so the text is longer than the prefix alone.
  EXPECT_GT(db.error().Text().size(), std::string("unexpected db error\n").size());
}

TEST(DatabaseRegistryTest, CleanupClosesEachHandleOnce) {
  test::TempDir dir;
  DatabaseRegistry registry;
  auto a = registry.GetDatabase(dir.path(), "refdata");
  auto b = registry.GetDatabase(dir.path(), "session");
  ASSERT_TRUE(a && b);
  registry.Cleanup();
  EXPECT_FALSE((*a)->IsOpen());
  EXPECT_FALSE((*b)->IsOpen());
  // Closing a handle that Cleanup already closed reports no error.
  EXPECT_FALSE((*a)->Close()); // already closed by Cleanup
  registry.Cleanup();          // a second run finds nothing left to close
  // The registry is never emptied: the same (closed) handle comes back.
  auto again = registry.GetDatabase(dir.path(), "refdata");
  ASSERT_TRUE(again);
  // Pointer equality shows the registry returns the stored handle without reopening it.
  EXPECT_EQ(*again, *a);
}

} // namespace
} // namespace agent
