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

// Lines up to and including the first line that is exactly "\r\n", each with its
// line ending. A bare "\n" does not end the head.
std::vector<std::string> readHeadLines(ConnFunctionsBundle& conn);

// readHeadLines followed by parseResponseHead.
ConnResult<ResponseHead> readResponseHead(ConnFunctionsBundle& conn);

// Reads the body that follows `head` (the first head read after the whole of
// `request` was written) and gives the answer, or a parse failure. Interim 1xx
// heads are read past; nothing is ever written. Stream failures are raised.
ConnResult<HttpResponse> switchResponse(ConnFunctionsBundle& conn,
                                        const ConnResult<ResponseHead>& head,
                                        const HttpRequest& request);

// A chunked body; a size line that is no hexadecimal number, a size beyond 64
// bits and a body cut short are parse failures. The trailer is read and dropped.
ConnResult<std::string> readChunkedBody(ConnFunctionsBundle& conn);

// The request record for a GET (no fields) or a form POST (fields, even none).
std::pair<Uri, HttpRequest> buildRequest(const std::string& user_agent,
                                         const std::optional<std::string>& cookie,
                                         const Uri& uri, const OptParams& fields,
                                         bool for_proxy);

HeaderPairs headerPairs(const Headers& headers);

}  // namespace brassvane::client
