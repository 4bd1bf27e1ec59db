// One call of a script: the entry function stored by the set-up gets one table
// holding the parameters and "text" = the page text, and runs in protected mode
// with the instance's error handler.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bridge/script_error.h"
#include "core/records.h"

namespace brassvane::bridge {

// What the entry function returned, in order: the exact bytes of a string or a
// number, nothing (the "none" element) for any other value.
using ScriptValues = std::vector<std::optional<std::string>>;

// Runs the script's entry function on the instance for (script file, level).
// A Lua error, or a failed set-up, is the ScriptError; host failures pass through.
ScriptOutcome<ScriptValues> run_lua_code(const std::string& level, const std::string& script_file,
                                         const RefType& ref, const Params& parameters,
                                         const std::string& page_text);

// The printed list of results for messages: "[" + elements joined by "," + "]",
// each "Just " + the printed text, or "Nothing".
std::string printedResults(const ScriptValues& values);

}  // namespace brassvane::bridge
