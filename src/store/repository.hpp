#pragma once
// Row mapping derived from record declarations: the table of a record, and reading, inserting,
// updating and deleting its rows with parameterised statements.
//
// SQL text is assembled only from identifiers that the declarations hold and from conditions and
// orderings written in code ("session_id = ?"); every outside value travels as a bound parameter.
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/record.hpp"
#include "core/result.hpp"
#include "model/db_model.hpp"
#include "store/database.hpp"
#include "store/ids.hpp"
#include "store/migration.hpp"
#include "store/naming.hpp"
#include "store/table_def.hpp"

namespace agent {

// ---------------------------------------------------------------------------------------------
// Statements with bound values (repository.cpp).

// Runs a statement; changes receives the number of rows it changed. Locks the connection.
Error ExecSql(Database& db, const std::string& sql, const std::vector<DbValue>& args,
              int64_t* changes = nullptr);

// Runs a query and hands each row's column values, in select order, to onRow.
Error QuerySql(Database& db, const std::string& sql, const std::vector<DbValue>& args,
               const std::function<void(std::vector<DbValue>&)>& onRow);

// "?,?,?" for n values, for IN lists.
std::string Placeholders(size_t n);

// Current Unix time in milliseconds, as written into "updated".
int64_t NowMilli();

// ---------------------------------------------------------------------------------------------
// Tables of records.

template <Record T> const std::string& TableNameOf() {
  static const std::string name = TableName(RecordTraits<T>::Def().Name);
  return name;
}

// The table declaration of a stored record: its stored fields as columns, in order.
template <Record T> const TableDef& TableOf() {
  static const TableDef table = [] {
    const auto& def = RecordTraits<T>::Def();
    TableDef t;
    t.Name = TableNameOf<T>();
    for (const auto& f : def.Fields) {
      if (!f.Stored()) continue;
      ColumnDef c;
      c.Name = ColumnName(f.Name);
      c.Type = f.Column == ColumnType::Text      ? "text"
               : f.Column == ColumnType::Integer ? "integer"
                                                 : "numeric";
      c.NotNull = f.Flags & kNotNull;
      c.PrimaryKey = f.Flags & kPrimaryKey;
      if (f.Flags & kUnique) t.UniqueKeys.push_back({c.Name});
      t.Columns.push_back(std::move(c));
    }
    for (const auto& r : def.ForeignKeys)
      t.ForeignKeys.push_back({r.Constraint, r.Column, r.ParentTable});
    return t;
  }();
  return table;
}

namespace repo_detail {

template <class T> struct StoredField {
  const FieldDef<T>* field;
  std::string column;
};

template <Record T> const std::vector<StoredField<T>>& storedFields() {
  static const std::vector<StoredField<T>> fields = [] {
    std::vector<StoredField<T>> out;
    for (const auto& f : RecordTraits<T>::Def().Fields)
      if (f.Stored()) out.push_back({&f, ColumnName(f.Name)});
    return out;
  }();
  return fields;
}

inline std::string quoted(const std::string& identifier) { return "\"" + identifier + "\""; }

bool contains(const std::vector<std::string>& list, const std::string& value);

} // namespace repo_detail

// What to read: a condition with its values, an ordering, paging and columns left out (they
// stay zero in the records read). Where and Order are written in code, never taken from input.
struct FindOptions {
  std::string Table; // empty: the record's own table; else a table holding its columns
  std::string Where;
  std::vector<DbValue> Args;
  std::string Order;
  int64_t Limit = -1; // negative: no limit
  int64_t Offset = 0;
  std::vector<std::string> Omit;
};

template <Record T> Result<std::vector<T>> Find(Database& db, const FindOptions& o = {}) {
  std::vector<const FieldDef<T>*> read;
  std::string sql = "SELECT ";
  for (const auto& sf : repo_detail::storedFields<T>()) {
    if (repo_detail::contains(o.Omit, sf.column)) continue;
    if (!read.empty()) sql += ',';
    sql += repo_detail::quoted(sf.column);
    read.push_back(sf.field);
  }
  sql += " FROM " + repo_detail::quoted(o.Table.empty() ? TableNameOf<T>() : o.Table);
  if (!o.Where.empty()) sql += " WHERE " + o.Where;
  if (!o.Order.empty()) sql += " ORDER BY " + o.Order;
  std::vector<DbValue> args = o.Args;
  if (o.Limit >= 0 || o.Offset > 0) {
    sql += " LIMIT ? OFFSET ?";
    args.emplace_back(o.Limit);
    args.emplace_back(o.Offset);
  }
  std::vector<T> rows;
  Error err = QuerySql(db, sql, args, [&](std::vector<DbValue>& values) {
    T rec{};
    for (size_t i = 0; i < read.size(); i++)
      read[i]->Set(rec, values[i]);
    rows.push_back(std::move(rec));
  });
  if (err) return err;
  return rows;
}

// The row with this id; ErrNotFound when there is none.
template <Record T>
Result<T> FindById(Database& db, const std::string& id, const FindOptions& base = {}) {
  FindOptions o = base;
  o.Where = "id = ?";
  o.Args = {id};
  o.Limit = 1;
  auto rows = Find<T>(db, o);
  if (!rows) return rows.error();
  if (rows->empty()) return ErrNotFound();
  return std::move(rows->front());
}

// Fills the defaults of a new row: a fresh UUID when the id is empty, "updated" when zero, and
// the record's own defaults.
template <Record T> void BeforeCreate(T& rec) {
  if constexpr (std::is_base_of_v<DbModel, T>) {
    DbModel& m = rec;
    if (m.Id.empty()) m.Id = NewUuid();
    if (m.Updated == 0) m.Updated = NowMilli();
  }
  if (const auto& hook = RecordTraits<T>::Def().BeforeCreate) hook(rec);
}

// Inserts the records (after BeforeCreate), all or none.
template <Record T> Error CreateAll(Database& db, std::vector<T>& recs) {
  const auto& fields = repo_detail::storedFields<T>();
  std::string sql = "INSERT INTO " + repo_detail::quoted(TableNameOf<T>()) + " (";
  for (size_t i = 0; i < fields.size(); i++)
    sql += (i ? "," : "") + repo_detail::quoted(fields[i].column);
  sql += ") VALUES (" + Placeholders(fields.size()) + ")";
  return db.Transaction([&]() -> Error {
    for (auto& rec : recs) {
      BeforeCreate(rec);
      std::vector<DbValue> args;
      args.reserve(fields.size());
      for (const auto& sf : fields)
        args.push_back(sf.field->Get(rec));
      if (Error err = ExecSql(db, sql, args)) return err;
    }
    return Error();
  });
}

template <Record T> Error Create(Database& db, T& rec) {
  std::vector<T> one{std::move(rec)};
  Error err = CreateAll(db, one);
  rec = std::move(one.front());
  return err;
}

// Writes the named columns of the row whose id is id from rec's values, and "updated" with the
// current time (also given to *updatedAt). Returns the number of rows changed (0: no such row).
template <Record T>
Result<int64_t> UpdateColumns(Database& db, const std::string& id, const T& rec,
                              const std::vector<std::string>& columns,
                              int64_t* updatedAt = nullptr) {
  std::string sets;
  std::vector<DbValue> args;
  for (const auto& sf : repo_detail::storedFields<T>()) {
    if (!repo_detail::contains(columns, sf.column) || sf.column == "id" || sf.column == "updated")
      continue;
    sets += (sets.empty() ? "" : ",") + repo_detail::quoted(sf.column) + " = ?";
    args.push_back(sf.field->Get(rec));
  }
  if constexpr (std::is_base_of_v<DbModel, T>) {
    const int64_t now = NowMilli();
    if (updatedAt) *updatedAt = now;
    sets += std::string(sets.empty() ? "" : ",") + "\"updated\" = ?";
    args.emplace_back(now);
  }
  if (sets.empty()) return int64_t{0};
  args.emplace_back(id);
  int64_t changes = 0;
  Error err = ExecSql(
      db, "UPDATE " + repo_detail::quoted(TableNameOf<T>()) + " SET " + sets + " WHERE id = ?",
      args, &changes);
  if (err) return err;
  return changes;
}

// The columns of rec whose values are not zero (empty text, 0, false), without id and updated.
template <Record T> std::vector<std::string> NonZeroColumns(const T& rec) {
  std::vector<std::string> cols;
  for (const auto& sf : repo_detail::storedFields<T>())
    if (!sf.field->IsZero(rec)) cols.push_back(sf.column);
  return cols;
}

// Every stored column of rec.
template <Record T> std::vector<std::string> AllColumns() {
  std::vector<std::string> cols;
  for (const auto& sf : repo_detail::storedFields<T>())
    cols.push_back(sf.column);
  return cols;
}

// Deletes the rows of T's table matching a condition written in code; returns how many.
template <Record T>
Result<int64_t> DeleteWhere(Database& db, const std::string& where,
                            const std::vector<DbValue>& args) {
  int64_t changes = 0;
  Error err =
      ExecSql(db, "DELETE FROM " + repo_detail::quoted(TableNameOf<T>()) + " WHERE " + where, args,
              &changes);
  if (err) return err;
  return changes;
}

// Creates missing tables (in the order given) and adds missing columns for these records.
template <Record... T> Error MigrateRecords(Database& db) {
  return AutoMigrate(db, {TableOf<T>()...});
}

} // namespace agent
