// The failure of a script run, and the outcome type of every operation that runs
// a script: a ScriptError or the operation's value. Lua errors never become
// exceptions on the way out of the bridge; host failures do pass through.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace brassvane::bridge {

struct ScriptError {
  std::string message;
  std::string traceback;  // empty when there is none
  friend bool operator==(const ScriptError&, const ScriptError&) = default;
};

template <typename T>
using ScriptOutcome = std::variant<ScriptError, T>;

template <typename T>
bool isScriptError(const ScriptOutcome<T>& outcome) {
  return std::holds_alternative<ScriptError>(outcome);
}

}  // namespace brassvane::bridge
