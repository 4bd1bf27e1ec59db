#include "core/io_error.h"

#include <cstring>

namespace brassvane {

IoError fileError(std::string_view operation, const std::string& path, int err) {
  return IoError(std::string(operation) + ": " + path + ": " + std::strerror(err));
}

}  // namespace brassvane
