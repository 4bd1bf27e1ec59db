// The state tables of a character's state database: their names per scope and
// the statements run on them. Every statement names a table through
// quotedTableName, so that only names made here reach the SQL text.
#pragma once

#include <string>

#include "core/database.h"
#include "core/records.h"

namespace brassvane::state {

// The table name of a stored scope: "character", "ascension_<a>", "day_<a>_<d>",
// "session_<a>_<d>_<session id hash>", the numbers from the current status.
// Any other scope: InternalError "Invalid state table type: " + scope.
std::string stateTableName(const RefType& ref, const std::string& scope);

// The same from known numbers and session id (empty when there is none).
std::string stateTableNameFor(const std::string& scope, long long ascension, long long day,
                              const std::string& session_id);

// The name in double quotes; InternalError for a name that stateTableNameFor
// cannot have made.
std::string quotedTableName(const std::string& table);

// CREATE TABLE IF NOT EXISTS for the table.
void createStateTable(Database& db, const std::string& table);
// CREATE, then INSERT OR REPLACE of (name, value).
void writeStateRow(Database& db, const std::string& table, const std::string& name,
                   const std::string& value);
// CREATE, then DELETE of the name.
void deleteStateRow(Database& db, const std::string& table, const std::string& name);
// CREATE, then every row of the table as a map; InternalError "Error loading
// state from database" for a row that is not two texts.
StateMap readStateTable(Database& db, const std::string& table);

}  // namespace brassvane::state
