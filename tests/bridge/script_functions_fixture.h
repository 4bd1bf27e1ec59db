// A Lua instance set up with the program's function table at one run level, over
// the bridge fixture's context and working directory, and a runner for snippets
// of Lua code inside it. `dump` (a global of the instance) writes any value as
// deterministic text: tables with their keys sorted, numbers first, strings %q.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "bridge/instance_setup.h"
#include "bridge_fixture.h"
#include "scripting/lua_chunks.h"
#include "support/working_directory.h"

namespace brassvane::bridge::bridge_testing {

inline constexpr const char* kDumpScript = R"lua(
function dump(v)
  if type(v) == 'string' then return string.format('%q', v) end
  if type(v) ~= 'table' then return tostring(v) end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b)
    if type(a) == type(b) then return a < b end
    return type(a) == 'number'
  end)
  local parts = {}
  for _, k in ipairs(keys) do
    local key = type(k) == 'string' and k or '[' .. tostring(k) .. ']'
    parts[#parts + 1] = key .. '=' .. dump(v[k])
  end
  return '{' .. table.concat(parts, ',') .. '}'
end
return function() return '' end
)lua";

class ScriptFunctionsFixture : public BridgeFixture {
 protected:
  explicit ScriptFunctionsFixture(std::string level = "process") : level_(std::move(level)) {}

  // The instance, set up on first use, so that a test can finish the context first:
  // the functions keep the context they were registered with.
  scripting::LuaStateRef L() {
    if (!instance_) {
      writeScript("scripts/functions.lua", kDumpScript);
      SetupOutcome outcome = setupLuaInstance(level_, "scripts/functions.lua", ref);
      instance_ = std::move(std::get<std::unique_ptr<LuaInstance>>(outcome));
    }
    return instance_->state();
  }

  // Runs the snippet and gives its first result as text (the bytes of a string),
  // or "error: " + the Lua error. The console text of the run is in console_.
  std::string run(const std::string& code) {
    scripting::LuaStateRef state = L();
    const int top = scripting::luaGetTop(state);
    brassvane::testing::CapturedStdout console;
    int status = scripting::luaLoadString(state, code);
    if (status == 0) status = scripting::luaPCall(state, 0, 1, 0);
    std::string out = (status == 0 ? "" : "error: ") + scripting::luaToString(state, -1);
    scripting::luaSetTop(state, top);
    console_ = console.text();
    return out;
  }

  // The lua-log.txt lines written since the last call.
  std::vector<std::string> newLuaLogLines() {
    std::vector<std::string> lines = drainedLines("lua-log.txt");
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lua_log_seen_));
    lua_log_seen_ += lines.size();
    return lines;
  }

  std::string console_;
  size_t lua_log_seen_ = 0;
  std::string level_;
  std::unique_ptr<LuaInstance> instance_;
};

}  // namespace brassvane::bridge::bridge_testing
