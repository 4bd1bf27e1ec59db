#include "support/headless_chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace brassvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kBrowserLimit = std::chrono::seconds(60);

}  // namespace

std::optional<std::string> findChromium() {
  if (const char* setting = std::getenv("BRASSVANE_TEST_CHROMIUM"); setting && *setting) {
    return std::string(setting);
  }
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/chromium";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

LoadedPage loadInChromium(const std::string& chromium, const std::string& url,
                          std::chrono::milliseconds budget) {
  TempDir home;  // The profile, and a home of its own for what else it writes.
  const std::string profile = home.file("profile");
  const std::string errors_file = home.file("errors.txt");
  std::vector<std::string> args = {
      chromium,
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-proxy-server",
      "--user-data-dir=" + profile,
      "--virtual-time-budget=" + std::to_string(budget.count()),
      "--dump-dom",
  };
  // The sandbox cannot start as root; every other user keeps it.
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back(url);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).rfind("HOME=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("HOME=" + home.path().string());

  // Everything the child needs is made before the fork: this process has
  // threads (the proxy, fake servers), and the child may not allocate.
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int err = ::open(errors_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err < 0) throw std::runtime_error("cannot open " + errors_file);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A group of its own, so that a browser that hangs goes with its helpers.
    ::setpgid(0, 0);
    ::dup2(out[1], 1);
    ::dup2(err, 2);
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(out[1]);
  ::close(err);

  LoadedPage page;
  const auto until = Clock::now() + kBrowserLimit;
  // The browser's helpers hold the pipe as well: it ends when the last of them
  // has gone, or at the limit.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) {
      page.ended = true;
      break;
    }
    page.document.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (!page.ended) ::kill(-pid, SIGKILL);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) page.exitStatus = WEXITSTATUS(status);
  std::ifstream errors(errors_file);
  page.errors.assign(std::istreambuf_iterator<char>(errors), std::istreambuf_iterator<char>());
  return page;
}

}  // namespace brassvane::testing
