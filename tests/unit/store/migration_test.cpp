/*
 * Checks AutoMigrate against table declarations. Missing tables are created with their primary
 * keys and declared foreign keys, and existing tables keep their rows while gaining only the
 * columns that are new. Repeating a migration, or running an older declaration, removes nothing. A
 * migration that fails partway undoes every change it made, including tables created earlier in
 * the same call.
 */
#include "store/migration.hpp"

#include <set>
#include <string>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace agent {
namespace {

TableDef endpointsV1() {
  // A TableDef holds a table name, its columns, a list left empty here, and foreign keys. Each
  // column is a name, a type and optional flags; the id column sets two flags.
  return {
      "endpoints", {{"id", "text", true, true}, {"updated", "integer"}, {"name", "text"}}, {}, {}};
}

TableDef endpointsV2() {
  TableDef t = endpointsV1();
  // The two extra columns are what a V1 to V2 migration has to add.
  t.Columns.push_back({"port", "integer"});
  t.Columns.push_back({"api_key", "text"});
  return t;
}

TableDef plansTable() {
  // Each foreign key is (constraint name, local column, parent table). Here session_id refers to
  // sessions.
  return {"session_plans",
          {{"id", "text", true, true}, {"session_id", "text"}},
          {},
          {{"fk_sessions_plans", "session_id", "sessions"}}};
}

std::set<std::string> columns(Database& db, const std::string& table) {
  SQLite::Statement q(db.Sql(), "SELECT name FROM pragma_table_info(?)");
  q.bind(1, table);
  std::set<std::string> out;
  while (q.executeStep())
    out.insert(q.getColumn(0).getString());
  return out;
}

std::shared_ptr<Database> open(const test::TempDir& dir) {
  auto db = Database::Open(dir.Join("t.db"));
  EXPECT_TRUE(db) << db.error().Text();
  return *db;
}

TEST(MigrationTest, CreatesMissingTablesWithTheirConstraints) {
  test::TempDir dir;
  auto db = open(dir);
  TableDef sessions{"sessions", {{"id", "text", true, true}, {"name", "text"}}, {}, {}};
  // AutoMigrate returns an Error that is false on success.
  ASSERT_FALSE(AutoMigrate(*db, {sessions, plansTable()}));
  EXPECT_EQ(columns(*db, "sessions"), (std::set<std::string>{"id", "name"}));
  EXPECT_EQ(columns(*db, "session_plans"), (std::set<std::string>{"id", "session_id"}));

  SQLite::Statement fk(db->Sql(), "SELECT \"table\", \"from\" FROM pragma_foreign_key_list(?)");
  fk.bind(1, "session_plans");
  ASSERT_TRUE(fk.executeStep());
  EXPECT_EQ(fk.getColumn(0).getString(), "sessions");
  EXPECT_EQ(fk.getColumn(1).getString(), "session_id");

  // Declared, not enforced: a child may refer to a missing parent.
  db->Sql().exec("INSERT INTO session_plans (id, session_id) VALUES ('p', 'missing')");
  // The primary key holds.
  EXPECT_THROW(db->Sql().exec("INSERT INTO sessions (id) VALUES ('s'), ('s')"), SQLite::Exception);
}

TEST(MigrationTest, OlderTableKeepsRowsAndGainsNewColumns) {
  test::TempDir dir;
  auto db = open(dir);
  ASSERT_FALSE(AutoMigrate(*db, {endpointsV1()}));
  db->Sql().exec("INSERT INTO endpoints (id, updated, name) VALUES ('e1', 7, 'first')");

  ASSERT_FALSE(AutoMigrate(*db, {endpointsV2()}));
  EXPECT_EQ(columns(*db, "endpoints"),
            (std::set<std::string>{"id", "updated", "name", "port", "api_key"}));
  SQLite::Statement q(db->Sql(), "SELECT id, updated, name, port FROM endpoints");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "e1");
  EXPECT_EQ(q.getColumn(1).getInt64(), 7);
  EXPECT_EQ(q.getColumn(2).getString(), "first");
  // The port column added by V2 is NULL for the row written under V1.
  EXPECT_TRUE(q.getColumn(3).isNull());
  EXPECT_FALSE(q.executeStep());

  // Running again changes nothing; an older declaration drops nothing.
  ASSERT_FALSE(AutoMigrate(*db, {endpointsV2()}));
  ASSERT_FALSE(AutoMigrate(*db, {endpointsV1()}));
  EXPECT_EQ(columns(*db, "endpoints").size(), 5u);
}

TEST(MigrationTest, FailureLeavesSchemaUnchanged) {
  test::TempDir dir;
  auto db = open(dir);
  ASSERT_FALSE(AutoMigrate(*db, {endpointsV1()}));
  TableDef keyed = endpointsV2();
  keyed.Columns.push_back({"rsp_id", "text", true}); // NOT NULL without default: cannot be added
  // plansTable comes first and succeeds before endpoints fails, so the rollback must also remove
  // that new table.
  Error err = AutoMigrate(*db, {plansTable(), keyed});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "unable to add key column 'rsp_id' to table 'endpoints'");
  // Neither the new table nor the columns added before the failure remain.
  EXPECT_TRUE(columns(*db, "session_plans").empty());
  EXPECT_EQ(columns(*db, "endpoints"), (std::set<std::string>{"id", "updated", "name"}));
}

} // namespace
} // namespace agent
