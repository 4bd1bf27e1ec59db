// The host functions of the log-parsing script: they read one run-log
// database's pageloads table, record which run the log belongs to, and look up
// item data. They exist only in the Lua state of one log-parsing run.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "bridge/item_data_lookups.h"
#include "core/database.h"
#include "core/records.h"
#include "scripting/lua_api.h"

namespace brassvane::bridge {

// The identity of a parsed log, as the script records it for the upload.
struct LogInfo {
  long long playerId = 0;
  std::string characterName;
  long long ascensionNumber = 0;
  // The MD5 hex digest of the key the script gave; the key itself is never kept.
  std::string secretKeyDigest;

  friend bool operator==(const LogInfo&, const LogInfo&) = default;
};

// What one run records and caches; made empty for every run.
struct LogReadingCells {
  // Written only by set_log_info; the last successful call wins.
  std::optional<LogInfo> logInfo;
  // The item data of this run (not the session's), set by the first lookup
  // that reads the item file successfully.
  std::shared_ptr<const ItemDataLookups> items;
};

// Registers get_log_lines, get_line_text, get_line_json, get_line_allparams,
// get_item_data_by_id, set_log_info and get_url_path, in this order, each as a
// guarded global. The database functions only read through `db`, and every
// statement they prepare is finalized before they return, also when they fail.
// `db` and the cells must outlive the state.
void registerLogReadingFunctions(scripting::LuaStateRef L, Database& db,
                                 const std::shared_ptr<LogReadingCells>& cells);

}  // namespace brassvane::bridge
