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
// Set only by the integration tests: the number of an inherited pipe (never a
// file) on which the shutdown secret is written once, so that a test can stop
// the program as a user would. Whoever can set a process's environment can
// read its memory anyway; the secret is never written anywhere else.
constexpr const char* kTestKeyFdVar = "BRASSVANE_TEST_SHUTDOWN_KEY_FD";

// The data-file downloader: the client's one-shot GET.
std::string getUrlTextForData(const std::string& user_agent, const Uri& uri) {
  return client::getUrlText(user_agent, uri);
}

void handOverSecretForTests(const RunningServer& running) {
  std::optional<std::string> fd_text = getEnvironmentValue(kTestKeyFdVar);
  if (!fd_text) return;
  int fd = -1;
  try {
    fd = std::stoi(*fd_text);
  } catch (const std::exception&) {
    return;
  }
  struct stat st {};
  if (fd < 3 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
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
  parts.onListening = handOverSecretForTests;
  return parts;
}

void runMain() {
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
  try {
    runproxyserver(programParts(), port_text);
  } catch (...) {
    consoleLine("mainError: " + shownFailure(std::current_exception()));
  }
  consoleLine("Done! (main finished)");
}

int programMain(int argc, char** argv) {
  (void)argc;
  (void)argv;
  runIgnoringSigPipe(runMain);
  return 0;
}

}  // namespace brassvane::server
