// The shutdown secret: made once per start from the operating system's random
// source, compared without revealing through timing how much of a guess matched.
#pragma once

#include <string>
#include <string_view>

namespace brassvane::server {

// 32 lower-case hexadecimal digits from 16 random bytes (getrandom).
std::string makeShutdownSecret();

// True when the key equals the secret, byte for byte.
bool secretMatches(std::string_view key, std::string_view secret);

}  // namespace brassvane::server
