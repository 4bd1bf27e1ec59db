// HTTP/1.1 messages: request and response records, header names, the head
// parsers, the status classification, the text forms and the request normaliser.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/records.h"
#include "core/uri.h"

namespace brassvane::client {

// A header as held in a record. Names this layer knows (Content-Length,
// Set-Cookie, ...) are kept in their standard form whatever case they arrived in,
// so comparing names exactly matches them without regard to case; other names
// stay as received.
struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// The standard form of a known header name, or the name unchanged.
std::string canonicalHeaderName(std::string_view name);
// The first header of that name (standard form for known names), or nothing.
const Header* findHeader(const Headers& headers, std::string_view name);

// A request method: one of the eight standard words, or a custom word kept as
// received ("get" is custom, not GET).
struct RequestMethod {
  enum Kind { kHead, kPut, kGet, kPost, kDelete, kOptions, kTrace, kConnect, kCustom };
  Kind kind = kGet;
  std::string custom;  // The word of a custom method.

  static RequestMethod fromWord(const std::string& word);
  std::string text() const;
  friend bool operator==(const RequestMethod&, const RequestMethod&) = default;
};

struct HttpRequest {
  Uri uri;
  RequestMethod method;
  Headers headers;
  std::string body;
};

struct HttpResponse {
  int code = 0;  // Three decimal digits.
  std::string reason;
  Headers headers;
  std::string body;
};

// The status code as its three digits ("099" for 99).
std::string statusDigits(int code);

// A failure of the message layer, returned as a result: the connection closed, or
// a parse failure with a message (a place name, one blank and the detail).
struct ConnError {
  enum class Kind { kClosed, kReset, kParse, kMisc };
  Kind kind = Kind::kClosed;
  std::string message;
  // A parse failure because the message passed a size bound: the status a
  // browser is answered with (413 for a body, 431 for a head); 0 otherwise.
  int overLimitStatus = 0;

  static ConnError closed() { return {Kind::kClosed, {}}; }
  static ConnError parse(std::string message) { return {Kind::kParse, std::move(message)}; }
  static ConnError overLimit(int status, std::string message) {
    return {Kind::kParse, std::move(message), status};
  }
  // "ErrorClosed", "ErrorReset", "ErrorParse \"...\"", "ErrorMisc \"...\"".
  std::string printed() const;
  friend bool operator==(const ConnError&, const ConnError&) = default;
};

template <typename T>
using ConnResult = std::variant<ConnError, T>;

struct ResponseHead {
  int code = 0;
  std::string reason;
  Headers headers;
  size_t size = 0;  // Bytes of the lines it was parsed from, line endings included.
};

// Header lines (each may still carry its line ending): a line that begins with a
// blank or a tab continues the one before, joined with one blank; each line is
// split at its first colon; values lose white space at both ends. A line without
// a colon is left out.
Headers parseHeaders(const std::vector<std::string>& lines);

// The status line and header lines of an answer, as readHeadLines returns them.
ConnResult<ResponseHead> parseResponseHead(const std::vector<std::string>& lines);

enum class NextStep { kContinue, kRetry, kDone, kExpectBody, kDie };
struct Classification {
  NextStep step;
  std::string message;  // For kDie.
};
// What follows an answer with `code` to a request with `method`.
Classification classifyStatus(const RequestMethod& method, int code);

// "METHOD uri HTTP/1.1\r\n", one "Name: value\r\n" per header, "\r\n".
std::string requestHeadText(const HttpRequest& request);
// "HTTP/1.1 code reason\r\n", one "Name: value\r\n" per header, "\r\n".
std::string responseHeadText(const HttpResponse& response);

struct NormaliseOptions {
  bool forProxy = true;         // Keep the absolute URI in the request line.
  bool connectionClose = false;  // Put "Connection: close" first, dropping others.
};
// Adds a Host header with the URI's authority when there is none (first in the
// list); without forProxy the request line gets the path and query only.
HttpRequest normalizeRequest(HttpRequest request, const NormaliseOptions& options);

// The host and port a request names: its Host header when it has one, else the
// authority of its URI. Port 0 when it names none. Fails when there is no host.
struct Authority {
  std::string host;
  int port = 0;
};
Authority requestAuthority(const HttpRequest& request);
// host[:port] text into its parts; a port that is no number fails.
Authority parseAuthority(const std::string& text);

// application/x-www-form-urlencoded: letters, digits and "-._~" stay, a blank
// becomes "+", every other byte "%XX"; pairs "name=value" joined by "&".
std::string urlEncodeVars(const Params& fields);

}  // namespace brassvane::client
