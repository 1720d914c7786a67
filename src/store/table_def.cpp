/*
 * Builds CREATE TABLE text from a TableDef. Only plain identifiers and the three column types are
 * accepted, which is what lets names go into SQL between double quotes. A declaration that fails a
 * check yields an error naming the table and the bad part, never partial SQL.
 */
#include "store/table_def.hpp"

#include <algorithm>

namespace agent {
namespace {

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

std::string quotedList(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += quoted(n);
  }
  return out;
}

bool isValidType(const std::string& type) {
  return type == "text" || type == "integer" || type == "numeric";
}

} // namespace

bool IsPlainIdentifier(const std::string& name) {
  // Upper-case letters are rejected, so "Name" fails while "name_2" passes.
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string ColumnSql(const ColumnDef& column) {
  std::string out = quoted(column.Name) + " " + column.Type;
  if (column.NotNull) out += " NOT NULL";
  return out;
}

Result<std::string> CreateTableSql(const TableDef& table) {
  auto invalid = [&](const std::string& what) {
    return Error::New("invalid table declaration '" + table.Name + "': " + what);
  };
  if (!IsPlainIdentifier(table.Name)) return invalid("table name");
  if (table.Columns.empty()) return invalid("no columns");
  auto hasColumn = [&](const std::string& name) {
    return std::any_of(table.Columns.begin(), table.Columns.end(),
                       [&](const ColumnDef& c) { return c.Name == name; });
  };

  std::string body;
  std::vector<std::string> primary;
  for (const auto& c : table.Columns) {
    if (!IsPlainIdentifier(c.Name)) return invalid("column name '" + c.Name + "'");
    if (!isValidType(c.Type)) return invalid("column type '" + c.Type + "'");
    if (!body.empty()) body += ',';
    body += ColumnSql(c);
    if (c.PrimaryKey) primary.push_back(c.Name);
  }
  // Every column flagged PrimaryKey joins one composite key in column order; flagged columns id
  // and seq give PRIMARY KEY ("id","seq").
  if (!primary.empty()) body += ",PRIMARY KEY (" + quotedList(primary) + ")";
  for (const auto& key : table.UniqueKeys) {
    if (key.empty()) return invalid("empty unique key");
    for (const auto& col : key)
      if (!hasColumn(col)) return invalid("unique key column '" + col + "'");
    body += ",UNIQUE (" + quotedList(key) + ")";
  }
  for (const auto& fk : table.ForeignKeys) {
    // The foreign key's column must be declared in this table; the parent's name is checked only
    // for its form, and the reference always targets the parent's "id".
    if (!IsPlainIdentifier(fk.Name) || !IsPlainIdentifier(fk.Parent) || !hasColumn(fk.Column))
      return invalid("foreign key '" + fk.Name + "'");
    body += ",CONSTRAINT " + quoted(fk.Name) + " FOREIGN KEY (" + quoted(fk.Column) +
            ") REFERENCES " + quoted(fk.Parent) + "(\"id\")";
  }
  // Example: table "users" with one text column "id" flagged NotNull and PrimaryKey gives CREATE
  // TABLE "users" ("id" text NOT NULL,PRIMARY KEY ("id")).
  return "CREATE TABLE " + quoted(table.Name) + " (" + body + ")";
}

} // namespace agent
