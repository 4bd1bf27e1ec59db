/*
 * Turns the printed form of a list of text pairs into Lua source for a table. parse_table_string
 * reads the pairs and writes each text through luaStringLiteral, so quotes or control bytes in the
 * data cannot end a literal early.
 */
#include "bridge/table_string.h"

#include <optional>
#include <utility>
#include <vector>

#include "core/console.h"
#include "core/printed_form.h"
#include "scripting/host_function.h"

namespace brassvane::bridge {

std::string luaStringLiteral(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out.push_back('"');
  // As unsigned values, bytes above 127 stay positive for the range test and the digit arithmetic
  // below.
  for (unsigned char c : bytes) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c >= 32 && c <= 126) {
          out.push_back(static_cast<char>(c));
        } else {
          out.push_back('\\');
          // Always three digits: byte 27 gives 0, 2, 7 and is written \027, byte 233 is written
          // \233.
          out.push_back(static_cast<char>('0' + c / 100));
          out.push_back(static_cast<char>('0' + c / 10 % 10));
          out.push_back(static_cast<char>('0' + c % 10));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string parse_table_string(const std::string& text) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  std::optional<Pairs> pairs = readValueMaybe<Pairs>(text);
  if (!pairs) {
    consoleLine("parse_table_string error: " + printedText(text));
    return "";
  }
  // The printed form's own escapes ("\&", control names, decimal codes) mean
  // something else or nothing to Lua, so each text is written anew for Lua.
  std::string entries;
  for (size_t i = 0; i < pairs->size(); ++i) {
    if (i) entries += ", ";
    // Lua positions start at 1, so the pair (a, b) at i = 0 becomes [1] = { key = "a", value = "b"
    // }. An empty list still gives source for an empty table, unlike the empty text of a failed
    // read.
    entries += "[" + std::to_string(i + 1) + "] = { key = " + luaStringLiteral((*pairs)[i].first) +
               ", value = " + luaStringLiteral((*pairs)[i].second) + " }";
  }
  return "return { " + entries + " }";
}

void pushParseTableString(scripting::LuaStateRef L, const std::string& name, const SharedRef&) {
  scripting::pushHostFunction(L, name, [](std::string text) { return parse_table_string(text); });
}

}  // namespace brassvane::bridge
