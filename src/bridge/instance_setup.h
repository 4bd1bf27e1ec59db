// Setting up a Lua instance for one script file at one run level: a fresh state
// with the standard libraries and the level's host functions, the error handler at
// stack index 1, and the script's entry function (the last value its main chunk
// returns) in the global brassvane_stored_wrapped_function.
#pragma once

#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>

#include "bridge/lua_functions.h"
#include "bridge/lua_instance.h"
#include "bridge/script_error.h"
#include "core/records.h"

namespace brassvane::bridge {

// The chunk whose result is the message handler of every protected call into an
// instance: it keeps the traceback of the failing frame in brassvane_debug_traceback
// and passes the error value on.
inline constexpr const char* kErrorHandlerChunk =
    "local dtb = debug.traceback; return function(e) brassvane_debug_traceback = dtb(\"\", 2) "
    "return e end";

// A script file that cannot be read.
class ScriptFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using SetupOutcome = std::variant<ScriptError, std::unique_ptr<LuaInstance>>;

// Whether runs at this level keep one instance per session (level "whenever", or
// the request's character state is loaded) instead of a fresh one each time.
bool instanceIsCached(const std::string& level, const RefType& ref);

// A compile failure or a failing main chunk is the ScriptError (after its console
// lines); the state made for it is closed. A script file that cannot be read
// (ScriptFileError) and a level other than the five (InternalError "Invalid Lua
// run level: " + level) are raised. The functions of the table are bound to one
// shared copy of ref, made for the state, so ref itself need not outlive it.
SetupOutcome setupLuaInstance(const std::string& level, const std::string& script_file,
                              const RefType& ref);
SetupOutcome setupLuaInstance(const std::string& level, const std::string& script_file,
                              const RefType& ref, std::span<const LuaFunctionRow> functions);

// The whole file as bytes.
std::string readScriptFile(const std::string& path);

}  // namespace brassvane::bridge
