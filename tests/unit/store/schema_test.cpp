// The schema of fresh databases, compared with the expected DDL, and rows that survive the
// migration of a database made by an older schema.
#include "store/schemas.hpp"

#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "store/database_registry.hpp"
#include "support/test_support.hpp"

namespace agent {
namespace {

using Ddl = std::vector<std::pair<std::string, std::string>>;

// Name and CREATE text of every table in the file in creation order, and the count of indexes
// that are not the implicit ones of primary and unique keys.
Ddl tablesOf(Database& db, int* explicitIndexes) {
  // rowid order in sqlite_master follows creation order. The implicit indexes of primary and
  // unique keys have NULL sql, so only indexes created by statements are counted.
  SQLite::Statement q(db.Sql(), "SELECT type, name, sql FROM sqlite_master ORDER BY rowid");
  Ddl out;
  *explicitIndexes = 0;
  while (q.executeStep()) {
    std::string type = q.getColumn(0).getString();
    if (type == "table")
      out.emplace_back(q.getColumn(1).getString(), q.getColumn(2).getString());
    else if (type == "index" && !q.getColumn(2).isNull())
      ++*explicitIndexes;
  }
  return out;
}

// Expected CREATE text for the refdata file, in creation order. SQLite stores the statement text
// as issued, so quoting, column order and constraint names must match byte for byte. Boolean
// fields use numeric. metrics has a two-column primary key and no id or updated column.
const Ddl kRefData = {
    {"level_plans",
     R"(CREATE TABLE "level_plans" ("id" text NOT NULL,"updated" integer,"name" text,"base64" text,PRIMARY KEY ("id")))"},
    {"testing_parameters",
     R"(CREATE TABLE "testing_parameters" ("id" text NOT NULL,"updated" integer,"name" text,"udp" numeric,"udp_duration" integer,"udp_bandwidth_mb" integer,"tcp" numeric,"tcp_duration" integer,"tcp_bandwidth_mb" integer,"latency" numeric,"latency_duration" integer,"latency_sequential" numeric,"l4_dscp" text,"l3_tos" text,PRIMARY KEY ("id")))"},
    {"metric_sets",
     R"(CREATE TABLE "metric_sets" ("id" text NOT NULL,"updated" integer,"name" text,PRIMARY KEY ("id")))"},
    {"metrics",
     R"(CREATE TABLE "metrics" ("value" integer,"metric_set_id" text NOT NULL,"source_name" text NOT NULL,PRIMARY KEY ("metric_set_id","source_name"),CONSTRAINT "fk_metric_sets_metrics" FOREIGN KEY ("metric_set_id") REFERENCES "metric_sets"("id")))"},
    {"endpoints",
     R"(CREATE TABLE "endpoints" ("id" text NOT NULL,"updated" integer,"name" text,"location" text,"address" text,"port" integer,"rsp_id" text,"api_key" text,PRIMARY KEY ("id")))"},
};

// Expected session tables. session_sequences has a session_id column without a foreign key.
// session_locations declares its three constraints in this order: sessions, session_plans,
// session_sequences.
const Ddl kSession = {
    {"sessions",
     R"(CREATE TABLE "sessions" ("id" text NOT NULL,"updated" integer,"name" text,"notes" text,"active_at" integer,"report" text,PRIMARY KEY ("id")))"},
    {"session_plans",
     R"(CREATE TABLE "session_plans" ("id" text NOT NULL,"updated" integer,"name" text,"base64" text,"session_id" text,PRIMARY KEY ("id"),CONSTRAINT "fk_sessions_plans" FOREIGN KEY ("session_id") REFERENCES "sessions"("id")))"},
    {"session_sequences",
     R"(CREATE TABLE "session_sequences" ("id" text NOT NULL,"updated" integer,"name" text,"notes" text,"session_id" text,PRIMARY KEY ("id")))"},
    {"session_locations",
     R"(CREATE TABLE "session_locations" ("id" text NOT NULL,"updated" integer,"x" integer,"y" integer,"session_plan_id" text,"session_sequence_id" text,"session_id" text,PRIMARY KEY ("id"),CONSTRAINT "fk_sessions_locations" FOREIGN KEY ("session_id") REFERENCES "sessions"("id"),CONSTRAINT "fk_session_plans_locations" FOREIGN KEY ("session_plan_id") REFERENCES "session_plans"("id"),CONSTRAINT "fk_session_sequences_locations" FOREIGN KEY ("session_sequence_id") REFERENCES "session_sequences"("id")))"},
    {"session_tests",
     R"(CREATE TABLE "session_tests" ("id" text NOT NULL,"updated" integer,"session_id" text,"started" integer,"session_sequence_id" text,"source" text,"note" text,"suppress" numeric,PRIMARY KEY ("id"),CONSTRAINT "fk_sessions_tests" FOREIGN KEY ("session_id") REFERENCES "sessions"("id"),CONSTRAINT "fk_session_sequences_tests" FOREIGN KEY ("session_sequence_id") REFERENCES "session_sequences"("id")))"},
    {"test_locations",
     R"(CREATE TABLE "test_locations" ("id" text NOT NULL,"updated" integer,"location_id" text,"reached" integer,"session_test_id" text,PRIMARY KEY ("id"),CONSTRAINT "fk_session_tests_locations" FOREIGN KEY ("session_test_id") REFERENCES "session_tests"("id")))"},
};

// The server file holds a single table.
const Ddl kServer = {
    {"l4_testing_endpoints",
     R"(CREATE TABLE "l4_testing_endpoints" ("id" text NOT NULL,"updated" integer,"name" text,"port" integer,"interface" text,"active" numeric,PRIMARY KEY ("id")))"},
};

TEST(SchemaTest, FreshDatabasesHoldExactlyTheDeclaredTables) {
  test::TempDir dir;
  struct Case {
    const char* file;
    Error (*migrate)(Database&);
    const Ddl& expected;
  };
  // Each migration runs on its own file. A second run must succeed and leave the DDL identical,
  // with no explicit indexes.
  for (const Case& c :
       {Case{"refdata", MigrateRefData, kRefData}, Case{"session", MigrateSession, kSession},
        Case{"server", MigrateServer, kServer}}) {
    auto db = Database::Open(dir.path() + "/" + c.file + ".db");
    ASSERT_TRUE(db.ok());
    ASSERT_FALSE(c.migrate(**db)) << c.file;
    ASSERT_FALSE(c.migrate(**db)) << c.file << ": a second run changes nothing";
    // Starting at -1 makes a count that was never written show up as a failure.
    int indexes = -1;
    EXPECT_EQ(tablesOf(**db, &indexes), c.expected) << c.file;
    EXPECT_EQ(indexes, 0) << c.file;
  }
}

TEST(SchemaTest, KeyValDatabaseHasAUniqueKey) {
  test::TempDir dir;
  auto db = GetKeyValDatabase(dir.path());
  ASSERT_TRUE(db.ok()) << db.error().Text();
  auto again = GetKeyValDatabase(dir.path());
  ASSERT_TRUE(again.ok());
  // The same directory yields the same handle, so the second call reuses the registered database.
  EXPECT_EQ(db->get(), again->get());
  int indexes = -1;
  EXPECT_EQ(
      tablesOf(**db, &indexes),
      (Ddl{{"key_val_db_entries",
            R"(CREATE TABLE "key_val_db_entries" ("id" text NOT NULL,"updated" integer,)"
            R"("key" text NOT NULL,"value" text NOT NULL,PRIMARY KEY ("id"),UNIQUE ("key")))"}}));
  // The UNIQUE ("key") constraint creates only an implicit index, which is not counted.
  EXPECT_EQ(indexes, 0);
}

TEST(SchemaTest, OlderDatabaseGainsColumnsAndKeepsRows) {
  test::TempDir dir;
  auto db = Database::Open(dir.path() + "/refdata.db");
  ASSERT_TRUE(db.ok());
  SQLite::Database& sql = (*db)->Sql();
  // The hand-written older endpoints table lacks location, rsp_id and api_key.
  sql.exec(R"(CREATE TABLE "endpoints" ("id" text NOT NULL,"updated" integer,"name" text,)"
           R"("address" text,"port" integer,PRIMARY KEY ("id")))");
  sql.exec(R"(INSERT INTO endpoints VALUES ('e1', 5, 'lab', '10.0.0.1', 5201))");
  sql.exec(R"(INSERT INTO endpoints VALUES ('e2', 6, 'roof', '10.0.0.2', 5202))");

  ASSERT_FALSE(MigrateRefData(**db));

  SQLite::Statement q(sql, "SELECT id, name, port, location, rsp_id, api_key FROM endpoints "
                           "ORDER BY id");
  std::vector<std::string> rows;
  while (q.executeStep())
    rows.push_back(q.getColumn(0).getString() + "," + q.getColumn(1).getString() + "," +
                   q.getColumn(2).getString() + "," + (q.getColumn(3).isNull() ? "null" : "?") +
                   "," + (q.getColumn(5).isNull() ? "null" : "?"));
  // Both original rows survive with their values, and the added columns read NULL. Port comes back
  // as the text 5201.
  EXPECT_EQ(rows, (std::vector<std::string>{"e1,lab,5201,null,null", "e2,roof,5202,null,null"}));
  EXPECT_TRUE(sql.tableExists("metrics"));
  // Tables absent from the older file are created by the same migration.
  EXPECT_TRUE(sql.tableExists("level_plans"));
}

} // namespace
} // namespace agent
