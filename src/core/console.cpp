#include "core/console.h"

#include <cstdio>
#include <string>

namespace brassvane {

void consoleLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  // One fwrite holds the stream's lock for the whole line. A console that cannot
  // be written to is not worth failing the caller for.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace brassvane
