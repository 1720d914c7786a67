#pragma once
// Brings a database's schema up to its table declarations without dropping anything.
#include <vector>

#include "core/error.hpp"
#include "store/database.hpp"
#include "store/table_def.hpp"

namespace agent {

// Creates each missing table, parents before the tables that refer to them and otherwise in the
// order given, and adds the columns an existing table lacks. Runs in one transaction: on error
// nothing changes. A missing column that must be NOT NULL or part of the primary key cannot be
// added to a table with rows in SQLite and is reported as an error.
Error AutoMigrate(Database& db, const std::vector<TableDef>& tables);

} // namespace agent
