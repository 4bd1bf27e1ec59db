#include "bridge/instance_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "bridge/prepared_states.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/file_handle.h"
#include "core/text_log.h"
#include "scripting/lua_chunks.h"

namespace brassvane::bridge {

using scripting::LuaStateRef;

std::string readScriptFile(const std::string& path) {
  auto unopenable = [&](int error) {
    return ScriptFileError(path + ": cannot open the script file (" + std::strerror(error) + ")");
  };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    int error = errno;
    // A directory that cannot be opened is still refused as a directory.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw unopenable(EISDIR);
    throw unopenable(error);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw ScriptFileError(path + ": cannot read the script file");
  // A directory opens like an empty file; refuse it as unreadable.
  if (S_ISDIR(info.st_mode)) throw unopenable(EISDIR);
  // Read to the end, whatever the size said: the file may change meanwhile.
  std::string bytes;
  size_t size = 0;
  bytes.resize(info.st_size > 0 ? static_cast<size_t>(info.st_size) + 1 : 4096);
  for (;;) {
    if (size == bytes.size()) bytes.resize(bytes.size() * 2);
    ssize_t got = ::read(fd.get(), bytes.data() + size, bytes.size() - size);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw ScriptFileError(path + ": cannot read the script file");
    }
    if (got == 0) break;
    size += static_cast<size_t>(got);
  }
  bytes.resize(size);
  return bytes;
}

bool instanceIsCached(const std::string& level, const RefType& ref) {
  return level == "whenever" || canReadState(ref);
}

SetupOutcome setupLuaInstance(const std::string& level, const std::string& script_file,
                              const RefType& ref) {
  return setupLuaInstance(level, script_file, ref, luaFunctionTable());
}

SetupOutcome setupLuaInstance(const std::string& level, const std::string& script_file,
                              const RefType& ref, std::span<const LuaFunctionRow> functions) {
  struct Prepared {
    std::unique_ptr<LuaInstance> instance;
    int load_status;
  };
  Prepared prepared = logTimeInterval(ref, "setup lua: " + script_file, [&] {
    std::string code = readScriptFile(script_file);
    // The level is checked before anything is made or registered; nothing can
    // tell the difference, and a state is closed on the way out either way.
    std::optional<RunLevels> run_level = runLevelFromName(level);
    if (!run_level) throw InternalError("Invalid Lua run level: " + level);
    // States made ahead carry the standard table's functions; a set-up with
    // another table makes its own.
    const bool standard_table = functions.data() == luaFunctionTable().data();
    std::optional<PreparedState> ready;
    if (standard_table && ref.globalStuff && ref.globalStuff->preparedLuaStates) {
      ready = ref.globalStuff->preparedLuaStates->take(script_file, *run_level, code);
    }
    PreparedState state = ready ? std::move(*ready) : prepareLuaState(std::move(code));
    // The next run of this script that needs a fresh state finds it made.
    if (standard_table && !instanceIsCached(level, ref)) {
      prepareNextLuaState(ref, script_file, *run_level);
    }
    if (state.boundContext) {
      // Nothing has run in the state yet, so nothing has called its functions.
      *state.boundContext = ref;
    } else {
      // Registered after the compile: compiling runs nothing, and the handler
      // keeps only the library's traceback, so the state is the same.
      registerLuaFunctions(state.instance->state(), *run_level, ref, functions);
    }
    return Prepared{std::move(state.instance), state.loadStatus};
  });

  LuaStateRef L = prepared.instance->state();
  if (prepared.load_status != 0) {
    std::string message = scripting::luaToString(L, -1);
    consoleLine("luaload error!");
    consoleLine("luaload error, top = " + std::to_string(scripting::luaGetTop(L)));
    consoleLine("luaload error: " + message);
    return ScriptError{"error " + std::to_string(prepared.load_status) + " loading code (" +
                           script_file + "):\n" + message,
                       ""};
  }

  int run_status = logTimeInterval(ref, "do lua loading code: " + script_file, [&] {
    return scripting::luaPCall(L, 0, scripting::luaMultRet, 1);
  });
  if (run_status != 0) {
    std::string message = scripting::luaToString(L, -1);
    consoleLine("lua error!");
    consoleLine("lua error, top = " + std::to_string(scripting::luaGetTop(L)));
    consoleLine("lua error: " + message);
    pushInstanceGlobal(L, "brassvane_debug_traceback");
    // Nil when the handler never ran (a memory error): the binding's fixed text.
    std::string traceback = scripting::luaToString(L, -1);
    consoleLine("traceback: " + traceback);
    return ScriptError{"error running loading code (" + script_file + "):\n" + message,
                       traceback};
  }

  // A main chunk that returns nothing leaves only the handler: store nil then, so
  // that the handler stays at index 1 and every run fails as a call of nil.
  if (scripting::luaGetTop(L) <= 1) scripting::luaPushNil(L);
  setInstanceGlobal(L, "brassvane_stored_wrapped_function");
  return std::move(prepared.instance);
}

}  // namespace brassvane::bridge
