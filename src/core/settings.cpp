#include "core/settings.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "core/errors.h"
#include "core/io_error.h"

extern char** environ;

namespace brassvane {

std::optional<std::string> getEnvironmentValue(const std::string& name) {
  // The first entry wins when a name occurs twice, as getenv does.
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string directoryForKind(const std::string& kind) {
  std::string sub;
  if (kind == "detailed log") {
    sub = "logs/detailed/";
  } else if (kind == "log") {
    sub = "logs/";
  } else if (kind == "sqlite3 log") {
    sub = "logs/raw/";
  } else if (kind == "state") {
    sub = "state/";
  } else {
    throw InternalError("Invalid directory path type: " + kind);
  }
  std::string base;
  if (auto dir = getEnvironmentValue("BRASSVANE_DIRECTORY")) {
    base = *dir;
  } else {
    auto home = getEnvironmentValue("HOME");
    if (!home) throw std::runtime_error("getAppUserDataDirectory: HOME is not set");
    base = *home + "/.brassvane";
  }
  if (base.empty() || base.back() != '/') base += '/';
  std::string path = base + sub;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // Another thread may have created it meanwhile; only a missing directory is a failure.
  if (ec && !std::filesystem::is_directory(path)) {
    throw fileError("createDirectory", path, ec.value());
  }
  return path;
}

std::string filePathForKind(const std::string& kind, const std::string& file_name) {
  return directoryForKind(kind) + file_name;
}

}  // namespace brassvane
