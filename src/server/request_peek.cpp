#include "server/request_peek.h"

namespace brassvane::server {

std::optional<RequestRead> requestAlreadyArrived(client::PlainConn& stream, size_t up_to) {
  RequestRead read;
  try {
    stream.bufferArrived(up_to);
  } catch (const std::exception& e) {
    // The reader's first receive would have failed just so.
    read.failure = e.what();
    return read;
  }
  struct BufferedReads {
    client::PlainConn& stream;
    bool keep = true;
    ~BufferedReads() { stream.endBufferedReads(keep); }
  } buffered{stream};
  stream.startBufferedReads();
  try {
    read.received = client::receiveHTTP(stream);
  } catch (const client::ReadWouldWait&) {
    buffered.keep = false;
    return std::nullopt;
  } catch (const std::exception& e) {
    read.failure = e.what();
  }
  return read;
}

}  // namespace brassvane::server
