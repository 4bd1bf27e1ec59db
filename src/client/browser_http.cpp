#include "client/browser_http.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <utility>

#include "client/response_reader.h"

namespace brassvane::client {

namespace {

// An empty string is not a line ending here: it stands for the end of the stream, and the loops in
// receiveHTTP rely on the difference.
bool isLineEnding(const std::string& line) { return line == "\r\n" || line == "\n"; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Runs of white space count as one separator and the line ending is dropped: "GET  /a
// HTTP/1.1\r\n" gives three words.
std::vector<std::string> splitWords(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The whole number at the start of a Content-Length value (white space before it
// skipped, text after it ignored); nothing without a digit or beyond 64 bits.
std::optional<long long> leadingNumber(const std::string& value) {
  size_t i = 0;
  while (i < value.size() && isSpace(value[i])) ++i;
  if (i == value.size() || !std::isdigit(static_cast<unsigned char>(value[i]))) {
    return std::nullopt;
  }
  long long n = 0;
  for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
    int digit = value[i] - '0';
    // Tested before multiplying, because signed overflow is undefined. At n = 922337203685477580 a
    // next digit 7 just reaches INT64_MAX and passes, while 8 is refused.
    if (n > (INT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Where the host of a target in absolute form stands, when it is an IP literal
// ("http://[::1]:18481/"): the positions of its two brackets; else nothing.
std::optional<std::pair<size_t, size_t>> ipLiteralBrackets(const std::string& text) {
  size_t i = 0;
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) ||
                             text[i] == '+' || text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  if (text.compare(i, 3, "://") != 0) return std::nullopt;
  const size_t authority = i + 3;
  const size_t authority_end = std::min(text.find_first_of("/?#", authority), text.size());
  const size_t at = text.rfind('@', authority_end - 1);
  const size_t host = at != std::string::npos && at >= authority ? at + 1 : authority;
  if (host >= authority_end || text[host] != '[') return std::nullopt;
  const size_t close = text.find(']', host);
  if (close >= authority_end) return std::nullopt;
  return std::pair{host, close};
}

}  // namespace

ConnResult<HttpRequest> receiveHTTP(PlainConn& stream, const ReadLimits& limits) {
  auto head_too_large = [&] {
    return ConnError::overLimit(
        431, "receiveHTTP Request head larger than " + std::to_string(limits.head) + " bytes");
  };
  std::vector<std::string> lines;
  std::string line;
  // Blank lines before the request line count against the bound too, so that
  // an endless run of them ends like any other oversized head.
  size_t left = limits.head;
  // Returns false when the head limit is used up. A line without a newline is accepted only if
  // bytes are left, which means that the stream ended and not that the limit cut the line. A line
  // whose newline is the last byte allowed passes, and the next call fails.
  auto next_line = [&] {
    if (left == 0) return false;
    line = stream.getLineRaw(left);
    left -= line.size();
    return line.empty() || line.back() == '\n' || left > 0;
  };
  do {
    if (!next_line()) return head_too_large();
  } while (isLineEnding(line));
  // Empty here means the stream ended before a request line; the list then stays empty and
  // parseRequestHead reports a closed connection.
  if (!line.empty()) {
    lines.push_back(line);
    do {
      if (!next_line()) return head_too_large();
      lines.push_back(line);
    } while (!line.empty() && !isLineEnding(line));
  }
  ConnResult<RequestHead> parsed = parseRequestHead(lines);
  if (auto* failure = std::get_if<ConnError>(&parsed)) return *failure;
  RequestHead& head = std::get<RequestHead>(parsed);
  HttpRequest request{std::move(head.uri), std::move(head.method), std::move(head.headers), {}};

  // Transfer-Encoding is looked at first, so Content-Length is ignored when both are present. With
  // neither, the body stays empty.
  if (const Header* te = findHeader(request.headers, "Transfer-Encoding")) {
    std::string coding;
    size_t b = 0;
    size_t e = te->value.size();
    while (b < e && std::isspace(static_cast<unsigned char>(te->value[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(te->value[e - 1]))) --e;
    for (size_t i = b; i < e; ++i) {
      coding.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(te->value[i]))));
    }
    // The whole trimmed, lower-cased value is compared: " Chunked " is accepted, a list such as
    // "gzip, chunked" is not.
    if (coding != "chunked") return ConnError::parse("receiveHTTP Unknown Transfer-Encoding");
    ConnResult<std::string> body = readChunkedBody(stream, limits);
    if (auto* failure = std::get_if<ConnError>(&body)) return *failure;
    request.body = std::move(std::get<std::string>(body));
  } else if (const Header* cl = findHeader(request.headers, "Content-Length")) {
    std::optional<long long> length = leadingNumber(cl->value);
    if (!length) return ConnError::parse("unrecognized Content-Length value " + cl->value);
    // leadingNumber accepts no minus sign, so the cast cannot turn a negative length into a huge
    // one. The limit is checked before any of the body is read.
    if (static_cast<unsigned long long>(*length) > limits.body) {
      return ConnError::overLimit(413, "receiveHTTP Request body larger than " +
                                           std::to_string(limits.body) + " bytes");
    }
    request.body = stream.connGet(*length);
    if (static_cast<long long>(request.body.size()) < *length) {
      return ConnError::parse("receiveHTTP Body ended after " +
                              std::to_string(request.body.size()) + " of " +
                              std::to_string(*length) + " bytes");
    }
  }
  return request;
}

ConnResult<RequestHead> parseRequestHead(const std::vector<std::string>& lines) {
  if (lines.empty() || lines[0].empty()) return ConnError::closed();
  const std::string& request_line = lines[0];
  auto failure = [&] {
    return ConnError::parse("parseRequestHead Request command line parse failure: " +
                            request_line);
  };
  std::vector<std::string> words = splitWords(request_line);
  if (words.size() < 2) return failure();
  // Brackets come escaped (PHP-style field names), all but those of an IPv6
  // host, which the URI needs as they are.
  const std::string& target = words[1];
  const auto literal = ipLiteralBrackets(target);
  std::string uri_text;
  for (size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    const bool kept = literal && (i == literal->first || i == literal->second);
    if (c == '[' && !kept) {
      uri_text += "%5B";
    } else if (c == ']' && !kept) {
      uri_text += "%5D";
    } else {
      uri_text.push_back(c);
    }
  }
  std::optional<Uri> uri = parseUri(uri_text);
  if (!uri) return failure();
  RequestHead head;
  head.method = RequestMethod::fromWord(words[0]);
  head.uri = std::move(*uri);
  head.headers =
      withVersionHeader(std::vector<std::string>(words.begin() + 2, words.end()),
                        parseHeaders(std::vector<std::string>(lines.begin() + 1, lines.end())));
  return head;
}

// Records a version other than HTTP/1.1 as a header, so "GET / HTTP/1.0" yields X-HTTP-Version:
// HTTP/1.0. It goes to the front, ahead of any header of that name in the request.
Headers withVersionHeader(const std::vector<std::string>& version_words, Headers headers) {
  if (version_words.empty() || version_words[0] == "HTTP/1.1") return headers;
  headers.insert(headers.begin(), Header{"X-HTTP-Version", version_words[0]});
  return headers;
}

std::string framedResponseHead(const HttpResponse& response) {
  HttpResponse head{response.code, response.reason, response.headers, {}};
  head.headers.push_back({"Content-Length", std::to_string(response.body.size())});
  head.headers.push_back({"Connection", "close"});
  return responseHeadText(head);
}

void writeResponse(PlainConn& stream, const HttpResponse& response) {
  stream.connPut(framedResponseHead(response));
  stream.connPut(response.body);
  stream.connFlush();
}

void closeStream(PlainConn& stream) { stream.close(); }

}  // namespace brassvane::client
