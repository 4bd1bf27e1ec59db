// Reading a new browser connection's request in the accepting thread from the
// bytes that have already arrived, so that no browser can make that thread wait.
#pragma once

#include <optional>
#include <string>

#include "client/browser_http.h"

namespace brassvane::server {

// What reading one request came to: the reader's result, or the text of the
// failure it raised (then `received` is empty).
struct RequestRead {
  std::optional<client::ConnResult<client::HttpRequest>> received;
  std::string failure;
};

// The request of a new connection, read with the browser reader itself over
// what has arrived (at most `up_to` bytes are taken from the socket), so that
// it and a reading thread agree on every byte: blank lines before the request
// line, bare line feeds, bodies by length or in chunks, the bounds. Nothing
// when the reader would have to wait for more; the bytes taken stay unread in
// the stream, for a thread whose read starts afresh.
std::optional<RequestRead> requestAlreadyArrived(client::PlainConn& stream, size_t up_to);

}  // namespace brassvane::server
