/*
 * Reads and rewrites whole maps as printed text, with one mutex per path that both writing
 * functions hold until the file is replaced. Plain reads take no lock. The mutexes live in this
 * process's memory, so they order its threads but not separate processes.
 */
#include "state/map_file.h"

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/console.h"
#include "core/platform.h"
#include "core/printed_form.h"
#include "core/printed_reader.h"
#include "core/settings.h"

namespace brassvane::state {

namespace {

// One lock per file path; entries are never removed (a few files per run).
std::mutex& fileLock(const std::string& path) {
  // Held just for the lookup. The returned reference outlives it because each mutex sits behind a
  // unique_ptr.
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;  // Guarded by registry_mu.
  std::lock_guard lock(registry_mu);
  auto& entry = locks[path];
  if (!entry) entry = std::make_unique<std::mutex>();
  return *entry;
}

StateMap readMap(const std::string& file_name, const std::string& path) {
  std::optional<std::string> text = readFileIfExists(path);
  if (!text) {
    consoleLine("State file " + file_name + " does not already exist.");
    return {};
  }
  auto map = readValueMaybe<StateMap>(*text);
  // Raising here also keeps updateMapFile from overwriting a file it could not read.
  if (!map) throw std::runtime_error("State file " + file_name + " does not hold a printed map");
  return *map;
}

void writeMap(const std::string& path, const StateMap& map) {
  writeFileViaTemp(path, directoryForKind("state"), printedForm(map));
}

}  // namespace

StateMap readMapFromFile(const std::string& file_name) {
  return readMap(file_name, filePathForKind("state", file_name));
}

void writeMapToFile(const std::string& file_name, const StateMap& map) {
  std::string path = filePathForKind("state", file_name);
  std::lock_guard lock(fileLock(path));
  writeMap(path, map);
}

StateMap updateMapFile(const std::string& file_name, const std::function<void(StateMap&)>& change) {
  std::string path = filePathForKind("state", file_name);
  std::lock_guard lock(fileLock(path));
  StateMap map = readMap(file_name, path);
  // Runs with the file's lock held, so it must not call writeMapToFile or updateMapFile for the
  // same file. If it throws, nothing is written.
  change(map);
  writeMap(path, map);
  return map;
}

}  // namespace brassvane::state
