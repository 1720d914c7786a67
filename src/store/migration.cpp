#include "store/migration.hpp"

#include <exception>
#include <set>
#include <string>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

namespace agent {
namespace {

bool tableExists(SQLite::Database& db, const std::string& table) {
  SQLite::Statement q(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
  q.bind(1, table);
  return q.executeStep() && q.getColumn(0).getInt64() > 0;
}

std::set<std::string> existingColumns(SQLite::Database& db, const std::string& table) {
  SQLite::Statement q(db, "SELECT name FROM pragma_table_info(?)");
  q.bind(1, table);
  std::set<std::string> names;
  while (q.executeStep())
    names.insert(q.getColumn(0).getString());
  return names;
}

// Adds the declared columns the table lacks; the table name is already checked as plain.
Error addMissingColumns(SQLite::Database& db, const TableDef& table) {
  const auto have = existingColumns(db, table.Name);
  for (const auto& c : table.Columns) {
    if (have.count(c.Name)) continue;
    if (c.NotNull || c.PrimaryKey)
      return Error::New("unable to add key column '" + c.Name + "' to table '" + table.Name + "'");
    db.exec("ALTER TABLE \"" + table.Name + "\" ADD COLUMN " + ColumnSql(c));
  }
  return Error();
}

// The tables with every table after the tables of the list that it refers to, otherwise in the
// given order.
std::vector<const TableDef*> parentsFirst(const std::vector<TableDef>& tables) {
  std::set<std::string> listed, emitted;
  for (const auto& t : tables)
    listed.insert(t.Name);
  std::vector<const TableDef*> out;
  while (out.size() < tables.size()) {
    const TableDef* next = nullptr;
    for (const auto& t : tables) {
      if (emitted.count(t.Name)) continue;
      bool ready = true;
      for (const auto& fk : t.ForeignKeys)
        if (fk.Parent != t.Name && listed.count(fk.Parent) && !emitted.count(fk.Parent))
          ready = false;
      if (ready) {
        next = &t;
        break;
      }
    }
    if (!next) // a cycle: keep the given order for the rest
      for (const auto& t : tables)
        if (!emitted.count(t.Name)) {
          next = &t;
          break;
        }
    emitted.insert(next->Name);
    out.push_back(next);
  }
  return out;
}

} // namespace

Error AutoMigrate(Database& db, const std::vector<TableDef>& tables) {
  auto lk = db.Lock();
  if (!db.IsOpen()) return Error::New("database is closed");
  try {
    SQLite::Database& sql = db.Sql();
    SQLite::Transaction tx(sql);
    for (const TableDef* t : parentsFirst(tables)) {
      const TableDef& table = *t;
      // Validates every identifier of the declaration, also for tables that already exist.
      auto create = CreateTableSql(table);
      if (!create) return create.error();
      if (!tableExists(sql, table.Name)) {
        sql.exec(*create);
        continue;
      }
      if (Error err = addMissingColumns(sql, table)) return err;
    }
    tx.commit();
    return Error();
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
}

} // namespace agent
