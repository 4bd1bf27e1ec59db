// bzip2 compression and decompression between a byte source and a byte sink, so
// that neither the input nor the output has to be held whole in memory.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace brassvane {

// Fills up to `size` bytes of `buffer` and returns how many; 0 at the end.
using ByteSource = std::function<size_t(char* buffer, size_t size)>;
// Takes one piece of output.
using ByteSink = std::function<void(const char* data, size_t size)>;

// Compresses everything the source gives into one bzip2 stream (900 kB blocks,
// the library's default work factor) and hands it to the sink in pieces of at
// most `chunk_size` bytes.
void bzip2Compress(const ByteSource& source, const ByteSink& sink, size_t chunk_size);

// Decompresses the source's bzip2 data into the sink. Several streams one after
// the other are decoded in turn. Data that is not bzip2, is corrupt, is followed
// by anything else, or ends inside a stream fails with std::runtime_error
// "<what>: <reason>".
void bzip2Decompress(const ByteSource& source, const ByteSink& sink, const std::string& what);

}  // namespace brassvane
