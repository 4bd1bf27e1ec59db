/*
 * Drives libbz2's streaming calls in a loop: refill the input buffer when it is used up, offer an
 * empty output buffer, pass on whatever was produced. Both directions share a small owner of the
 * library state, whose destructor frees it even when a source, a sink or a check throws.
 * Decompression may begin and end that state several times, once for each stream in the input.
 */
#include "core/bzip2.h"

#include <bzlib.h>

#include <stdexcept>
#include <vector>

namespace brassvane {

namespace {

constexpr size_t kInputChunk = 64 * 1024;
constexpr int kBlockSize900k = 9;
constexpr int kDefaultWorkFactor = 0;

std::string bzipFailure(int rc) {
  switch (rc) {
    case BZ_DATA_ERROR_MAGIC:
      return "not bzip2 data";
    case BZ_DATA_ERROR:
      return "corrupt bzip2 data";
    case BZ_MEM_ERROR:
      return "out of memory";
    default:
      return "bzip2 error " + std::to_string(rc);
  }
}

// One bzip2 stream of either direction, ended on every path.
class Bz2Stream {
 public:
  explicit Bz2Stream(bool compress) : compress_(compress) {}
  Bz2Stream(const Bz2Stream&) = delete;
  Bz2Stream& operator=(const Bz2Stream&) = delete;
  ~Bz2Stream() { end(); }

  bz_stream& stream() { return stream_; }
  bool active() const { return active_; }
  // The state is zeroed first, so that the object can be used again after end(). It counts as
  // active only once the library has accepted it, so end() skips a failed start.
  void begin() {
    stream_ = bz_stream{};
    int rc = compress_ ? BZ2_bzCompressInit(&stream_, kBlockSize900k, 0, kDefaultWorkFactor)
                       : BZ2_bzDecompressInit(&stream_, 0, 0);
    if (rc != BZ_OK) {
      throw std::runtime_error("bzip2: cannot start " +
                               std::string(compress_ ? "compression" : "decompression") + " (" +
                               bzipFailure(rc) + ")");
    }
    active_ = true;
  }
  void end() {
    if (!active_) return;
    if (compress_) {
      BZ2_bzCompressEnd(&stream_);
    } else {
      BZ2_bzDecompressEnd(&stream_);
    }
    active_ = false;
  }

 private:
  bool compress_;
  bz_stream stream_{};
  bool active_ = false;
};

}  // namespace

void bzip2Compress(const ByteSource& source, const ByteSink& sink, size_t chunk_size) {
  std::vector<char> inbuf(kInputChunk);
  std::vector<char> outbuf(chunk_size);
  Bz2Stream bz(true);
  bz.begin();
  bz_stream& s = bz.stream();
  bool input_done = false;
  for (;;) {
    if (s.avail_in == 0 && !input_done) {
      size_t n = source(inbuf.data(), inbuf.size());
      // A source that gives nothing switches the calls to BZ_FINISH and is not asked again. The
      // loop then goes on until the library has written out its last bytes.
      input_done = n == 0;
      s.next_in = inbuf.data();
      s.avail_in = static_cast<unsigned int>(n);
    }
    s.next_out = outbuf.data();
    s.avail_out = static_cast<unsigned int>(outbuf.size());
    int rc = BZ2_bzCompress(&s, input_done ? BZ_FINISH : BZ_RUN);
    if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK && rc != BZ_STREAM_END) {
      throw std::runtime_error("bzip2: compression failed (" + bzipFailure(rc) + ")");
    }
    size_t produced = outbuf.size() - s.avail_out;
    if (produced > 0) sink(outbuf.data(), produced);
    if (rc == BZ_STREAM_END) return;
  }
}

void bzip2Decompress(const ByteSource& source, const ByteSink& sink, const std::string& what) {
  std::vector<char> inbuf(kInputChunk);
  std::vector<char> outbuf(kInputChunk);
  Bz2Stream bz(false);
  bool any_stream = false;
  bool output_full = false;
  unsigned int avail_in = 0;
  char* next_in = inbuf.data();
  for (;;) {
    // A full output buffer may mean that more decoded bytes wait inside the library, so it is
    // called again before any reading. If the last input decodes to 150 KiB, the passes give 64,
    // 64 and 22 KiB; reading after the first would meet the end and lose the rest.
    if (avail_in == 0 && !output_full) {
      size_t n = source(inbuf.data(), inbuf.size());
      if (n == 0) break;
      next_in = inbuf.data();
      avail_in = static_cast<unsigned int>(n);
    }
    if (!bz.active()) bz.begin();
    bz_stream& s = bz.stream();
    s.next_in = next_in;
    s.avail_in = avail_in;
    s.next_out = outbuf.data();
    s.avail_out = static_cast<unsigned int>(outbuf.size());
    int rc = BZ2_bzDecompress(&s);
    next_in = s.next_in;
    avail_in = s.avail_in;
    output_full = s.avail_out == 0;
    size_t produced = outbuf.size() - s.avail_out;
    if (produced > 0) sink(outbuf.data(), produced);
    if (rc == BZ_STREAM_END) {
      // What follows is read as the next stream.
      bz.end();
      any_stream = true;
      // Without this, a last stream that exactly fills the buffer would skip the read, begin
      // another stream on no input and be reported as cut short.
      output_full = false;
    } else if (rc != BZ_OK) {
      throw std::runtime_error(what + ": " + bzipFailure(rc));
    }
  }
  // A stream still active was cut off; no finished stream at all means the input was empty.
  if (bz.active() || !any_stream) {
    throw std::runtime_error(what + ": compressed data ends unexpectedly");
  }
}

}  // namespace brassvane
