#pragma once
// The declaration of a stored table, from which its CREATE TABLE text is derived.
#include <string>
#include <vector>

#include "core/result.hpp"

namespace agent {

struct ColumnDef {
  std::string Name;
  std::string Type; // "text", "integer" or "numeric"
  bool NotNull = false;
  bool PrimaryKey = false; // part of the table's primary key, in column order
};

// A constraint tying Column to Parent's "id".
struct ForeignKeyDef {
  std::string Name;
  std::string Column;
  std::string Parent;
};

struct TableDef {
  std::string Name;
  std::vector<ColumnDef> Columns;
  std::vector<std::vector<std::string>> UniqueKeys; // each a list of column names
  std::vector<ForeignKeyDef> ForeignKeys;
};

// True for a name made only of lower-case letters, digits and "_", not starting with a digit:
// the only identifiers ever written into SQL text.
bool IsPlainIdentifier(const std::string& name);

// The CREATE TABLE statement of a table: columns in order, then the primary key, the unique keys
// and the named foreign keys. Error when a name is not a plain identifier, a key names a column
// the table lacks, or the table has no columns.
Result<std::string> CreateTableSql(const TableDef& table);

// The column's definition inside CREATE TABLE: name, type and NOT NULL when set.
std::string ColumnSql(const ColumnDef& column);

} // namespace agent
