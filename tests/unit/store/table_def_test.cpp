/*
 * Checks that CreateTableSql turns a TableDef into one CREATE TABLE statement and refuses
 * definitions it cannot quote or resolve. metricsTable supplies a base definition with a
 * two-column primary key and one foreign key. The first test compares the exact SQL for it and for
 * a table with a unique key. The second applies one defect per case to a fresh copy and expects an
 * error result.
 */
#include "store/table_def.hpp"

#include <gtest/gtest.h>

namespace agent {
namespace {

// The expected SQL shows the first flag after name and type adds NOT NULL and the second puts the
// column into PRIMARY KEY, in declaration order. The foreign key gives only name, column and
// parent, and the statement references the parent's "id" column.
TableDef metricsTable() {
  return {"metrics",
          {{"value", "integer"},
           {"metric_set_id", "text", true, true},
           {"source_name", "text", true, true}},
          {},
          {{"fk_metric_sets_metrics", "metric_set_id", "metric_sets"}}};
}

TEST(TableDefTest, CreateTableText) {
  auto sql = CreateTableSql(metricsTable());
  ASSERT_TRUE(sql) << sql.error().Text();
  EXPECT_EQ(*sql, "CREATE TABLE \"metrics\" (\"value\" integer,\"metric_set_id\" text NOT NULL,"
                  "\"source_name\" text NOT NULL,PRIMARY KEY (\"metric_set_id\",\"source_name\"),"
                  "CONSTRAINT \"fk_metric_sets_metrics\" FOREIGN KEY (\"metric_set_id\") "
                  "REFERENCES \"metric_sets\"(\"id\"))");

  TableDef keyval{"key_val_db_entries",
                  {{"id", "text", true, true},
                   {"updated", "integer"},
                   {"key", "text", true},
                   {"value", "text", true}},
                  {{"key"}},
                  {}};
  sql = CreateTableSql(keyval);
  ASSERT_TRUE(sql) << sql.error().Text();
  EXPECT_EQ(*sql, "CREATE TABLE \"key_val_db_entries\" (\"id\" text NOT NULL,\"updated\" integer,"
                  "\"key\" text NOT NULL,\"value\" text NOT NULL,PRIMARY KEY (\"id\"),"
                  "UNIQUE (\"key\"))");
}

TEST(TableDefTest, RejectsDeclarationsThatWouldInjectOrDangle) {
  struct Case {
    const char* what;
    void (*change)(TableDef&);
  };
  const Case cases[] = {
      {"quote in table name", [](TableDef& t) { t.Name = "m\"; DROP TABLE x; --"; }},
      {"upper case table name", [](TableDef& t) { t.Name = "Metrics"; }},
      {"quote in column name", [](TableDef& t) { t.Columns[0].Name = "va\"lue"; }},
      {"unknown type", [](TableDef& t) { t.Columns[0].Type = "blob); DROP TABLE x"; }},
      {"no columns", [](TableDef& t) { t.Columns.clear(); }},
      {"unique key on missing column", [](TableDef& t) { t.UniqueKeys = {{"nope"}}; }},
      {"foreign key on missing column", [](TableDef& t) { t.ForeignKeys[0].Column = "nope"; }},
      {"bad parent name", [](TableDef& t) { t.ForeignKeys[0].Parent = "a b"; }},
  };
  for (const auto& c : cases) {
    TableDef t = metricsTable();
    c.change(t);
    EXPECT_FALSE(CreateTableSql(t)) << c.what;
  }
}

} // namespace
} // namespace agent
