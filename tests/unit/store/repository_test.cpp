// Row mapping: identifiers, "updated" and "active_at" defaults, updates, keys, reading back with
// omitted columns and paging, and transactions.
#include "store/repository.hpp"

#include <thread>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "model/refdata_records.hpp"
#include "model/server_records.hpp"
#include "model/session_records.hpp"
#include "store/schemas.hpp"
#include "support/test_support.hpp"

namespace agent {
namespace {

// Each test gets a fresh t.db in its own temporary directory, with the refdata and session
// migrations applied, so the endpoint, metric and session tables all exist.
class RepositoryTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto r = Database::Open(dir_.path() + "/t.db");
    ASSERT_TRUE(r.ok());
    db_ = *r;
    ASSERT_FALSE(MigrateRefData(*db_));
    ASSERT_FALSE(MigrateSession(*db_));
  }
  test::TempDir dir_;
  std::shared_ptr<Database> db_;
};

TEST_F(RepositoryTest, CreateAssignsIdsAndTimes) {
  Endpoint given;
  given.Id = "my-id";
  given.Updated = 42;
  // Create keeps an Id and Updated that are already set.
  ASSERT_FALSE(Create(*db_, given));
  EXPECT_EQ(given.Id, "my-id");
  EXPECT_EQ(given.Updated, 42);

  Endpoint fresh;
  const int64_t before = NowMilli();
  ASSERT_FALSE(Create(*db_, fresh));
  // An empty Id is filled with a version-4 UUID, and a zero Updated becomes the current time in
  // milliseconds.
  EXPECT_TRUE(RE2::FullMatch(fresh.Id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                       "[0-9a-f]{12}"))
      << fresh.Id;
  EXPECT_GE(fresh.Updated, before);

  Session s;
  ASSERT_FALSE(Create(*db_, s));
  // A zero ActiveAt on a Session is likewise set to now, and a non-zero value such as 7 is kept.
  EXPECT_GE(s.ActiveAt, before);
  Session dated;
  dated.ActiveAt = 7;
  ASSERT_FALSE(Create(*db_, dated));
  EXPECT_EQ(dated.ActiveAt, 7);

  Endpoint again;
  again.Id = "my-id";
  // Inserting a second row with the same primary key returns an error.
  EXPECT_TRUE(Create(*db_, again)) << "an existing id is refused";
}

TEST_F(RepositoryTest, UpdatesWriteChosenColumnsAndRefreshUpdated) {
  Endpoint e;
  e.Name = "lab";
  e.Location = "floor 2";
  e.Updated = 1;
  ASSERT_FALSE(Create(*db_, e));

  Endpoint patch;
  patch.Name = "lab-b";
  // NonZeroColumns picks only the fields set on the patch, here just name. UpdateColumns returns
  // the number of rows changed and refreshes updated.
  auto n = UpdateColumns(*db_, e.Id, patch, NonZeroColumns(patch));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  auto back = FindById<Endpoint>(*db_, e.Id);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Id, e.Id);
  EXPECT_EQ(back->Name, "lab-b");
  EXPECT_EQ(back->Location, "floor 2") << "a zero field keeps the stored value";
  EXPECT_GT(back->Updated, 1);

  auto none = UpdateColumns(*db_, "missing", patch, NonZeroColumns(patch));
  ASSERT_TRUE(none.ok());
  // An id that matches no row changes 0 rows and is not an error, while FindById reports
  // ErrNotFound.
  EXPECT_EQ(*none, 0);
  EXPECT_TRUE(Is(FindById<Endpoint>(*db_, "missing").error(), ErrNotFound()));

  Session s;
  s.ActiveAt = 5;
  ASSERT_FALSE(Create(*db_, s));
  Session rename;
  rename.Name = "new";
  // An explicit list writes the named columns even when a field is empty; notes is written from
  // the empty patch value.
  ASSERT_TRUE(UpdateColumns(*db_, s.Id, rename, {"name", "notes"}).ok());
  auto sb = FindById<Session>(*db_, s.Id);
  ASSERT_TRUE(sb.ok());
  EXPECT_EQ(sb->Name, "new");
  EXPECT_EQ(sb->ActiveAt, 5) << "active_at changes only when written explicitly";
}

TEST_F(RepositoryTest, KeysHoldAndConstraintsAreNotEnforced) {
  std::vector<Metric> ms(2);
  ms[0].MetricSetId = ms[1].MetricSetId = "set";
  ms[0].SourceName = ms[1].SourceName = "tcpMb";
  // Both metrics share the composite key (metric_set_id, source_name), so the second insert fails
  // and the whole batch is undone.
  EXPECT_TRUE(CreateAll(*db_, ms));
  auto stored = Find<Metric>(*db_);
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->empty()) << "a failed batch stores nothing";

  SessionPlan orphan;
  orphan.SessionId = "no-such-session";
  EXPECT_FALSE(Create(*db_, orphan)) << "foreign keys are declared, not enforced";
  Session parent;
  ASSERT_FALSE(Create(*db_, parent));
  SessionPlan child;
  child.SessionId = parent.Id;
  ASSERT_FALSE(Create(*db_, child));
  // DeleteWhere binds the arguments to the "?" placeholders and returns the deleted row count. The
  // parent row is removed even though a child refers to it.
  auto deleted = DeleteWhere<Session>(*db_, "id = ?", {parent.Id});
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, 1);

  test::TempDir kvDir;
  auto kv = GetKeyValDatabase(kvDir.path());
  ASSERT_TRUE(kv.ok());
  KeyValDbEntry a, b;
  a.Key = b.Key = "l4ApiKey1";
  a.Value = "x";
  b.Value = "y";
  EXPECT_FALSE(Create(**kv, a));
  // The key-value database keeps key unique, so a second entry with the same key is refused even
  // though its generated id differs.
  EXPECT_TRUE(Create(**kv, b));
}

TEST_F(RepositoryTest, FindReadsOrderedPagesWithoutOmittedColumns) {
  for (int i = 0; i < 5; i++) {
    Session s;
    s.Name = "s" + std::to_string(i);
    s.Report = "big report";
    s.ActiveAt = 100 + i;
    ASSERT_FALSE(Create(*db_, s));
  }
  FindOptions o;
  o.Order = "active_at DESC";
  o.Limit = 2;
  o.Offset = 1;
  o.Omit = {"report"};
  auto page = Find<Session>(*db_, o);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->size(), 2u);
  // active_at DESC orders s4, s3, s2, s1, s0. Offset 1 with limit 2 leaves s3 and s2.
  EXPECT_EQ((*page)[0].Name, "s3");
  EXPECT_EQ((*page)[1].Name, "s2");
  // The omitted column is not read, so the field stays empty.
  EXPECT_EQ((*page)[0].Report, "");

  FindOptions infos;
  infos.Table = "sessions";
  infos.Where = "name = ?";
  // The argument is bound as a value, so the text is compared as a name, matches no row, and the
  // sessions table survives.
  infos.Args = {std::string("s4'); DROP TABLE sessions; --")};
  auto none = Find<SessionInfo>(*db_, infos);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(db_->Sql().tableExists("sessions"));
}

TEST_F(RepositoryTest, TransactionsAreAllOrNothingAcrossThreads) {
  Error err = db_->Transaction([&]() -> Error {
    Endpoint e;
    e.Id = "tx";
    if (Error c = Create(*db_, e)) return c;
    return Error::New("abort");
  });
  // An error returned from the callback rolls back the insert made inside it.
  EXPECT_TRUE(err);
  EXPECT_TRUE(Is(FindById<Endpoint>(*db_, "tx").error(), ErrNotFound()));

  // Writers on several threads share the handle; each transaction stays whole.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        Error e = db_->Transaction([&]() -> Error {
          Endpoint a, b;
          a.Id = "a" + std::to_string(t) + "-" + std::to_string(i);
          b.Id = "b" + std::to_string(t) + "-" + std::to_string(i);
          if (Error c = Create(*db_, a)) return c;
          return Create(*db_, b);
        });
        EXPECT_FALSE(e) << e.Text();
      }
    });
  for (auto& th : threads)
    th.join();
  auto all = Find<Endpoint>(*db_);
  ASSERT_TRUE(all.ok());
  // 4 threads, each running 25 transactions that insert 2 rows, give 200 rows. Any lost or partly
  // applied transaction would change the count.
  EXPECT_EQ(all->size(), 200u);
}

} // namespace
} // namespace agent
