// Texts compared without regard to ASCII case, as the names of the protocols
// are (URI schemes and hosts, header and parameter names, media types). Bytes
// outside ASCII compare as they are.
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

namespace brassvane {

inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace brassvane
