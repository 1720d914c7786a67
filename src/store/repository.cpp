/*
 * Runs parameterised SQL for the record templates. Each call holds the connection's lock for its
 * whole run, binds values by position and converts result columns to DbValue by their stored type.
 * It then traces the statement with its row count and any error. Failures that the SQLite wrapper
 * throws as exceptions come back as Error values.
 */
#include "store/repository.hpp"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "core/utils.hpp"

namespace agent {
namespace {

void bindAll(SQLite::Statement& st, const std::vector<DbValue>& args) {
  for (size_t i = 0; i < args.size(); i++) {
    // SQLite numbers parameters from 1, so args[0] binds to the first "?".
    const int idx = static_cast<int>(i + 1);
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>)
            st.bind(idx);
          else if constexpr (std::is_same_v<V, std::string>)
            st.bindNoCopy(idx, v);
          else
            st.bind(idx, v);
        },
        args[i]);
  }
}

DbValue columnValue(const SQLite::Column& c) {
  switch (c.getType()) {
  case SQLITE_INTEGER:
    return c.getInt64();
  case SQLITE_FLOAT:
    return c.getDouble();
  case SQLITE_TEXT:
  case SQLITE_BLOB:
    return c.getString();
  // SQL NULL becomes monostate, the same alternative that binds a NULL.
  default:
    return std::monostate{};
  }
}

} // namespace

namespace repo_detail {
bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}
} // namespace repo_detail

Error ExecSql(Database& db, const std::string& sql, const std::vector<DbValue>& args,
              int64_t* changes) {
  auto lk = db.Lock();
  if (!db.IsOpen()) return Error::New("database is closed");
  const auto begin = std::chrono::steady_clock::now();
  int64_t n = 0;
  Error err;
  try {
    SQLite::Statement st(db.Sql(), sql);
    bindAll(st, args);
    n = st.exec();
    // On an exception *changes keeps whatever value it had before the call.
    if (changes) *changes = n;
  } catch (const std::exception& e) {
    err = Error::New(e.what());
  }
  // The trace is written after failures too, with the count reached so far.
  db.Log().Trace(
      begin,
      [&] {
        return std::pair{sql, n};
      },
      err);
  return err;
}

Error QuerySql(Database& db, const std::string& sql, const std::vector<DbValue>& args,
               const std::function<void(std::vector<DbValue>&)>& onRow) {
  auto lk = db.Lock();
  if (!db.IsOpen()) return Error::New("database is closed");
  const auto begin = std::chrono::steady_clock::now();
  int64_t rows = 0;
  Error err;
  try {
    SQLite::Statement st(db.Sql(), sql);
    bindAll(st, args);
    const int n = st.getColumnCount();
    // The row buffer is reused for every step, so onRow must copy any value it keeps.
    std::vector<DbValue> row(static_cast<size_t>(n));
    while (st.executeStep()) {
      for (int i = 0; i < n; i++)
        row[static_cast<size_t>(i)] = columnValue(st.getColumn(i));
      onRow(row);
      rows++;
    }
  } catch (const std::exception& e) {
    err = Error::New(e.what());
  }
  db.Log().Trace(
      begin,
      [&] {
        return std::pair{sql, rows};
      },
      err);
  return err;
}

std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++)
    out += i ? ",?" : "?";
  return out;
}

int64_t NowMilli() { return UnixMilliSecondAndTime().UnixMilli; }

} // namespace agent
