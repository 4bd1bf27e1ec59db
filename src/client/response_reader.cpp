#include "client/response_reader.h"

#include <cctype>
#include <cstdint>

#include "client/socket.h"
#include "core/console.h"
#include "core/printed_form.h"
#include "core/query_params.h"

namespace brassvane::client {

namespace {

ConnError bodyTooLarge(size_t max_bytes) {
  return ConnError::overLimit(413, "switchResponse Body larger than " +
                                       std::to_string(max_bytes) + " bytes");
}

// The one Content-Length of the head; several that say different things are a
// framing failure (RFC 9112 section 6.3), since each would end the body at
// another place. Repeats of one value are that value.
ConnResult<const Header*> contentLengthHeader(const Headers& headers) {
  const Header* first = nullptr;
  for (const Header& h : headers) {
    if (h.name != "Content-Length") continue;
    if (!first) {
      first = &h;
    } else if (h.value != first->value) {
      return ConnError::parse("switchResponse Different Content-Length values " + first->value +
                              " and " + h.value);
    }
  }
  return first;
}

ConnResult<HttpResponse> readBody(ConnFunctionsBundle& conn, ResponseHead&& head,
                                  const ReadLimits& limits) {
  HttpResponse response{head.code, std::move(head.reason), std::move(head.headers), {}};
  if (const Header* te = findHeader(response.headers, "Transfer-Encoding")) {
    std::string coding;
    for (unsigned char c : te->value) {
      if (std::isalnum(c)) coding.push_back(static_cast<char>(std::tolower(c)));
    }
    if (coding != "chunked") return ConnError::parse("switchResponse Unknown Transfer-Encoding");
    auto body = readChunkedBody(conn, limits);
    if (auto* failure = std::get_if<ConnError>(&body)) return *failure;
    response.body = std::move(std::get<std::string>(body));
    return response;
  }
  ConnResult<const Header*> length_header = contentLengthHeader(response.headers);
  if (auto* failure = std::get_if<ConnError>(&length_header)) return *failure;
  if (const Header* cl = std::get<const Header*>(length_header)) {
    std::optional<long long> length = readValueMaybe<long long>(cl->value);
    if (!length) return ConnError::parse("unrecognized content-length value " + cl->value);
    // Refused before a byte is read: the announced body will not be taken.
    if (*length > 0 && static_cast<unsigned long long>(*length) > limits.body) {
      return bodyTooLarge(limits.body);
    }
    response.body = conn.connGet(*length);
    // A stream that ends early would otherwise pass a cut page on as whole.
    if (static_cast<long long>(response.body.size()) < *length) {
      return ConnError::parse("switchResponse Body ended after " +
                              std::to_string(response.body.size()) + " of " +
                              std::to_string(*length) + " bytes");
    }
    return response;
  }
  consoleLine("WARNING! No content-length header!");
  response.body = conn.connGetContentsAtMost(limits.body);
  if (response.body.size() > limits.body) return bodyTooLarge(limits.body);
  return response;
}

}  // namespace

std::vector<std::string> readHeadLines(ConnFunctionsBundle& conn, size_t max_bytes) {
  std::vector<std::string> lines;
  size_t left = max_bytes;
  for (;;) {
    if (left == 0) {
      throw IoError("readHeadLines: answer head larger than " + std::to_string(max_bytes) +
                    " bytes");
    }
    std::string line;
    try {
      line = conn.connGetLineAtMost(left);
    } catch (const LineTooLong&) {
      // The line is longer than what is left of the head's bound.
      throw IoError("readHeadLines: answer head larger than " + std::to_string(max_bytes) +
                    " bytes");
    }
    left -= line.size();
    lines.push_back(std::move(line));
    if (lines.back() == "\r\n" || lines.back() == "\n") return lines;
  }
}

ConnResult<ResponseHead> readResponseHead(ConnFunctionsBundle& conn, const ReadLimits& limits) {
  return parseResponseHead(readHeadLines(conn, limits.head));
}

ConnResult<HttpResponse> switchResponse(ConnFunctionsBundle& conn,
                                        ConnResult<ResponseHead> head,
                                        const HttpRequest& request, const ReadLimits& limits) {
  // The interim heads of one answer share the head bound: each alone is small,
  // and a server that sends them without end never falls silent, so nothing
  // else would end the answer.
  size_t interim_bytes = 0;
  for (;;) {
    if (auto* failure = std::get_if<ConnError>(&head)) return std::move(*failure);
    ResponseHead& h = std::get<ResponseHead>(head);
    Classification next = classifyStatus(request.method, h.code);
    switch (next.step) {
      case NextStep::kContinue:
        // Every caller has written the whole request, body included, before it
        // reads: an interim answer only means that another head follows.
        interim_bytes += h.size;
        if (interim_bytes > limits.head) {
          throw IoError("switchResponse: interim answers larger than " +
                        std::to_string(limits.head) + " bytes");
        }
        head = readResponseHead(conn, limits);
        continue;
      case NextStep::kDone:
        return HttpResponse{h.code, std::move(h.reason), std::move(h.headers), {}};
      case NextStep::kDie:
        return ConnError::parse("Invalid response: " + next.message);
      case NextStep::kRetry:
        // The reader never writes: sending the request again here would put a
        // second copy on a connection that other requests may follow. A refused
        // expectation is the final answer, with its body.
        [[fallthrough]];
      case NextStep::kExpectBody:
        return readBody(conn, std::move(h), limits);
    }
  }
}

ConnResult<std::string> readChunkedBody(ConnFunctionsBundle& conn, const ReadLimits& limits) {
  std::string body;
  for (;;) {
    std::string line = conn.connGetLineAtMost(limits.head);
    if (line.empty() || hexDigitValue(line[0]) < 0) {
      return ConnError::parse("readChunkedBody Invalid chunk size line: " + line);
    }
    uint64_t size = 0;
    for (size_t i = 0; i < line.size() && hexDigitValue(line[i]) >= 0; ++i) {
      if (size > (static_cast<uint64_t>(INT64_MAX) >> 4)) {
        return ConnError::parse("readChunkedBody Chunk size too large: " + line);
      }
      size = size * 16 + static_cast<uint64_t>(hexDigitValue(line[i]));
    }
    if (size == 0) {
      readHeadLines(conn, limits.head);  // The trailer; its headers are not kept.
      return body;
    }
    if (size > limits.body - body.size()) return bodyTooLarge(limits.body);
    std::string chunk = conn.connGet(static_cast<long long>(size));
    if (chunk.size() < size) {
      return ConnError::parse("readChunkedBody Chunk ended after " +
                              std::to_string(chunk.size()) + " of " + std::to_string(size) +
                              " bytes");
    }
    if (body.empty()) {
      body = std::move(chunk);
    } else {
      body += chunk;
    }
    conn.connGetLineAtMost(limits.head);  // The line ending after the data.
  }
}

std::pair<Uri, HttpRequest> buildRequest(const std::string& user_agent,
                                         const std::optional<std::string>& cookie,
                                         const Uri& uri, const OptParams& fields,
                                         bool for_proxy) {
  HttpRequest request;
  request.uri = uri;
  if (cookie) request.headers.push_back({"Cookie", *cookie});
  request.headers.push_back({"User-Agent", user_agent});
  if (!fields) {
    request.method = RequestMethod{RequestMethod::kGet, {}};
  } else if (fields.rawBody) {
    request.method = RequestMethod{RequestMethod::kPost, {}};
    request.body = fields.rawBody->bytes;
    request.headers.push_back({"Content-Type", fields.rawBody->contentType});
    request.headers.push_back({"Content-Length", std::to_string(request.body.size())});
  } else {
    request.method = RequestMethod{RequestMethod::kPost, {}};
    request.body = urlEncodeVars(*fields);
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    request.headers.push_back({"Content-Length", std::to_string(request.body.size())});
  }
  return {uri, normalizeRequest(std::move(request), {for_proxy, false})};
}

HeaderPairs headerPairs(Headers headers) {
  HeaderPairs pairs;
  pairs.reserve(headers.size());
  for (Header& h : headers) pairs.emplace_back(std::move(h.name), std::move(h.value));
  return pairs;
}

}  // namespace brassvane::client
