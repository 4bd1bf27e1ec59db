// The log-parsing run: "scripts/parselog.lua" in a Lua state of its own with the
// standard libraries and only the log-reading functions, over one run-log
// database, giving the JSON text of the script's last result and the identity
// of the log that the script recorded.
#pragma once

#include <optional>
#include <string>

#include "bridge/log_reading_functions.h"
#include "core/database.h"

namespace brassvane::bridge {

inline constexpr const char* kParselogScript = "scripts/parselog.lua";

struct ParselogResult {
  // The JSON text of the last value the script returned; empty when the script
  // failed (its failure is reported on the console).
  std::string json;
  // What the last successful set_log_info call recorded, also after a failure.
  std::optional<LogInfo> logInfo;
};

// Reads the script anew, runs it on the calling thread and closes its state on
// every path. A script file that cannot be read (ScriptFileError) and a last
// value that has no JSON form ("Unhandled type for lua_to_jsvalue: ...", also
// when the script returns nothing) are raised. `db` is only read.
ParselogResult runParselogScript(Database& db);

}  // namespace brassvane::bridge
