/*
 * Turns a page address and optional params into the text of a link: the Lua entry point checks its
 * stack arguments, make_href checks and prints the address, and the registration row publishes the
 * entry point as a guarded function.
 */
#include "bridge/link_building.h"

#include <optional>

#include "bridge/page_submission.h"
#include "bridge/params_table.h"
#include "core/errors.h"
#include "scripting/guarded_function.h"
#include "scripting/stack_value.h"

namespace brassvane::bridge {

std::string make_href(const std::string& url, const OptParams& params) {
  const std::string f = "make_href";
  // A link lands in a page the player may pass on: never show a password.
  Uri checked = checkedPageAddress(f, url, &Uri::printed);
  if (!params) return checked.printed();
  return queryAddress(f, checked.path, *params).printed();
}

int make_href_func(scripting::LuaStateRef L) {
  const int n = scripting::luaGetTop(L);
  if (n < 1) throw UserError("Not enough parameters to make_href");
  std::optional<std::string> url = scripting::readFromStack<std::string>(L, 1);
  if (!url) throw UserError("Wrong parameters to make_href");
  OptParams params;
  // A nil second argument counts as absent, so make_href(url, nil) gives the same link as
  // make_href(url); arguments past the second are ignored.
  if (n >= 2 && !scripting::luaIsNil(L, 2)) {
    if (!scripting::luaIsTable(L, 2)) throw UserError("make_href parameter 2 is not a table");
    params = readParamsTable(L, 2);
  }
  scripting::luaPushString(L, make_href(*url, params));
  return 1;
}

void pushMakeHref(scripting::LuaStateRef L, const std::string& name, const SharedRef&) {
  scripting::pushGuardedFunction(L, make_href_func, name);
}

}  // namespace brassvane::bridge
