// Reading the game server's answers over either stream, and building the
// requests the program sends.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/conn_stream.h"
#include "client/http_message.h"
#include "core/records.h"

namespace brassvane::client {

// The most a message may take: a peer that sends an endless head or body costs
// one bounded read, then the message fails. The defaults are those of the game
// server's answers.
struct ReadLimits {
  size_t head = 64 * 1024;         // Status line, header lines and the empty line.
  size_t body = 64 * 1024 * 1024;  // The body, after any chunked framing is removed.
};

// Lines up to and including the first empty line ("\r\n", or a bare "\n" as
// RFC 9112 allows), each with its line ending. A head longer than the bound
// fails with IoError once the bound is passed.
std::vector<std::string> readHeadLines(ConnFunctionsBundle& conn, size_t max_bytes = ReadLimits{}.head);

// readHeadLines followed by parseResponseHead.
ConnResult<ResponseHead> readResponseHead(ConnFunctionsBundle& conn,
                                          const ReadLimits& limits = {});

// Reads the body that follows `head` (the first head read after the whole of
// `request` was written) and gives the answer, or a parse failure. Interim 1xx
// heads are read past, all of them together within the head bound (past it
// IoError is raised, as for one head over it); nothing is ever written. Stream
// failures are raised.
// A body over the bound, and Content-Length headers that disagree, are parse
// failures: the connection can no longer be trusted to be at an answer's start.
ConnResult<HttpResponse> switchResponse(ConnFunctionsBundle& conn,
                                        ConnResult<ResponseHead> head,
                                        const HttpRequest& request,
                                        const ReadLimits& limits = {});

// A chunked body; a size line that is no hexadecimal number, a size beyond 64
// bits, a body cut short and a body over `max_body` bytes are parse failures.
// The trailer is read (within the head bound) and dropped.
ConnResult<std::string> readChunkedBody(ConnFunctionsBundle& conn,
                                        const ReadLimits& limits = {});

// The request record for a GET (no fields), a form POST (fields, even none) or
// the POST of a body kept as it came (its bytes and its Content-Type).
std::pair<Uri, HttpRequest> buildRequest(const std::string& user_agent,
                                         const std::optional<std::string>& cookie,
                                         const Uri& uri, const OptParams& fields,
                                         bool for_proxy);

HeaderPairs headerPairs(Headers headers);

}  // namespace brassvane::client
