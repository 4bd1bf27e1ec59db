// Building the item data from a 2 MB item-description file with the three
// amount files, and the monster list from 5,000 monster blocks.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "gamedata/items.h"
#include "gamedata/monster_list.h"
#include "gamedata/remote_sources.h"
#include "support/temp_dir.h"
#include "support/working_directory.h"

namespace {

using namespace brassvane;
using namespace brassvane::gamedata;

// Two benchmarks time the builders of cached game data, with downloads answered from a map of URL
// to body. Each generates its input text first and gives it to a BenchSources, which enters a
// temporary directory, sets the source variables to made-up hosts and installs the fetcher. The
// timed loops then call just the loaders and builders. The environment and the working directory
// belong to the whole process, so only one BenchSources should be alive at a time.
const std::string kSourceHost = "http://source.bench";
const std::string kMonsterHost = "http://monsters.bench";

// A working directory with "cache/data" and downloads served from memory.
class BenchSources {
 public:
  explicit BenchSources(std::map<std::string, std::string> bodies)
      : cwd_(dir_.path()),
        source_(kDataSourceUrlVar, kSourceHost.c_str()),
        mirror_(kDataMirrorUrlVar, "http://mirror.bench"),
        monsters_(kMonsterListUrlVar, kMonsterHost.c_str()),
        bodies_(std::move(bodies)) {
    // This relative path lands in the temporary directory because cwd_ is already built when the
    // constructor's body runs.
    std::filesystem::create_directories("cache/data");
    setUrlFetcher([this](const std::string&, const Uri& uri) {
      // Whole URLs are compared, so a key must equal the requested text exactly. No key uses the
      // mirror host, so a fetch from there throws.
      auto it = bodies_.find(uri.toString());
      if (it == bodies_.end()) throw std::runtime_error("not served");
      return it->second;
    });
  }
  // The fetcher holds a pointer to this object, so it is removed before bodies_ is destroyed.
  ~BenchSources() { setUrlFetcher(nullptr); }

 private:
  // Declaration order matters: cwd_ is built from the path of dir_, and on destruction it goes
  // before dir_ does.
  brassvane::testing::TempDir dir_;
  brassvane::testing::ScopedWorkingDirectory cwd_;
  brassvane::testing::ScopedEnv source_, mirror_, monsters_;
  std::map<std::string, std::string> bodies_;
};

std::string dataUrl(const std::string& file) {
  return kSourceHost + "/viewvc/ledgerkeep/src/data/" + file;
}

void BM_BuildItems(benchmark::State& state) {
  std::string descs = "1\n";
  std::string fullness = "1\n", inebriety = "1\n", spleen = "1\n";
  descs += "1\t100000001\tblueprints.gif\tOrcish Frat House blueprints\tnone\t0\n";
  descs += "2\t100000002\thelm.gif\tBoris's Helm\tequip\t0\n";
  // The size is checked before each row, so the text ends at most one row past 2 MB.
  for (int i = 3; descs.size() < 2 * 1024 * 1024; ++i) {
    std::string name = "Item Number " + std::to_string(i);
    descs += std::to_string(i) + "\t" + std::to_string(100000000 + i) + "\titem" +
             std::to_string(i) + ".gif\t" + name + "\tusable\t0\n";
    // The amount files spell names in three ways: 20 gives "item number 20" with 6, 21 gives "ITEM
    // NUMBER 21" with 1, and 22 gives "Item Number 22" with 2.
    if (i % 10 == 0) fullness += "item number " + std::to_string(i) + "\t" + std::to_string(i % 7) + "\t1\n";
    if (i % 10 == 1) inebriety += "ITEM NUMBER " + std::to_string(i) + "\t" + std::to_string(i % 5) + "\t1\n";
    if (i % 20 == 2) spleen += name + "\t" + std::to_string(i % 4) + "\t1\n";
  }
  BenchSources sources({{dataUrl("itemdescs.txt"), descs},
                        {dataUrl("fullness.txt"), fullness},
                        {dataUrl("inebriety.txt"), inebriety},
                        {dataUrl("spleenhit.txt"), spleen}});
  for (auto _ : state) {
    buildItemsFile(loadItemDescriptions());
  }
  // Just the description text counts as bytes; the amount files are left out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(descs.size()));
}
BENCHMARK(BM_BuildItems)->Unit(benchmark::kMillisecond);

void BM_BuildMonsterList(benchmark::State& state) {
  std::string xml = "<?xml version=\"1.0\"?>\n<faxbot>\n";
  // The 5,000 monsters share 40 categories, 125 in each.
  for (int i = 0; i < 5000; ++i) {
    std::string n = std::to_string(i);
    xml += "<monsterdata>\n<name>Monster " + n + " description</name>\n<actual_name>Monster " + n +
           "</actual_name>\n<command>monster" + n + "</command>\n<category>Category " +
           std::to_string(i % 40) + "</category>\n</monsterdata>\n";
  }
  xml += "</faxbot>\n";
  BenchSources sources(std::map<std::string, std::string>{{kMonsterHost + "/faxbot/faxbot.xml", xml}});
  for (auto _ : state) {
    buildMonsterListFile();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(xml.size()));
}
BENCHMARK(BM_BuildMonsterList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
