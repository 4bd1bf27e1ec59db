// The set-up that `make run` and `make test` do first: a package the build needs
// must be there, one that only a test uses may be missing (the test skips).
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace brassvane {
namespace {

namespace fs = std::filesystem;

struct ScriptRun {
  int status = -1;
  std::string output;
};

// tools/install-deps with `args`, for a user who is not root and has no sudo,
// on a system where every package but those `missing` is installed: the
// commands it uses are small fakes, alone on PATH.
ScriptRun installDeps(const std::string& args, const std::vector<std::string>& missing) {
  testing::TempDir bin;
  fs::create_symlink("/bin/bash", bin.path() / "bash");
  std::string absent;
  for (const std::string& p : missing) absent += " " + p + " ";
  const std::vector<std::pair<std::string, std::string>> fakes = {
      {"id", "echo 1000\n"},
      {"dpkg-query",
       "for p; do :; done\n"
       "case '" + absent + "' in *\" $p \"*) exit 1 ;; esac\n"
       "printf 'install ok installed'\n"},
      {"apt-get", "echo FAKE-APT-GET \"$@\"\n"},
  };
  for (const auto& [name, body] : fakes) {
    const fs::path path = bin.path() / name;
    std::ofstream(path) << "#!/bin/bash\n" << body;
    fs::permissions(path, fs::perms::owner_all);
  }
  const std::string command = "PATH='" + bin.path().string() + "' '" BRASSVANE_SOURCE_TREE
                              "/tools/install-deps' " + args + " 2>&1";
  ScriptRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(InstallDepsTest, OnlyAPackageTheBuildNeedsCannotBeLeftOut) {
  struct Row {
    std::string args;
    std::vector<std::string> missing;
    int status;
  };
  const std::vector<Row> rows = {
      {"", {}, 0},
      {"--test", {}, 0},
      // The browser test skips without Chromium; the build and the other tests run.
      {"--test", {"chromium"}, 0},
      {"", {"chromium"}, 0},
      {"", {"cmake"}, 1},
      {"--test", {"cmake", "chromium"}, 1},
      {"--test", {"liburiparser-dev"}, 1},
  };
  for (const Row& row : rows) {
    std::string missing;
    for (const std::string& p : row.missing) missing += p + " ";
    SCOPED_TRACE("install-deps " + row.args + ", missing " + missing);
    const ScriptRun run = installDeps(row.args, row.missing);
    EXPECT_EQ(run.status, row.status) << run.output;
    // Nothing is installed without root or sudo; what is missing is named.
    EXPECT_EQ(run.output.find("FAKE-APT-GET"), std::string::npos) << run.output;
    if (row.status != 0 || (row.args == "--test" && !row.missing.empty())) {
      EXPECT_NE(run.output.find("missing packages: " + missing.substr(0, missing.size() - 1)),
                std::string::npos)
          << run.output;
    }
  }
}

}  // namespace
}  // namespace brassvane
