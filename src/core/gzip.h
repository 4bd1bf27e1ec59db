// gzip compression (RFC 1952) of a text in memory, for the run-log upload.
#pragma once

#include <string>
#include <string_view>

namespace brassvane {

// The gzip stream of the bytes, made with zlib's default settings (level 6,
// deflate, 15-bit window, memory level 8, default strategy). An empty input
// gives the gzip stream of zero bytes. Failures raise std::runtime_error.
std::string gzipCompress(std::string_view data);

}  // namespace brassvane
