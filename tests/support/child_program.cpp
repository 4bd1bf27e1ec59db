#include "support/child_program.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace brassvane::testing {

pid_t startChildProgram(const std::string& binary, const std::filesystem::path& dir,
                        std::vector<std::string> env, int out_fd, int key_fd) {
  // Everything the child needs is made before the fork: the parent has threads
  // (fake servers), and the child may not allocate before it execs.
  // A sanitizer build's options (its suppressions, where its reports go) hold
  // for the child as for the test that starts it; they are no settings of the
  // program.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const std::string prefix = std::string(name) + "=";
    const char* value = std::getenv(name);
    bool given = false;
    for (const std::string& text : env) given |= text.rfind(prefix, 0) == 0;
    if (value && !given) env.push_back(prefix + value);
  }
  std::vector<char*> envp;
  for (std::string& text : env) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string path = binary;
  char* argv[] = {path.data(), nullptr};
  const std::string folder = dir.string();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
    ::dup2(key_fd, 3);
    // Nothing else of this process (a fake server's sockets) is inherited.
    ::syscall(SYS_close_range, 4u, ~0u, 0u);
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    ::execve(path.c_str(), argv, envp.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace brassvane::testing
