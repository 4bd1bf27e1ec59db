#include "client/http_message.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include "core/ascii_case.h"
#include "core/errors.h"
#include "core/printed_form.h"

namespace brassvane::client {

namespace {

// The header names of HTTP/1.1 and the cookie headers, in their standard form.
constexpr std::array<std::string_view, 52> kKnownHeaders = {
    "Cache-Control",     "Connection",          "Date",
    "Pragma",            "Trailer",             "Transfer-Encoding",
    "Upgrade",           "Via",                 "Warning",
    "Accept",            "Accept-Charset",      "Accept-Encoding",
    "Accept-Language",   "Authorization",       "Cookie",
    "Expect",            "From",                "Host",
    "If-Match",          "If-Modified-Since",   "If-None-Match",
    "If-Range",          "If-Unmodified-Since", "Max-Forwards",
    "Proxy-Authorization", "Range",             "Referer",
    "TE",                "User-Agent",          "Accept-Ranges",
    "Age",               "ETag",                "Location",
    "Proxy-Authenticate", "Retry-After",        "Server",
    "Set-Cookie",        "Vary",                "WWW-Authenticate",
    "Allow",             "Content-Base",        "Content-Encoding",
    "Content-Language",  "Content-Length",      "Content-Location",
    "Content-MD5",       "Content-Range",       "Content-Type",
    "Expires",           "Last-Modified",       "Content-Transfer-Encoding",
    "Public",
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trimmed(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Strips a whole run of CR and LF, so lines ending in "\r\n", "\n" or nothing come out alike.
std::string withoutLineEnding(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  for (std::string_view known : kKnownHeaders) {
    if (equalsIgnoringCase(known, name)) return std::string(known);
  }
  return std::string(name);
}

// Compares exactly, so `name` must be in standard form: "content-length" does not find a parsed
// "Content-Length". The first match is returned, and the pointer holds only until the list
// changes.
const Header* findHeader(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (h.name == name) return &h;
  }
  return nullptr;
}

// Methods are case-sensitive: "get" becomes a custom method and is written out again as "get".
RequestMethod RequestMethod::fromWord(const std::string& word) {
  static constexpr std::array<std::pair<std::string_view, Kind>, 8> kWords = {{
      {"HEAD", kHead},
      {"PUT", kPut},
      {"GET", kGet},
      {"POST", kPost},
      {"DELETE", kDelete},
      {"OPTIONS", kOptions},
      {"TRACE", kTrace},
      {"CONNECT", kConnect},
  }};
  for (const auto& [text, kind] : kWords) {
    if (word == text) return {kind, {}};
  }
  return {kCustom, word};
}

std::string RequestMethod::text() const {
  switch (kind) {
    case kHead: return "HEAD";
    case kPut: return "PUT";
    case kGet: return "GET";
    case kPost: return "POST";
    case kDelete: return "DELETE";
    case kOptions: return "OPTIONS";
    case kTrace: return "TRACE";
    case kConnect: return "CONNECT";
    case kCustom: return custom;
  }
  return custom;
}

std::string statusDigits(int code) {
  char digits[8];
  // The remainder keeps the text to three digits and within the buffer: 7 gives "007" and 1204
  // gives "204".
  std::snprintf(digits, sizeof digits, "%03d", code % 1000);
  return digits;
}

std::string ConnError::printed() const {
  switch (kind) {
    case Kind::kClosed: return "ErrorClosed";
    case Kind::kReset: return "ErrorReset";
    case Kind::kParse: return "ErrorParse " + printedText(message);
    case Kind::kMisc: return "ErrorMisc " + printedText(message);
  }
  return "ErrorClosed";
}

// Folded lines are joined before anything is split at a colon, since a continuation may contain a
// colon of its own and would pass for a header.
Headers parseHeaders(const std::vector<std::string>& lines) {
  std::vector<std::string> logical;
  for (const std::string& raw : lines) {
    std::string line = withoutLineEnding(raw);
    // A line that starts with a space or tab continues the one before: "X-A: one" and "  two"
    // become "X-A: one two". With no line before it, it stands as a line of its own.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !logical.empty()) {
      logical.back() += " " + trimmed(line);
    } else {
      logical.push_back(std::move(line));
    }
  }
  Headers headers;
  for (std::string& line : logical) {
    std::replace_if(line.begin(), line.end(), isBlank, ' ');
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    headers.push_back({canonicalHeaderName(trimmed(std::string_view(line).substr(0, colon))),
                       trimmed(std::string_view(line).substr(colon + 1))});
  }
  return headers;
}

ConnResult<ResponseHead> parseResponseHead(const std::vector<std::string>& lines) {
  if (lines.empty()) return ConnError::closed();
  const std::string status_line = withoutLineEnding(lines[0]);
  auto failure = [&] {
    return ConnError::parse("parseResponseHead Response status line parse failure: " +
                            lines[0]);
  };
  size_t version_end = status_line.find(' ');
  if (version_end == 0 || version_end == std::string::npos) return failure();
  size_t code_begin = status_line.find_first_not_of(' ', version_end);
  if (code_begin == std::string::npos || code_begin + 3 > status_line.size()) return failure();
  int code = 0;
  for (size_t i = code_begin; i < code_begin + 3; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(status_line[i]))) return failure();
    code = code * 10 + (status_line[i] - '0');
  }
  if (code_begin + 3 < status_line.size() && status_line[code_begin + 3] != ' ') return failure();
  ResponseHead head;
  head.code = code;
  head.reason = trimmed(std::string_view(status_line).substr(code_begin + 3));
  head.headers = parseHeaders(std::vector<std::string>(lines.begin() + 1, lines.end()));
  for (const std::string& line : lines) head.size += line.size();
  return head;
}

// The single codes are tested before the ranges they fall in. Taken later, 101 would count as an
// interim answer to read past, and 204 or 304 would make the caller expect a body that never
// comes.
Classification classifyStatus(const RequestMethod& method, int code) {
  int first = code / 100;
  if (code == 101) return {NextStep::kDone, {}};
  if (first == 1) return {NextStep::kContinue, {}};
  if (code == 204 || code == 205 || code == 304 || code == 305) return {NextStep::kDone, {}};
  if (code == 417) return {NextStep::kRetry, {}};
  // An answer to HEAD has no body whatever its headers say. Codes below 100 or from 600 on reach
  // the last line.
  if (first >= 2 && first <= 5) {
    return {method.kind == RequestMethod::kHead ? NextStep::kDone : NextStep::kExpectBody, {}};
  }
  return {NextStep::kDie, "Response code " + statusDigits(code) + " not recognised"};
}

std::string requestHeadText(const HttpRequest& request) {
  std::string out = request.method.text() + " " + request.uri.toString() + " HTTP/1.1\r\n";
  for (const Header& h : request.headers) out += h.name + ": " + h.value + "\r\n";
  // The empty line ends the head; without it the server would go on waiting for headers.
  return out + "\r\n";
}

std::string responseHeadText(const HttpResponse& response) {
  std::string out = "HTTP/1.1 " + statusDigits(response.code) + " " + response.reason + "\r\n";
  for (const Header& h : response.headers) out += h.name + ": " + h.value + "\r\n";
  return out + "\r\n";
}

HttpRequest normalizeRequest(HttpRequest request, const NormaliseOptions& options) {
  // Must come before the URI is cut down below, which drops the host. A Host header already
  // present is left as it is.
  if (!findHeader(request.headers, "Host") && request.uri.host) {
    std::string authority = *request.uri.host;
    if (request.uri.port && !request.uri.port->empty()) authority += ":" + *request.uri.port;
    request.headers.insert(request.headers.begin(), {"Host", authority});
  }
  if (!options.forProxy) {
    Uri path_only;
    path_only.path = request.uri.path.empty() ? "/" : request.uri.path;
    path_only.query = request.uri.query;
    request.uri = path_only;
  }
  if (options.connectionClose) {
    // Earlier Connection headers are removed first, so that "close" is the only one sent.
    std::erase_if(request.headers, [](const Header& h) { return h.name == "Connection"; });
    request.headers.insert(request.headers.begin(), {"Connection", "close"});
  }
  return request;
}

// A missing or empty port leaves out.port at its default, so "h" and "h:" read alike.
Authority parseAuthority(const std::string& text) {
  Authority out;
  size_t bracket = text.rfind(']');
  size_t colon = text.rfind(':');
  std::string port_text;
  // A colon inside brackets belongs to an IPv6 address: "[::1]" has no port, while "[::1]:8080"
  // has its last colon after the bracket. Such an address must come in brackets, or its last group
  // would be read as the port.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    out.host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  } else {
    out.host = text;
  }
  if (!port_text.empty()) {
    // The length and digit tests run before stoi, so it sees 99999 at most and can neither
    // overflow nor meet a sign.
    if (port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(),
                     [](unsigned char c) { return std::isdigit(c); }) ||
        std::stoi(port_text) > 65535) {
      throw UserError("Invalid port in authority " + printedText(text));
    }
    out.port = std::stoi(port_text);
  }
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  return out;
}

// The Host header takes precedence over the URI, so the result is the same after normalizeRequest
// has removed the host from the URI. An empty Host value is a failure; the URI is not tried in its
// place.
Authority requestAuthority(const HttpRequest& request) {
  Authority out;
  if (const Header* host = findHeader(request.headers, "Host")) {
    out = parseAuthority(host->value);
  } else if (request.uri.host) {
    out = parseAuthority(*request.uri.host + (request.uri.port ? ":" + *request.uri.port : ""));
  }
  if (out.host.empty()) {
    throw UserError("Request names no host: " + printedText(request.uri.toString()));
  }
  return out;
}

// Form encoding, byte by byte: "a b&c" becomes "a+b%26c", and the UTF-8 bytes C3 A9 become
// "%C3%A9". Encoding "&" and "=" inside names and values keeps them apart from the separators
// written below.
std::string urlEncodeVars(const Params& fields) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](const std::string& text, std::string& out) {
    // The byte must be unsigned; a negative char would give c >> 4 a negative index into kHex.
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  };
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out.push_back('&');
    encode(fields[i].first, out);
    out.push_back('=');
    encode(fields[i].second, out);
  }
  return out;
}

}  // namespace brassvane::client
