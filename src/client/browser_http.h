// The browser side: reading one request from a browser connection, writing one
// answer, closing the connection.
#pragma once

#include <string>
#include <vector>

#include "client/conn_stream.h"
#include "client/http_message.h"
#include "client/response_reader.h"

namespace brassvane::client {

struct RequestHead {
  RequestMethod method;
  Uri uri;
  Headers headers;
};

// What one browser request may take: any web page the player visits can post
// to the local port, and game forms are small.
inline constexpr ReadLimits kBrowserRequestLimits{64 * 1024, 4 * 1024 * 1024};

// One request: head, then the body by Transfer-Encoding (chunked only), else
// Content-Length, else none. A browser that sends nothing usable gives a failure
// result ("closed" or a parse failure); socket failures are raised. A head or
// body over its bound gives a failure with its overLimitStatus (431, 413) as
// soon as the bound is passed or announced, without reading the rest.
ConnResult<HttpRequest> receiveHTTP(PlainConn& stream,
                                    const ReadLimits& limits = kBrowserRequestLimits);

// The head lines, request line first, each with its line ending. Square
// brackets in the target are escaped, except those around the IPv6 host of a
// target in absolute form.
ConnResult<RequestHead> parseRequestHead(const std::vector<std::string>& lines);

// An "X-HTTP-Version" header in front when the first version word is not
// "HTTP/1.1"; further words are ignored.
Headers withVersionHeader(const std::vector<std::string>& version_words, Headers headers);

// The head of an answer to the browser, which its body follows: the status line,
// the record's headers, then "Content-Length" (the body's size) and "Connection:
// close". Every answer says where it ends, so a browser sees an answer cut by a
// failed write or a crash as cut; the connection still carries this one answer only.
std::string framedResponseHead(const HttpResponse& response);

// Writes the framed head, then the body, and flushes.
void writeResponse(PlainConn& stream, const HttpResponse& response);

void closeStream(PlainConn& stream);

}  // namespace brassvane::client
