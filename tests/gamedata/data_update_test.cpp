// The data-file update: the decision from the stamps, the build order with its
// failure rules, the mirror fallback, and the cache files read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/platform.h"
#include "core/printed_form.h"
#include "core/settings.h"
#include "gamedata/cache_files.h"
#include "gamedata/data_sources.h"
#include "gamedata/data_update.h"
#include "core/printed_form.h"
#include "gamedata/version_texts.h"
#include "gamedata/fake_sources.h"
#include "support/temp_dir.h"
#include "support/working_directory.h"

namespace brassvane::gamedata {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::FakeSources;
using testing::kLatest;
using testing::kMainSource;
using testing::kMirror;
using testing::kMonsters;
using testing::kScripts;
using testing::kSource;
using testing::SourceSettings;
using brassvane::testing::CapturedStdout;
using brassvane::testing::ScopedEnv;
using brassvane::testing::ScopedWorkingDirectory;
using brassvane::testing::TempDir;

// A fixed clock for every update. Its microseconds cancel out in ages, so a stamp of kNow - 86400s
// prints as "86400s old".
const system_clock::time_point kNow =
    std::chrono::sys_days{std::chrono::year{2026} / 12 / 19} + 15h + 55min + 18s + 123456us;

// Builds a stamp file's whole content: the identification and the time in their printed form.
std::string stampText(const std::string& id, system_clock::time_point t) {
  return printedForm(Stamp{id, t});
}
// Differs from clientIdentification, so stamps carrying it do not hold back an update, however
// recent they are.
const std::string kOldId = "brassvane/2.9";

// Every source file, its primary address, and the cache file it is written to
// with that file's build step.
struct SourceFile {
  std::string name;
  std::string url;
  std::string mirror;
  // Place in the build order. No source has step 5: that is where the items file is written from
  // the four sources before it.
  int step;
};
const std::vector<SourceFile> kSourceFiles = {
    {"itemdescs.txt", kSource + "itemdescs.txt", kMirror + "itemdescs.txt", 1},
    {"fullness.txt", kSource + "fullness.txt", kMirror + "fullness.txt", 2},
    {"inebriety.txt", kSource + "inebriety.txt", kMirror + "inebriety.txt", 3},
    {"spleenhit.txt", kSource + "spleenhit.txt", kMirror + "spleenhit.txt", 4},
    {"concoctions.txt", kSource + "concoctions.txt", kMirror + "concoctions.txt", 6},
    {"Ledgerkeep.java", kMainSource, kMirror + "Ledgerkeep.java", 7},
    {"68727.user.js", kScripts + "68727.user.js", kMirror + "68727.user.js", 8},
    {"67792.user.js", kScripts + "67792.user.js", kMirror + "67792.user.js", 9},
    {"faxbot.xml", kMonsters, kMirror + "faxbot.xml", 10},
};
// Each cache file with the step that writes it. A failure at step n leaves the files of step n and
// later untouched, which the tests below work out from these numbers.
const std::vector<std::pair<std::string, int>> kCacheFiles = {
    {kItemsFile, 5},          {kRecipesFile, 6},         {kSemiraresFile, 7},
    {kChoiceSpoilersFile, 8}, {kPulverizeGroupsFile, 9}, {kMonsterListFile, 10},
};

// Small bodies that pass every check. The fullness, inebriety and spleen lists spell names in
// another case than the item list, and "CAF\xC9 WINE" must still find "Caf\xE9 Wine", so matching
// also folds accented single-byte letters.
std::map<std::string, std::string> goodBodies() {
  return {
      {"itemdescs.txt",
       "1\n# a comment\n1\tdesc\tx\tOrcish Frat House blueprints\n2\tdesc\tx\tBoris's Helm\n"
       "3\tdesc\tx\tHot Wings\n4\tdesc\tx\tCaf\xE9 Wine\n"},
      {"fullness.txt", "1\nhot wings\t3\n"},
      {"inebriety.txt", "1\nCAF\xC9 WINE\t2\n"},
      {"spleenhit.txt", "1\nHOT WINGS\t1\n"},
      {"concoctions.txt", "1\nHot Wings\tMIX\tlime\trum\nspirit\tBSTILL\tlime\n"},
      {"Ledgerkeep.java", "  { \"All The Rave\", SEMIRARE },\n  { \"Lucky Day\", SEMIRARE },\n"},
      {"68727.user.js", "var advOptions = {\n 12:[\"Choice\", \"a \\\"b\\\"\", \"c\"],\n};\n"},
      {"67792.user.js",
       "var groupNames = [\"A\", \"Worthless\"];\nvar worthless = {99:1\n});\n"
       "var groupList = {10:[0]\n});\n"},
      {"faxbot.xml",
       "<monsterdata>\n<actual_name>Blooper</actual_name><command>blooper</command>\n"
       "<category>Misc</category><name>A blooper</name>\n</monsterdata>\n"},
  };
}

std::optional<std::string> fileText(const std::string& path) { return readFileIfExists(path); }

void putFile(const std::string& path, const std::string& text) {
  auto parent = std::filesystem::path(path).parent_path();
  // A bare name such as "cache" has an empty parent, for which there is no directory to create.
  if (!parent.empty()) std::filesystem::create_directories(parent);
  // The stream is a temporary, so the file is closed, with its text written out, at the end of
  // this statement.
  std::ofstream(path, std::ios::binary) << text;
}

// A temporary working directory with the remote settings and fake sources that
// serve every good body at its primary address.
class UpdateTest : public ::testing::Test {
 protected:
  // dir_ is declared before cwd_, so it exists when its path is used here and outlives cwd_. The
  // mirror addresses are not served, so a fallback fails unless a test sets one up.
  UpdateTest() : cwd_(dir_.path()) {
    for (const auto& f : kSourceFiles) sources_.serve(f.url, goodBodies()[f.name]);
  }

  const SourceFile& source(const std::string& name) {
    for (const auto& f : kSourceFiles) {
      if (f.name == name) return f;
    }
    // A misspelt name in a test table stops the test here instead of picking a wrong source.
    throw std::logic_error(name);
  }
  void putOldCacheFiles() {
    // Each file gets a text of its own, so a test can tell an untouched file from a rewritten one.
    for (const auto& [path, step] : kCacheFiles) putFile(path, "old " + path);
  }
  bool mirrorRequested() {
    for (const auto& url : sources_.requested()) {
      // A prefix test: rfind may match only at position 0.
      if (url.rfind(kMirror, 0) == 0) return true;
    }
    return false;
  }

  TempDir dir_;
  ScopedWorkingDirectory cwd_;
  SourceSettings settings_;
  FakeSources sources_;
};

TEST_F(UpdateTest, DecisionFromTheStamps) {
  // 100 ms short of a full day, so just inside the limit.
  const std::string fresh = stampText(clientIdentification, kNow - 86399900ms);
  // An update is due from an age of exactly 86400 s, and a recorded attempt blocks it until 7200 s
  // have passed: 7199 s still blocks. One line feed after a stamp is accepted, but a space or a
  // second line feed makes it unreadable. An unreadable stamp counts as none, so the console says
  // "Downloading" without an age. The word "failed" asks for an update too, yet a recent attempt
  // still holds it back.
  struct Case {
    const char* name;
    std::optional<std::string> last_update;
    std::optional<std::string> last_attempt;
    std::vector<std::string> console;  // empty: no update
  } cases[] = {
      {"no stamps", std::nullopt, std::nullopt, {"Downloading data files...", "Data files updated."}},
      {"fresh", fresh, std::nullopt, {}},
      {"fresh with one line feed", fresh + "\n", std::nullopt, {}},
      {"fresh with a space after it", fresh + " ", std::nullopt, {"Downloading data files...", "Data files updated."}},
      {"fresh with two line feeds", fresh + "\n\n", std::nullopt, {"Downloading data files...", "Data files updated."}},
      {"from the future", stampText(clientIdentification, kNow + 3600s), std::nullopt, {}},
      {"exactly a day old", stampText(clientIdentification, kNow - 86400s), std::nullopt,
       {"Updating data files... [86400s old]", "Data files updated."}},
      {"stale, attempt exactly two hours old", stampText(clientIdentification, kNow - 90061500ms),
       stampText(clientIdentification, kNow - 7200s),
       {"Updating data files... [90061.5s old]", "Data files updated."}},
      {"stale, attempt too recent", stampText(clientIdentification, kNow - 90000s),
       stampText(clientIdentification, kNow - 7199s), {}},
      {"failed, attempt too recent", "failed", stampText(clientIdentification, kNow - 10s), {}},
      {"failed, no attempt", "failed", std::nullopt, {"Downloading data files...", "Data files updated."}},
      {"failed, attempt unreadable", "failed", "hello", {"Downloading data files...", "Data files updated."}},
      {"another program version", stampText(kOldId, kNow - 10123456us), stampText(kOldId, kNow - 10s),
       {"Updating data files... [10.123456s old]", "Data files updated."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stamps written by one case would decide the next one, so each case starts without a cache.
    std::filesystem::remove_all("cache");
    if (c.last_update) putFile(kLastUpdateFile, *c.last_update);
    if (c.last_attempt) putFile(kLastAttemptFile, *c.last_attempt);
    sources_.clearRequests();
    // The attempt stamp must be on disk before the first download starts.
    std::optional<std::string> attempt_at_first_fetch;
    bool fetched = false;
    // The hook refers to locals of this turn of the loop; the next turn installs a new one before
    // it runs an update.
    sources_.onFetch([&](const std::string&) {
      if (!fetched) attempt_at_first_fetch = fileText(kLastAttemptFile);
      fetched = true;
    });
    CapturedStdout out;
    updateDataFilesAt(kNow);
    EXPECT_EQ(out.lines(), c.console);
    // Without an update the stamp files must stay as they were, and missing ones must stay
    // missing.
    if (c.console.empty()) {
      EXPECT_TRUE(sources_.requested().empty());
      EXPECT_EQ(fileText(kLastUpdateFile), c.last_update);
      EXPECT_EQ(fileText(kLastAttemptFile), c.last_attempt);
    } else {
      // Both stamps carry the time passed in, so after a success they are equal.
      const std::string stamp = stampText(clientIdentification, kNow);
      EXPECT_EQ(attempt_at_first_fetch, stamp);
      EXPECT_EQ(fileText(kLastUpdateFile), stamp);
      EXPECT_EQ(fileText(kLastAttemptFile), stamp);
    }
  }
}

TEST_F(UpdateTest, CacheFilesReadBackToWhatWasBuilt) {
  CapturedStdout out;
  updateDataFilesAt(kNow);
  ASSERT_EQ(out.lines(), (std::vector<std::string>{"Downloading data files...", "Data files updated."}));
  for (const auto& agent : sources_.userAgents()) EXPECT_EQ(agent, clientIdentification);
  EXPECT_FALSE(mirrorRequested());

  using Records = std::vector<std::vector<std::pair<std::string, std::string>>>;
  // A property is present only when a source names the item: Boris's Helm has none, while Hot
  // Wings gets one from each of two lists.
  Records items = {
      {{"name", "Orcish Frat House blueprints"}, {"id", "1"}},
      {{"name", "Boris's Helm"}, {"id", "2"}},
      {{"name", "Hot Wings"}, {"id", "3"}, {"fullness", "3"}, {"spleen", "1"}},
      {{"name", "Caf\xE9 Wine"}, {"id", "4"}, {"drunkenness", "2"}},
  };
  EXPECT_EQ(readValueMaybe<Records>(*fileText(kItemsFile)), items);
  // Ingredient values are printed forms held inside strings, hence the inner quotes. MIX becomes
  // "cocktailcrafting" with counted ingredients, and BSTILL becomes "still" with a single one.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> recipes = {
      {"Hot Wings", {{"type", "cocktailcrafting"}, {"ingredients", "[(1,\"lime\"),(2,\"rum\")]"}}},
      {"spirit", {{"type", "still"}, {"ingredient", "\"lime\""}}},
  };
  EXPECT_EQ((readValueMaybe<decltype(recipes)>(*fileText(kRecipesFile))), recipes);
  EXPECT_EQ(readValueMaybe<std::vector<std::string>>(*fileText(kSemiraresFile)),
            (std::vector<std::string>{"All The Rave", "Lucky Day"}));
  // The first string of the source's list, "Choice", is left out; the remaining ones form the
  // spoilers.
  Records spoilers = {{{"choice number", "12"}, {"spoilers", "[\"a \\\"b\\\"\",\"c\"]"}}};
  EXPECT_EQ(readValueMaybe<Records>(*fileText(kChoiceSpoilersFile)), spoilers);
  // The source maps an item to an index into groupNames: 10 has index 0 and so lands in "A". Item
  // 99 comes from the separate worthless table and joins the group of that name.
  std::vector<std::pair<std::string, std::vector<long long>>> groups = {{"A", {10}}, {"Worthless", {99}}};
  EXPECT_EQ((readValueMaybe<decltype(groups)>(*fileText(kPulverizeGroupsFile))), groups);
  // The source's <actual_name> becomes "name", and its <name> becomes "description".
  Records monsters = {
      {{"name", "Blooper"}, {"command", "blooper"}, {"category", "Misc"}, {"description", "A blooper"}}};
  EXPECT_EQ(readValueMaybe<Records>(*fileText(kMonsterListFile)), monsters);
  // Every byte above 0x7F is a decimal escape; no temporary file stays behind.
  EXPECT_NE(fileText(kItemsFile)->find("Caf\\233 Wine"), std::string::npos);
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

TEST_F(UpdateTest, AFailingStepLeavesItsFileAndLaterOnesOld) {
  for (const SourceFile& failing : kSourceFiles) {
    SCOPED_TRACE(failing.name);
    std::filesystem::remove_all("cache");
    putOldCacheFiles();
    // Serves everything again, because the previous turn dropped one address.
    for (const auto& f : kSourceFiles) sources_.serve(f.url, goodBodies()[f.name]);
    // The mirror is not served either, so this one drop makes both addresses fail.
    sources_.drop(failing.url);
    CapturedStdout out;
    updateDataFilesAt(kNow);
    // The source's failure is reported when the fallback starts; the mirror's failure is the one
    // that ends the update.
    std::vector<std::string> console = {
        "Downloading data files...",
        "load_data_file exception: connection refused: " + failing.url,
        "Failed to update data files: connection refused: " + failing.mirror,
    };
    EXPECT_EQ(out.lines(), console);
    for (const auto& [path, step] : kCacheFiles) {
      SCOPED_TRACE(path);
      // The comparison is strict because a file whose own source fails is not written. When
      // concoctions.txt fails at step 6, the items file of step 5 is new and the recipes stay old;
      // when fullness.txt fails at step 2, all six stay old.
      if (step < failing.step) {
        EXPECT_NE(fileText(path), "old " + path);
      } else {
        EXPECT_EQ(fileText(path), "old " + path);
      }
    }
    // The word "failed" replaces the stamp, while the attempt keeps its time, so the next try has
    // to wait two hours.
    EXPECT_EQ(fileText(kLastUpdateFile), "failed");
    EXPECT_EQ(fileText(kLastAttemptFile), stampText(clientIdentification, kNow));
  }
}

TEST_F(UpdateTest, SourceThenMirror) {
  // The source fails and the mirror answers: one line, the mirror's text is used.
  sources_.drop(source("concoctions.txt").url);
  sources_.serve(source("concoctions.txt").mirror, "header\nfrom mirror\tMSTILL\trum\n");
  {
    CapturedStdout out;
    updateDataFilesAt(kNow);
    EXPECT_EQ(out.lines(), (std::vector<std::string>{
                               "Downloading data files...",
                               "load_data_file exception: connection refused: " + kSource + "concoctions.txt",
                               "Data files updated."}));
  }
  // Compares the whole file text, so the spacing and the lack of a final line feed count as well.
  EXPECT_EQ(fileText(kRecipesFile), R"([("from mirror",[("type","still"),("ingredient","\"rum\"")])])");

  // load_data_file on its own: the first address that answers wins.
  struct Case {
    bool first_serves, second_serves;
    std::optional<std::string> body;  // nothing: fails with the second failure
    std::vector<std::string> console;
  } cases[] = {
      {true, true, "first", {}},
      {true, false, "first", {}},
      {false, true, "second", {"load_data_file exception: connection refused: http://source.test/f1"}},
      {false, false, std::nullopt, {"load_data_file exception: connection refused: http://source.test/f1"}},
  };
  RemoteAddress first{kDataSourceUrlVar, "/f1", "", ""};
  RemoteAddress second{kDataMirrorUrlVar, "/f2", "", ""};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first_serves << c.second_serves);
    // Both are dropped first, so an address served for an earlier case cannot answer in this one.
    sources_.drop("http://source.test/f1");
    sources_.drop("http://mirror.test/f2");
    if (c.first_serves) sources_.serve("http://source.test/f1", "first");
    if (c.second_serves) sources_.serve("http://mirror.test/f2", "second");
    CapturedStdout out;
    if (c.body) {
      EXPECT_EQ(load_data_file(first, second), *c.body);
    } else {
      try {
        load_data_file(first, second);
        ADD_FAILURE() << "no failure";
      } catch (const std::exception& e) {
        // When both fail, the caller gets the second failure; the first appears only on the
        // console.
        EXPECT_STREQ(e.what(), "connection refused: http://mirror.test/f2");
      }
    }
    EXPECT_EQ(out.lines(), c.console);
  }
}

TEST_F(UpdateTest, UnsetAddressSettingsTakeTheFailurePath) {
  // An unset source address counts as a failed download, so the mirror is tried next.
  ScopedEnv no_source(kDataSourceUrlVar, nullptr);
  {
    CapturedStdout out;
    updateDataFilesAt(kNow);
    ASSERT_GE(out.lines().size(), 2u);
    EXPECT_EQ(out.lines()[1],
              "load_data_file exception: user error (the remote address setting "
              "BRASSVANE_DATA_SOURCE_URL is not set)");
    EXPECT_EQ(out.lines().back(),
              "Failed to update data files: connection refused: " + kMirror + "itemdescs.txt");
  }
  // The first run left an attempt stamp with the same time, which would hold back the second run.
  std::filesystem::remove_all("cache");
  // An empty value is reported as not set, just like a missing one. The source is still unset
  // here, so the mirror's message comes last.
  ScopedEnv no_mirror(kDataMirrorUrlVar, "");
  CapturedStdout out;
  updateDataFilesAt(kNow);
  EXPECT_EQ(out.lines().back(),
            "Failed to update data files: user error (the remote address setting "
            "BRASSVANE_DATA_MIRROR_URL is not set)");
  EXPECT_EQ(fileText(kLastUpdateFile), "failed");
}

// A body that arrived counts as a successful download even if it is empty or malformed, so the
// update fails without asking the mirror. One row uses item number 4294967296, which is 2 to the
// power 32 and one more than 32 bits can hold.
TEST_F(UpdateTest, BodiesThatDoNotParseNeverTryTheMirror) {
  struct Case {
    std::string file;
    std::string body;
    std::string failure;  // start of the failure text
    int step;
  } cases[] = {
      {"itemdescs.txt", "", "user error (the data file itemdescs.txt arrived empty)", 1},
      {"spleenhit.txt", "", "user error (the data file spleenhit.txt arrived empty)", 4},
      {"67792.user.js", "var groupNames = [\"A\"];\nvar groupList = {14:[,1]\n});\n",
       "InternalError \"Error parsing pulverize data\"", 9},
      {"67792.user.js", "var groupNames = [\"A\"];\nvar groupList = {4294967296:[0]\n});\n",
       "InternalError \"Error parsing pulverize data: item number 4294967296", 9},
      {"67792.user.js", "no names\n", "InternalError \"Error parsing pulverize data: expected one", 9},
      {"faxbot.xml", "<monsterdata>\n<name>only a name</name>\n</monsterdata>\n",
       "InternalError \"Error parsing faxbot monster list: monster block 1 has 0 <actual_name>", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    std::filesystem::remove_all("cache");
    putOldCacheFiles();
    for (const auto& f : kSourceFiles) sources_.serve(f.url, goodBodies()[f.name]);
    // Has to follow the loop above, which would put the good body back.
    sources_.serve(source(c.file).url, c.body);
    // Requests from earlier cases would otherwise count in mirrorRequested.
    sources_.clearRequests();
    CapturedStdout out;
    updateDataFilesAt(kNow);
    auto lines = out.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Downloading data files...");
    const std::string prefix = "Failed to update data files: " + c.failure;
    EXPECT_EQ(lines[1].substr(0, prefix.size()), prefix);
    EXPECT_FALSE(mirrorRequested());
    for (const auto& [path, step] : kCacheFiles) {
      SCOPED_TRACE(path);
      // Compares two truth values: a file is old exactly when its step is the failing one or a
      // later one. For step 9 these are the pulverize groups and the monster list.
      EXPECT_EQ(fileText(path) == "old " + path, step >= c.step);
    }
    EXPECT_EQ(fileText(kLastUpdateFile), "failed");
  }
}

// Here the body parses but its content fails a check. Unlike a failed step, this leaves only that
// one cache file old: later files are still built and the update counts as a success.
TEST_F(UpdateTest, FailedChecksAreReportedAndTheBuildGoesOn) {
  struct Case {
    std::string file;
    std::string body;
    std::vector<std::string> report;
    std::string kept;  // the cache file left untouched
  } cases[] = {
      {"itemdescs.txt", "1\n1\tdesc\tx\tOrcish Frat House blueprints\n",
       {"  ---   ", "Error parsing item names!", "  ---   ", "  1 items, data:",
        "      [[(\"name\",\"Orcish Frat House blueprints\"),(\"id\",\"1\")]]", "  ---   ",
        "Error parsing item names!", "  ---   "},
       kItemsFile},
      {"Ledgerkeep.java", "  { \"Lucky Day\", SEMIRARE },\n", {"Error parsing semirares!"}, kSemiraresFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::filesystem::remove_all("cache");
    putOldCacheFiles();
    for (const auto& f : kSourceFiles) sources_.serve(f.url, goodBodies()[f.name]);
    sources_.serve(source(c.file).url, c.body);
    CapturedStdout out;
    updateDataFilesAt(kNow);
    std::vector<std::string> console = {"Downloading data files..."};
    // The report lands between the opening and the closing line, since the build goes on after it.
    console.insert(console.end(), c.report.begin(), c.report.end());
    console.push_back("Data files updated.");
    EXPECT_EQ(out.lines(), console);
    for (const auto& [path, step] : kCacheFiles) {
      SCOPED_TRACE(path);
      // Old exactly for the kept file, so every other file must have been rewritten.
      EXPECT_EQ(fileText(path) == "old " + path, path == c.kept);
    }
    EXPECT_EQ(fileText(kLastUpdateFile), stampText(clientIdentification, kNow));
  }
}

TEST_F(UpdateTest, FileFailuresAreReportedAndTheUpdateReturns) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> console_prefixes;
    std::optional<std::string> last_update;
  } cases[] = {
      {"missing cache directory is created", [] {},
       {"Downloading data files...", "Data files updated."}, stampText(clientIdentification, kNow)},
      {"attempt stamp is a directory",
       [] { std::filesystem::create_directories(kLastAttemptFile); },
       {"Failed to update data files: read: cache/data/last_attempt: "}, "failed"},
      {"update stamp is a directory",
       [] { std::filesystem::create_directories(kLastUpdateFile); },
       {"Failed to update data files: read: cache/data/last_update: ",
        "Failed to update data files: openFile: cache/data/last_update: "},
       std::nullopt},
      {"cache directory cannot be made",
       [] { putFile("cache", "a file"); },
       {"Failed to update data files: ", "Failed to update data files: openFile: cache/data/last_update: "},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all("cache");
    c.arrange();
    CapturedStdout out;
    updateDataFilesAt(kNow);
    auto lines = out.lines();
    ASSERT_EQ(lines.size(), c.console_prefixes.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].substr(0, c.console_prefixes[i].size()), c.console_prefixes[i]);
    }
    if (c.last_update) {
      EXPECT_EQ(fileText(kLastUpdateFile), *c.last_update);
    }
  }
}

TEST_F(UpdateTest, OnlyOneUpdateRunsAtATime) {
  // entered tells the test that the first run is inside a fetch; release lets that run go on.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_fetch{true};
  sources_.onFetch([&](const std::string&) {
    // exchange returns true only once, so just the first fetch blocks. A second set_value on the
    // same promise would throw.
    if (first_fetch.exchange(false)) {
      entered.set_value();
      released.wait();
    }
  });
  CapturedStdout out;
  std::jthread first([] { updateDataFilesAt(kNow); });
  // Without this wait the second call could start before the first run and become the one that
  // updates.
  entered.get_future().wait();
  // Two hours later the stamps would allow another attempt; the running one stops it.
  updateDataFilesAt(kNow + 7300s);
  // The first run is still held in the hook and its request is not recorded yet, so a count above
  // zero would mean that the second call fetched something.
  EXPECT_EQ(sources_.requested().size(), 0u);
  release.set_value();
  first.join();
  // Only one pair of lines: the refused call printed nothing.
  EXPECT_EQ(out.lines(), (std::vector<std::string>{"Downloading data files...", "Data files updated."}));
  // Once it has finished, the next run starts as usual.
  std::filesystem::remove(kLastUpdateFile);
  CapturedStdout again;
  // The removed stamp makes an update due, and the attempt left by the first run is 7300 s old,
  // past the limit of 7200 s.
  updateDataFilesAt(kNow + 7300s);
  EXPECT_EQ(again.lines(), (std::vector<std::string>{"Downloading data files...", "Data files updated."}));
}

TEST_F(UpdateTest, LatestVersionText) {
  sources_.serve(kLatest, "3.1-release\n");
  EXPECT_EQ(latestVersionText(), "3.1-release");
  EXPECT_EQ(sources_.requested().back(), kLatest);
  sources_.serve(kLatest, "<html>oops</html>");
  // A body that does not look like a version gives "?", while a failed download below throws, so
  // callers can tell the two apart.
  EXPECT_EQ(latestVersionText(), "?");
  sources_.drop(kLatest);
  EXPECT_THROW(latestVersionText(), std::runtime_error);
  ScopedEnv unset(kLatestVersionUrlVar, nullptr);
  try {
    latestVersionText();
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    // The message has to name the variable, so that a user can see which setting is missing.
    EXPECT_NE(std::string(e.what()).find("BRASSVANE_LATEST_VERSION_URL"), std::string::npos);
  }
}

}  // namespace
}  // namespace brassvane::gamedata
