/*
 * Refreshes the cached data files once they are stale. updateDataFilesAt lets one call in at a
 * time and hands over to runUpdate, which checks two stamp files against clientIdentification and
 * the clock, then returns early or goes on through downloadDataFiles to buildDataFiles. Exceptions
 * from these steps come back to updateDataFilesAt, which prints them and marks the last update as
 * failed.
 */
#include "gamedata/data_update.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <optional>

#include "core/errors.h"
#include "core/settings.h"
#include "gamedata/cache_files.h"
#include "gamedata/choice_spoilers.h"
#include "core/console.h"
#include "gamedata/monster_list.h"
#include "gamedata/pulverize_groups.h"
#include "gamedata/recipes.h"

namespace brassvane::gamedata {

namespace {

using std::chrono::system_clock;

constexpr auto kFreshFor = std::chrono::seconds(86400);
constexpr auto kRetryAfter = std::chrono::seconds(7200);

// Start-up and every page request start an update; this keeps a second one
// from downloading the same files while the first is still at it.
std::atomic<bool> update_running{false};

void runUpdate(system_clock::time_point now) {
  std::filesystem::create_directories(kCacheDirectory);

  std::optional<system_clock::duration> age;
  if (auto last = readStampFile(kLastUpdateFile)) {
    age = now - last->second;
    // A stamp of another clientIdentification does not count, whatever its age. At exactly 86400
    // seconds the files are no longer fresh.
    bool fresh = last->first == clientIdentification && *age < kFreshFor;
    if (fresh) return;
  }

  if (auto attempt = readStampFile(kLastAttemptFile)) {
    bool recent = attempt->first == clientIdentification && now - attempt->second < kRetryAfter;
    if (recent) return;
  }

  consoleLine(age ? "Updating data files... [" + ageText(*age) + " old]"
                  : "Downloading data files...");
  const Stamp stamp{clientIdentification, now};
  // Written before the download, so that a failed download also makes the next try wait 7200
  // seconds. The last-update stamp follows only after the build has returned, and both carry the
  // start time.
  writeStampFile(kLastAttemptFile, stamp);
  downloadDataFiles();
  writeStampFile(kLastUpdateFile, stamp);
  consoleLine("Data files updated.");
}

void reportFailure(const std::exception_ptr& failure) {
  consoleLine("Failed to update data files: " + shownFailure(failure));
}

}  // namespace

void updateDataFiles() noexcept { updateDataFilesAt(system_clock::now()); }

void updateDataFilesAt(system_clock::time_point now) noexcept {
  if (update_running.exchange(true)) return;
  // Clears the flag on every way out. It is declared after the exchange, so a call that was turned
  // away does not clear the flag of the one still running.
  struct Release {
    ~Release() { update_running.store(false); }
  } release;
  try {
    runUpdate(now);
  } catch (...) {
    reportFailure(std::current_exception());
    try {
      writeFileDirectly(kLastUpdateFile, "failed");
    } catch (...) {
      reportFailure(std::current_exception());
    }
  }
}

void downloadDataFiles() { buildDataFiles(loadItemDescriptions()); }

void buildDataFiles(const std::vector<ItemDescription>& descriptions) {
  // A failed item check does not end the build: buildItemsFile prints its report and returns.
  buildItemsFile(descriptions);
  buildRecipesFile();
  buildSemiraresFile();
  buildChoiceSpoilersFile();
  buildPulverizeGroupsFile();
  buildMonsterListFile();
}

std::string ageText(system_clock::duration age) {
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(age).count();
  std::string sign = nanos < 0 ? "-" : "";
  // Negating as unsigned also works for the smallest value, whose magnitude does not fit the
  // signed type.
  unsigned long long magnitude =
      nanos < 0 ? 0ULL - static_cast<unsigned long long>(nanos) : static_cast<unsigned long long>(nanos);
  std::string out = sign + std::to_string(magnitude / 1000000000ULL);
  if (unsigned long long fraction = magnitude % 1000000000ULL) {
    std::string digits = std::to_string(fraction);
    // The padding keeps the place value: 1.05 s leaves 50000000, which becomes "050000000", is
    // trimmed to "05" and gives "1.05s".
    digits.insert(0, 9 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

}  // namespace brassvane::gamedata
