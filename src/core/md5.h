// MD5 digests as hexadecimal text.
#pragma once

#include <string>
#include <string_view>

namespace brassvane {

// The MD5 digest of the bytes of `text`, as 32 lower-case hexadecimal digits.
std::string md5HexString(std::string_view text);

}  // namespace brassvane
