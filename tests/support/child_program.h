// Starts the program's own binary as a child process, for the tests and the
// benchmarks that run it whole.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace brassvane::testing {

// Runs `binary` in `dir` with exactly the environment `env` ("NAME=value"
// texts) and this process's sanitizer options, its standard output and error
// on `out_fd`, `key_fd` as descriptor 3 and no other descriptor of this
// process. Returns the child's process id; the caller's copies of the two
// descriptors stay open.
pid_t startChildProgram(const std::string& binary, const std::filesystem::path& dir,
                        std::vector<std::string> env, int out_fd, int key_fd);

}  // namespace brassvane::testing
