// The failure of an input/output operation on a file or a socket, told apart
// from the program's own faults wherever a failure is reported.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace brassvane {

// Its text names the operation and the cause, and the file when there is one.
class IoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// IoError "operation: path: cause" for a file operation that failed with the
// errno value `err`: "openFile: cache/data/items: No such file or directory".
IoError fileError(std::string_view operation, const std::string& path, int err);

}  // namespace brassvane
