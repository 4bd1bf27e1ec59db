#include "bridge/script_call.h"

#include "bridge/instance_cache.h"
#include "core/console.h"
#include "core/printed_form.h"
#include "core/query_params.h"
#include "core/text_log.h"
#include "scripting/lua_api.h"
#include "scripting/lua_chunks.h"

namespace brassvane::bridge {
namespace {

using scripting::LuaStateRef;

// Logs the path itself but only the byte count of the raw parameters; an absent path prints as
// "Nothing" and absent raw parameters count as 0.
std::string callLogLine(const std::string& script_file, const Params& parameters) {
  const std::string* path = firstParamValue(parameters, "path");
  const std::string* raw = firstParamValue(parameters, "raw_input_params");
  return "run_lua_code:" + script_file + " [" +
         (path ? "Just " + printedText(*path) : std::string("Nothing")) + ", param length " +
         std::to_string(raw ? raw->size() : 0) + ", no text]";
}

// A run whose state grew by this much is collected at once.
constexpr int kCollectAfterKib = 1024;
// At most this many collections after one run.
constexpr int kMaxCollections = 6;

// The texts of a large page that a run leaves in its state (the page pushed,
// the text returned, pages fetched through the host functions) are garbage
// once their bytes are copied out, but a cached state keeps them until its
// collector next runs, and a temporary one until it is closed after the
// answer: each script a large page passes through would hold its own copy.
// So a run that grew its state by a megabyte or more is collected right away;
// smaller runs leave the collector to its own pace. A collection gives back
// only half of the library's buffer for joining texts (as large as the
// longest text a script joined), so collecting goes on while it still frees a
// megabyte.
void collectAfterLargeRun(LuaStateRef L, int kib_before) {
  using scripting::GCCONTROL;
  try {
    int kib = scripting::luaGC(L, GCCONTROL::GCCOUNT, 0);
    if (kib - kib_before < kCollectAfterKib) return;
    for (int round = 0; round < kMaxCollections; ++round) {
      scripting::luaGC(L, GCCONTROL::GCCOLLECT, 0);
      const int now = scripting::luaGC(L, GCCONTROL::GCCOUNT, 0);
      if (kib - now < kCollectAfterKib) break;
      kib = now;
    }
  } catch (const scripting::LuaError&) {
    // A finalizer of the script's failed; no run of the script is going on to
    // report it to, and the collector goes on with the rest next time.
  }
}

// Puts the stack back to the handler alone when host code fails half-way, so a
// cached instance stays usable.
class StackRestore {
 public:
  explicit StackRestore(LuaStateRef L) : L_(L) {}
  ~StackRestore() {
    if (armed_) scripting::luaSetTop(L_, 1);
  }
  void disarm() { armed_ = false; }

 private:
  LuaStateRef L_;
  bool armed_ = true;
};

ScriptOutcome<ScriptValues> callEntryFunction(LuaInstance& instance, const std::string& script_file,
                                              const RefType& ref, const Params& parameters,
                                              const std::string& page_text) {
  LuaStateRef L = instance.state();
  timeLuaCall(ref, callLogLine(script_file, parameters), [] {});
  StackRestore restore(L);
  const int kib_before = scripting::luaGC(L, scripting::GCCONTROL::GCCOUNT, 0);

  logTimeInterval(ref, "prepare for lua code", [&] {
    int top = scripting::luaGetTop(L);
    if (top > 1) {
      consoleLine("Warning: Lua top is " + std::to_string(top));
      scripting::luaPop(L, top - 1);
    }
    pushInstanceGlobal(L, "brassvane_stored_wrapped_function");
    // A fresh table has no metatable: raw sets are the ordinary sets here.
    scripting::luaNewTable(L);
    for (const auto& [name, value] : parameters) {
      scripting::luaPushString(L, name);
      scripting::luaPushString(L, value);
      scripting::luaRawSet(L, -3);
    }
    scripting::luaPushString(L, "text");
    scripting::luaPushByteString(L, page_text);
    scripting::luaRawSet(L, -3);
  });

  int status = logTimeInterval(ref, "run lua code: " + script_file, [&] {
    return scripting::luaPCall(L, 1, scripting::luaMultRet, 1);
  });

  return logTimeInterval(ref, "retrieving results", [&]() -> ScriptOutcome<ScriptValues> {
    if (status == 0) {
      int top = scripting::luaGetTop(L);
      ScriptValues values;
      values.reserve(top > 1 ? top - 1 : 0);
      for (int i = 2; i <= top; ++i) {
        if (scripting::luaIsString(L, i)) {
          values.emplace_back(scripting::luaToByteString(L, i));
        } else {
          values.emplace_back(std::nullopt);
        }
      }
      scripting::luaSetTop(L, 1);
      restore.disarm();
      collectAfterLargeRun(L, kib_before);
      return values;
    }
    std::string error = scripting::luaToString(L, -1);
    consoleLine("lua-call error!");
    consoleLine("lua-call error, top = " + std::to_string(scripting::luaGetTop(L)));
    consoleLine("lua-call error: " + error);
    pushInstanceGlobal(L, "brassvane_debug_traceback");
    // Not a text when the handler never ran (a memory error): the binding's fixed text.
    std::string traceback = scripting::luaToString(L, -1);
    consoleLine("call-traceback: " + traceback);
    scripting::luaSetTop(L, 1);
    restore.disarm();
    collectAfterLargeRun(L, kib_before);
    return ScriptError{"error running code (" + script_file + "):\n" + error, traceback};
  });
}

}  // namespace

ScriptOutcome<ScriptValues> run_lua_code(const std::string& level, const std::string& script_file,
                                         const RefType& ref, const Params& parameters,
                                         const std::string& page_text) {
  return withLuaInstance(level, script_file, ref, [&](LuaInstance& instance) {
    return callEntryFunction(instance, script_file, ref, parameters, page_text);
  });
}

std::string printedResults(const ScriptValues& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += values[i] ? "Just " + printedText(*values[i]) : std::string("Nothing");
  }
  return out + "]";
}

}  // namespace brassvane::bridge
