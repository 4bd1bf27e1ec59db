#include "core/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "core/errors.h"
#include "core/file_handle.h"
#include "core/io_error.h"
#include "core/printed_form.h"
#include "core/printed_reader.h"
#include "core/uri.h"

extern char** environ;

namespace brassvane {

namespace {

constexpr const char* kServerSetting = "BRASSVANE_SERVER";
constexpr const char* kProxySetting = "BRASSVANE_USE_PROXY_SERVER";
constexpr const char* kDirectorySetting = "BRASSVANE_DIRECTORY";

// Decimal digits only: no sign, no space, nothing after. Long enough texts to
// overflow are refused before they are converted.
std::optional<long long> decimalNumber(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// An absent or empty port is the scheme's own.
bool portAllowed(const std::optional<std::string>& port) {
  if (!port || port->empty()) return true;
  std::optional<long long> n = decimalNumber(*port);
  return n && *n >= 1 && *n <= 65535;
}

void checkServerAddress() {
  std::optional<std::string> text = getEnvironmentValue(kServerSetting);
  if (!text) return;
  std::optional<Uri> uri = parseUri(*text);
  const bool fits = uri && (schemeIs(*uri, "http") || schemeIs(*uri, "https")) && uri->host &&
                    !uri->host->empty() && portAllowed(uri->port);
  if (!fits) {
    // A password in the address shows as "...".
    throw UserError(std::string(kServerSetting) +
                    " must be an absolute http: or https: address with a host (and a port, "
                    "if any, from 1 to 65535), such as \"http://www.qelmarch.com/\", not " +
                    printedText(uri ? uri->printed() : *text));
  }
}

void checkProxyAddress() {
  std::optional<std::string> text = getEnvironmentValue(kProxySetting);
  if (!text) return;
  // Read as the connections read it: only the host and port of the authority
  // of a "proxy:" address count (user info and anything after it are passed
  // over), and "host:" with no port names port 80, as "host" does. An address
  // with a scheme of its own would be read as a host named after that scheme.
  const std::string prefix = "proxy://";
  std::optional<Uri> uri = parseUri(prefix + *text + "/");
  const bool fits = uri && uri->host && !uri->host->empty() && portAllowed(uri->port) &&
                    text->find("://") == std::string::npos;
  if (!fits) {
    // A password in it shows as "...", as in a printed address.
    std::string shown = *text;
    if (uri && uri->userInfo) {
      const std::string printed = uri->printed();
      shown = printed.substr(prefix.size(), printed.size() - prefix.size() - 1);
    }
    throw UserError(std::string(kProxySetting) +
                    " must be a host or host:port with a port from 1 to 65535, not " +
                    printedText(shown));
  }
}

// The key goes only to a pipe that the program was started with: a descriptor
// that is not open (or that the program opens later for something else) or a
// file would take it silently, and the test waiting on its pipe would not know.
void checkShutdownKeyPipe() {
  std::optional<long long> fd = numberSetting(kTestShutdownKeyFdSetting);
  if (!fd) return;
  struct stat st {};
  const bool open = ::fstat(static_cast<int>(*fd), &st) == 0;
  if (open && S_ISFIFO(st.st_mode)) return;
  throw UserError(std::string(kTestShutdownKeyFdSetting.name) +
                  " must be the descriptor of an inherited pipe, but " + std::to_string(*fd) +
                  (open ? " is not a pipe" : " is not open"));
}

// Makes the folder and proves that a file can be made in it: that it exists
// does not show that it can be written.
void checkWritableDirectory(const std::string& kind) {
  std::string cause;
  try {
    const std::string probe = directoryForKind(kind) + "brassvane-write-check-" +
                              std::to_string(::getpid()) + ".tmp";
    Fd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      cause = fileError("openFile", probe, errno).what();
    } else {
      fd.reset();
      if (::unlink(probe.c_str()) != 0) cause = fileError("removeFile", probe, errno).what();
    }
  } catch (const std::runtime_error& e) {
    cause = e.what();
  }
  if (!cause.empty()) {
    throw UserError(std::string(kDirectorySetting) +
                    " must be a folder in which the state/ and logs/ folders can be made and "
                    "written; " +
                    cause);
  }
}

}  // namespace

long long numberSettingValue(const NumberSetting& setting, const std::string& text) {
  std::optional<long long> n =
      setting.printedForm ? readValueMaybe<long long>(text) : decimalNumber(text);
  if (!n || *n < setting.min || *n > setting.max) {
    throw UserError(std::string(setting.name) + " must be " + setting.what + " from " +
                    std::to_string(setting.min) + " to " + std::to_string(setting.max) +
                    ", not " + printedText(text));
  }
  return *n;
}

std::optional<long long> numberSetting(const NumberSetting& setting) {
  std::optional<std::string> text = getEnvironmentValue(setting.name);
  if (!text) return std::nullopt;
  return numberSettingValue(setting, *text);
}

void checkSettings() {
  for (const NumberSetting& setting : {kCompressionPauseSetting, kTestHttpsLoginPortSetting}) {
    numberSetting(setting);
  }
  checkShutdownKeyPipe();
  checkServerAddress();
  checkProxyAddress();
  checkWritableDirectory("state");
  checkWritableDirectory("log");
}

std::optional<std::string> getEnvironmentValue(const std::string& name) {
  // The first entry wins when a name occurs twice, as getenv does.
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  // Copied because a later change to the environment may invalidate the pointer from getenv.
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
