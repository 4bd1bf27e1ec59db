// The data functions of scripts next to plain Lua doing the same work on the same
// data, so that the binding's own cost shows: json_to_table of a 1 MB document
// against a deep copy of its table, table_to_json against a JSON writer in Lua,
// and get_item_data_by_name (after the session's first load) against a lookup in
// a Lua table that copies the item.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/instance_cache.h"
#include "bridge/instance_setup.h"
#include "core/log_writer.h"
#include "core/printed_form.h"
#include "scripting/lua_chunks.h"
#include "support/temp_dir.h"
#include "support/working_directory.h"

namespace brassvane::bridge {
namespace {

// Each benchmark repeats one global Lua function inside an instance that Setting prepares. Setting
// writes the script and an items file into a temporary directory, then lets setupLuaInstance run
// the script, which builds the test data and defines the bench functions. runFunction calls the
// chosen function once off the clock and then times further calls. An error from the set-up or
// from a call is kept as text in Setting and ends the benchmark through SkipWithError.
constexpr int kItems = 5000;
// A timed call does this many lookups, so the two item rows show the time for 100 lookups: 250
// microseconds there would mean 2.5 for each.
constexpr int kLookupsPerCall = 100;

// ITEMS and LOOKUPS are set by a first line that the benchmark adds.
constexpr const char* kScript = R"lua(
-- About 1 MB of JSON: an array of small objects holding every kind of value.
local parts, size, i = {}, 0, 0
while size < 1024 * 1024 do
  parts[#parts + 1] = string.format('{"id":%d,"name":"item number %d","tags":["food",' ..
      '"awesome"],"ratio":0.%d,"tradeable":true,"note":null}', i, i, i % 97 + 1)
  size = size + #parts[#parts] + 1
  i = i + 1
end
doc = '[' .. table.concat(parts, ',') .. ']'
doc_table = json_to_table(doc)

local function copy(v)
  if type(v) ~= 'table' then return v end
  local t = {}
  for k, x in pairs(v) do t[k] = copy(x) end
  return t
end

local function write(v, out)
  local ty = type(v)
  if ty == 'table' then
    if v[1] ~= nil or next(v) == nil then
      out[#out + 1] = '['
      for i = 1, #v do
        if i > 1 then out[#out + 1] = ',' end
        write(v[i], out)
      end
      out[#out + 1] = ']'
    else
      out[#out + 1] = '{'
      local first = true
      for k, x in pairs(v) do
        if not first then out[#out + 1] = ',' end
        first = false
        out[#out + 1] = string.format('%q', tostring(k))
        out[#out + 1] = ':'
        write(x, out)
      end
      out[#out + 1] = '}'
    end
  elseif ty == 'string' then
    out[#out + 1] = string.format('%q', v)
  else
    out[#out + 1] = tostring(v)
  end
end

lua_items = {}
names = {}
for i = 1, LOOKUPS do
  local name = 'item number ' .. (i * 37 % ITEMS)
  names[i] = name
  lua_items[name] = {id = tostring(i), name = name, type = 'food', fullness = '2',
                     inebriety = '0', spleen = '0'}
end

function bench_json_to_table() return json_to_table(doc) end
function bench_lua_copy() return copy(doc_table) end
function bench_table_to_json() return table_to_json(doc_table) end
function bench_lua_writer()
  local out = {}
  write(doc_table, out)
  return table.concat(out)
end
function bench_item_by_name()
  for i = 1, LOOKUPS do get_item_data_by_name(names[i]) end
end
function bench_lua_item_by_name()
  for i = 1, LOOKUPS do
    local t = {}
    for k, v in pairs(lua_items[names[i]]) do t[k] = v end
  end
end

return function() return '' end
)lua";

// Items are numbered 0 to 4999. The script asks for i * 37 % 5000 with i from 1 to 100, which
// gives 37, 74 and so on up to 3700, so each of the 100 different names has a row here. Changing
// the name pattern on one side only would break that match.
void writeItemsFile() {
  std::vector<std::vector<std::pair<std::string, std::string>>> items;
  for (int i = 0; i < kItems; ++i) {
    items.push_back({{"id", std::to_string(i)},
                     {"name", "item number " + std::to_string(i)},
                     {"type", "food"},
                     {"fullness", "2"},
                     {"inebriety", "0"},
                     {"spleen", "0"}});
  }
  std::filesystem::create_directories("cache/data");
  std::ofstream("cache/data/items", std::ios::binary) << printedForm(items);
}

// After construction either instance_ is set or failure_ holds the reason. Check ready() before
// call(), which uses instance_ without testing it.
class Setting {
 public:
  Setting() {
    std::filesystem::create_directory("scripts");
    // The added line reads "local ITEMS, LOOKUPS = 5000, 100" and belongs to the same chunk, so
    // the script sees both as locals. The stream is a temporary, so the file is closed by the end
    // of this statement, before the set-up reads it.
    std::ofstream("scripts/bench.lua", std::ios::binary)
        << "local ITEMS, LOOKUPS = " << kItems << ", " << kLookupsPerCall << "\n"
        << kScript;
    writeItemsFile();
    // One channel stands for both logs, so a single discarder covers them.
    auto channel = std::make_shared<LogChannel>();
    ref_.logStuff.requestLogChannel = channel;
    ref_.logStuff.mainLogChannel = channel;
    ref_.globalStuff = std::make_shared<GlobalRefStuff>();
    ref_.otherStuff = OtherRefStuff{ConnectionType{}, std::make_shared<SessionDataType>()};
    // Created before the set-up, so that it is in place for lines logged while the script first
    // runs.
    discarder_ = std::make_unique<LogDiscarder>(channel);
    SetupOutcome outcome = setupLuaInstance("process", "scripts/bench.lua", ref_);
    if (auto* error = std::get_if<ScriptError>(&outcome)) failure_ = error->message;
    else instance_ = std::move(std::get<std::unique_ptr<LuaInstance>>(outcome));
  }
  // The instance is closed first, while the discarder and the context it was set up with still
  // exist.
  ~Setting() {
    instance_.reset();
    discarder_.reset();
  }

  // Runs the global function; false with the error in failure() when it fails.
  bool call(const char* function) {
    scripting::LuaStateRef L = instance_->state();
    scripting::luaGetGlobal(L, function);
    // No results are asked for, so Lua drops what the function returns and a successful call
    // leaves the stack as it was.
    if (scripting::luaPCall(L, 0, 0, 0) != 0) {
      failure_ = scripting::luaToString(L, -1);
      // A failed call leaves its error value on the stack. It is popped only after its text has
      // been copied, and without the pop the stack would grow with each failure.
      scripting::luaPop(L, 1);
      return false;
    }
    return true;
  }
  bool ready() const { return instance_ != nullptr; }
  const std::string& failure() const { return failure_; }

 private:
  // dir_ has to come before cd_, whose initializer takes its path. Both are ready before the
  // constructor's body, so the relative paths used there fall inside the temporary directory.
  testing::TempDir dir_;
  testing::ScopedWorkingDirectory cd_{dir_.path()};
  RefType ref_;
  std::unique_ptr<LogDiscarder> discarder_;
  std::unique_ptr<LuaInstance> instance_;
  std::string failure_;
};

void runFunction(benchmark::State& state, const char* function) {
  Setting setting;
  // The short circuit keeps call() away from a null instance. The extra call runs before the clock
  // starts, so work done only on first use, such as loading the items, is not timed.
  if (!setting.ready() || !setting.call(function)) {
    state.SkipWithError(setting.failure().c_str());
    return;
  }
  for (auto _ : state) {
    if (!setting.call(function)) {
      // SkipWithError does not leave the loop by itself, hence the break.
      state.SkipWithError(setting.failure().c_str());
      break;
    }
  }
}

void BM_JsonToTable(benchmark::State& state) { runFunction(state, "bench_json_to_table"); }
// The copied table was made by json_to_table from the same document when the script loaded, so
// both rows handle equal data.
void BM_LuaCopyOfTheSameTable(benchmark::State& state) { runFunction(state, "bench_lua_copy"); }
void BM_TableToJson(benchmark::State& state) { runFunction(state, "bench_table_to_json"); }
// The Lua writer quotes with %q and follows the order of pairs, so its text can differ from that
// of table_to_json; the two are compared for time, not output.
void BM_LuaJsonWriter(benchmark::State& state) { runFunction(state, "bench_lua_writer"); }
void BM_ItemDataByName(benchmark::State& state) { runFunction(state, "bench_item_by_name"); }
// The Lua table holds just the 100 names looked up, not all 5,000 items, and each lookup copies
// six fields.
void BM_LuaItemLookup(benchmark::State& state) { runFunction(state, "bench_lua_item_by_name"); }

BENCHMARK(BM_JsonToTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuaCopyOfTheSameTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableToJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuaJsonWriter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ItemDataByName)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LuaItemLookup)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brassvane::bridge

BENCHMARK_MAIN();
