#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

#include "bridge/data_file_reader.h"
#include "client/socket.h"
#include "core/errors.h"
#include "core/log_file.h"
#include "core/platform.h"
#include "core/uri.h"
#include "server/proxy_server.h"
#include "support/temp_dir.h"

namespace brassvane::server {
namespace {

// A connection that fails on a missing file is reported as an input/output
// failure ("proxyError IO: "), which leaves the accept loop running; only the
// program's own faults end it.
TEST(IoFailureTest, FileAndSocketFailuresAreInputOutputFailuresAndFaultsAreNot) {
  testing::TempDir dir;
  const std::string missing = dir.file("missing");
  struct Row {
    const char* name;
    std::function<void()> fail;
    bool io;
  } rows[] = {
      {"missing data file", [&] { bridge::readCacheFileText(missing); }, true},
      {"text log in a missing folder", [&] { LogFile log(missing + "/log.txt"); }, true},
      {"missing run log", [&] { unpackCompressedLog(missing + ".bz2", true); }, true},
      {"socket", [] { throw client::IoError("recv: read deadline passed"); }, true},
      {"user error", [] { throw UserError("BRASSVANE_PORT must be a whole number"); }, true},
      {"internal error", [] { throw InternalError("No thread registry"); }, false},
      {"address that does not parse", [] { uriFromString("http://[::1"); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::exception_ptr failure;
    try {
      row.fail();
    } catch (...) {
      failure = std::current_exception();
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(isIoFailure(failure), row.io);
  }
}

}  // namespace
}  // namespace brassvane::server
