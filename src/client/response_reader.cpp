#include "client/response_reader.h"

#include <cctype>
#include <cstdint>

#include "core/console.h"
#include "core/printed_form.h"
#include "core/query_params.h"

namespace brassvane::client {

namespace {

ConnResult<HttpResponse> readBody(ConnFunctionsBundle& conn, const ResponseHead& head) {
  HttpResponse response{head.code, head.reason, head.headers, {}};
  if (const Header* te = findHeader(head.headers, "Transfer-Encoding")) {
    std::string coding;
    for (unsigned char c : te->value) {
      if (std::isalnum(c)) coding.push_back(static_cast<char>(std::tolower(c)));
    }
    if (coding != "chunked") return ConnError::parse("switchResponse Unknown Transfer-Encoding");
    auto body = readChunkedBody(conn);
    if (auto* failure = std::get_if<ConnError>(&body)) return *failure;
    response.body = std::move(std::get<std::string>(body));
    return response;
  }
  if (const Header* cl = findHeader(head.headers, "Content-Length")) {
    std::optional<long long> length = readValueMaybe<long long>(cl->value);
    if (!length) return ConnError::parse("unrecognized content-length value " + cl->value);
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
  response.body = conn.connGetContents();
  return response;
}

}  // namespace

std::vector<std::string> readHeadLines(ConnFunctionsBundle& conn) {
  std::vector<std::string> lines;
  for (;;) {
    lines.push_back(conn.connGetLine());
    if (lines.back() == "\r\n") return lines;
  }
}

ConnResult<ResponseHead> readResponseHead(ConnFunctionsBundle& conn) {
  return parseResponseHead(readHeadLines(conn));
}

ConnResult<HttpResponse> switchResponse(ConnFunctionsBundle& conn,
                                        const ConnResult<ResponseHead>& first_head,
                                        const HttpRequest& request) {
  ConnResult<ResponseHead> head = first_head;
  for (;;) {
    if (auto* failure = std::get_if<ConnError>(&head)) return *failure;
    const ResponseHead& h = std::get<ResponseHead>(head);
    Classification next = classifyStatus(request.method, h.code);
    switch (next.step) {
      case NextStep::kContinue:
        // Every caller has written the whole request, body included, before it
        // reads: an interim answer only means that another head follows.
        head = readResponseHead(conn);
        continue;
      case NextStep::kDone:
        return HttpResponse{h.code, h.reason, h.headers, {}};
      case NextStep::kDie:
        return ConnError::parse("Invalid response: " + next.message);
      case NextStep::kRetry:
        // The reader never writes: sending the request again here would put a
        // second copy on a connection that other requests may follow. A refused
        // expectation is the final answer, with its body.
        [[fallthrough]];
      case NextStep::kExpectBody:
        return readBody(conn, h);
    }
  }
}

ConnResult<std::string> readChunkedBody(ConnFunctionsBundle& conn) {
  std::string body;
  for (;;) {
    std::string line = conn.connGetLine();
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
      readHeadLines(conn);  // The trailer; its headers are not kept.
      return body;
    }
    std::string chunk = conn.connGet(static_cast<long long>(size));
    if (chunk.size() < size) {
      return ConnError::parse("readChunkedBody Chunk ended after " +
                              std::to_string(chunk.size()) + " of " + std::to_string(size) +
                              " bytes");
    }
    body += chunk;
    conn.connGetLine();  // The line ending after the data.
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
  } else {
    request.method = RequestMethod{RequestMethod::kPost, {}};
    request.body = urlEncodeVars(*fields);
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    request.headers.push_back({"Content-Length", std::to_string(request.body.size())});
  }
  return {uri, normalizeRequest(std::move(request), {for_proxy, false})};
}

HeaderPairs headerPairs(const Headers& headers) {
  HeaderPairs pairs;
  pairs.reserve(headers.size());
  for (const Header& h : headers) pairs.emplace_back(h.name, h.value);
  return pairs;
}

}  // namespace brassvane::client
