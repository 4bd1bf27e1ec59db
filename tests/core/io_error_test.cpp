#include "core/io_error.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/log_file.h"
#include "core/platform.h"
#include "core/settings.h"
#include "support/temp_dir.h"

namespace brassvane {
namespace {

// Each file operation fails with IoError "operation: path: cause", naming the
// file that it could not use.
TEST(IoErrorTest, FileFailuresNameTheOperationThePathAndTheCause) {
  testing::TempDir dir;
  const std::string missing = dir.file("missing");
  const std::string plain = dir.file("plain");
  std::ofstream(plain) << "x";
  struct Row {
    const char* name;
    std::function<void()> operation;
    std::string text;
  } rows[] = {
      {"open a file in a missing folder", [&] { LogFile log(missing + "/a.txt"); },
       "openFile: " + missing + "/a.txt: No such file or directory"},
      {"read a folder", [&] { readFileIfExists(dir.path().string()); },
       "read: " + dir.path().string() + ": Is a directory"},
      {"unpack a missing log", [&] { unpackCompressedLog(missing + ".bz2", true); },
       "openFile: " + missing + ".bz2: No such file or directory"},
      {"sync a missing folder", [&] { syncDirectory(missing); },
       "openDirectory: " + missing + ": No such file or directory"},
      {"make a folder below a file",
       [&] {
         testing::ScopedEnv base("BRASSVANE_DIRECTORY", plain.c_str());
         directoryForKind("state");
       },
       "createDirectory: " + plain + "/state/: Not a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      row.operation();
      ADD_FAILURE() << "no failure";
    } catch (const IoError& e) {
      EXPECT_EQ(std::string(e.what()), row.text);
    }
  }
}

}  // namespace
}  // namespace brassvane
