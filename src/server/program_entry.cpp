#include "server/program_entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "client/direct_requests.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/platform.h"
#include "core/settings.h"
#include "gamedata/data_update.h"
#include "gamedata/remote_sources.h"
#include "server/page_handlers.h"

namespace brassvane::server {

namespace {

constexpr const char* kDefaultPort = "18481";

// The data-file downloader: the client's one-shot GET.
std::string getUrlTextForData(const std::string& user_agent, const Uri& uri) {
  return client::getUrlText(user_agent, uri);
}

// Set only by the integration tests: the number of an inherited pipe (never a
// file) on which the shutdown secret is written once, so that a test can stop
// the program as a user would. Whoever can set a process's environment can
// read its memory anyway; the secret is never written anywhere else.
void handOverSecretForTests(const RunningServer& running) {
  std::optional<long long> fd_number = numberSetting(kTestShutdownKeyFdSetting);
  if (!fd_number) return;
  const int fd = static_cast<int>(*fd_number);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  std::string line = running.globalStuff->shutdownSecretKey + "\n";
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

bool processPageScriptPresent() {
  std::error_code ec;
  auto status = std::filesystem::status("scripts/process-page.lua", ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

}  // namespace

ServerParts programParts() {
  ServerParts parts;
  parts.requestHandler = handlePageRequest;
  parts.chatHandler = handleChatRequest;
  parts.updateDataFiles = [] { gamedata::updateDataFiles(); };
  parts.launchBrowser = [](int port) { launchBrowser(port); };
  parts.startConnectionManager = startGameConnection;
  parts.makeDatabases = makeDatabaseRegistries;
  parts.checkSettings = checkSettings;
  parts.onListening = handOverSecretForTests;
  return parts;
}

int runMain() {
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  keepPageBuffersMapped();
  if (processPageScriptPresent()) {
    consoleLine("Starting...");
  } else {
    consoleLine("WARNING: Trying to start without required files in the \"scripts\" directory.");
    consoleLine("         Did you unzip the files correctly?");
  }
  std::string port_text = getEnvironmentValue("BRASSVANE_PORT").value_or(kDefaultPort);
  gamedata::setUrlFetcher(getUrlTextForData);
  installInterruptHandlers();
  // An interrupt is the user's way to stop, so only the other failures make the
  // status one that a script or a service manager can tell from a clean stop.
  int status = 0;
  try {
    runproxyserver(programParts(), port_text);
  } catch (const Interrupted&) {
    consoleLine("mainError: " + shownFailure(std::current_exception()));
  } catch (...) {
    consoleLine("mainError: " + shownFailure(std::current_exception()));
    status = 1;
  }
  consoleLine("Done! (main finished)");
  return status;
}

int programMain(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return runIgnoringSigPipe(runMain);
}

}  // namespace brassvane::server
