#include "gamedata/console.h"

#include <iostream>
#include <mutex>

namespace brassvane::gamedata {

void consoleLine(std::string_view line) {
  // One write per line, so lines of concurrent threads do not interleave.
  static std::mutex mu;
  std::string text(line);
  text += '\n';
  std::lock_guard lock(mu);
  std::cout << text << std::flush;
}

}  // namespace brassvane::gamedata
