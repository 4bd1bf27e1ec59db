#include "core/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace brassvane {

namespace {

// A deflate stream, ended on every path.
class Deflater {
 public:
  Deflater() {
    // 16 added to the window bits asks zlib for the gzip wrapper.
    int rc = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                          Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
      throw std::runtime_error("gzip: cannot start compression (" + std::to_string(rc) + ")");
    }
  }
  ~Deflater() { deflateEnd(&stream_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
};

}  // namespace

std::string gzipCompress(std::string_view data) {
  Deflater deflater;
  z_stream& s = deflater.stream();
  std::string out;
  char buffer[64 * 1024];
  size_t offset = 0;
  int rc = Z_OK;
  do {
    // zlib counts input in 32-bit units; feed a large text in pieces.
    if (s.avail_in == 0 && offset < data.size()) {
      size_t piece = std::min<size_t>(data.size() - offset, 1u << 30);
      s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
      s.avail_in = static_cast<uInt>(piece);
      offset += piece;
    }
    int flush = offset == data.size() ? Z_FINISH : Z_NO_FLUSH;
    s.next_out = reinterpret_cast<Bytef*>(buffer);
    s.avail_out = sizeof buffer;
    rc = deflate(&s, flush);
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("gzip: compression failed");
    out.append(buffer, sizeof buffer - s.avail_out);
  } while (rc != Z_STREAM_END);
  return out;
}

}  // namespace brassvane
