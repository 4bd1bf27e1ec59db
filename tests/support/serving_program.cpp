#include "support/serving_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "support/child_program.h"
#include "support/eventually.h"
#include "support/loopback_listener.h"
#include "support/pipeline_harness.h"

namespace brassvane::testing {

using server::pipeline_testing::browserRequest;

ServingProgram::ServingProgram(const std::string& binary, const std::filesystem::path& dir,
                               const std::string& server_url)
    : port_(freeLoopbackPort()) {
  int key[2];
  if (::pipe2(key, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_ = startChildProgram(binary, dir,
                           {"BRASSVANE_DIRECTORY=" + dir.string(), "BRASSVANE_SERVER=" + server_url,
                            "BRASSVANE_LAUNCH_BROWSER=0",
                            "BRASSVANE_PORT=" + std::to_string(port_),
                            "BRASSVANE_TEST_SHUTDOWN_KEY_FD=3"},
                           null, key[1]);
  ::close(null);
  ::close(key[1]);
  pollfd p{key[0], POLLIN, 0};
  char c;
  while (::poll(&p, 1, 20000) > 0 && ::read(key[0], &c, 1) == 1 && c != '\n') secret_ += c;
  ::close(key[0]);
}

ServingProgram::~ServingProgram() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ServingProgram::waitServing() const {
  return eventually(
      [&] {
        try {
          return browserRequest(port_, "GET", "/brassvane-test").status == 200;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(20));
}

long ServingProgram::peakKib() const {
  if (pid_ <= 0) return -1;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

long ServingProgram::shutDown() {
  browserRequest(port_, "GET", "/brassvane-shutdown?secretkey=" + secret_);
  int status = 0;
  rusage usage{};
  if (pid_ <= 0 || ::wait4(pid_, &status, 0, &usage) != pid_) return -1;
  pid_ = -1;
  return usage.ru_maxrss;
}

}  // namespace brassvane::testing
