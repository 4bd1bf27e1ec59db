#include "client/one_shot.h"

#include <variant>

#include "client/response_reader.h"
#include "client/tls_stream.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/printed_form.h"
#include "core/settings.h"

namespace brassvane::client {

namespace {

constexpr int kHttpPort = 80;
constexpr int kHttpsPort = 443;

// Host and port of "proxy://" + setting + "/".
Authority proxyAuthority(const std::string& setting) {
  std::optional<Uri> uri = parseUri("proxy://" + setting + "/");
  if (!uri || !uri->host || uri->host->empty()) {
    throw UserError("Invalid outgoing proxy address " + printedText(setting));
  }
  // Host and port are joined again so that parseAuthority does the number check; its port 0 means
  // that none was named.
  Authority a = parseAuthority(*uri->host + (uri->port ? ":" + *uri->port : ""));
  if (a.port == 0) a.port = kHttpPort;
  return a;
}

// Writes the whole request, then reads its answer.
ConnResult<HttpResponse> exchange(ConnFunctionsBundle& conn, const HttpRequest& request) {
  // Head and body are both written and flushed before the read, since a server still waiting for
  // part of the request may not answer, and both sides would wait.
  conn.connPut(requestHeadText(request));
  conn.connPut(request.body);
  conn.connFlush();
  return switchResponse(conn, readResponseHead(conn), request);
}

// Takes over the socket, which may be a direct connection or an open tunnel. A failure held in the
// result still passes through close() before it is returned. The request is sent as given, without
// normalizeRequest.
ConnResult<HttpResponse> tlsExchange(Fd socket, const std::string& host,
                                     const HttpRequest& request, const Timeouts& timeouts) {
  std::unique_ptr<TlsConn> tls = startTlsClient(std::move(socket), host, timeouts);
  ConnResult<HttpResponse> result = exchange(*tls, request);
  tls->close();
  return result;
}

// A CONNECT tunnel through the outgoing proxy to `target`: the socket, ready for
// TLS inside it, so nothing of an "https:" request travels in plain text. A
// failure result of the proxy's answer is handed back, not raised.
std::variant<Fd, ConnError> openTunnel(const Authority& proxy, const Authority& target,
                                       const Timeouts& timeouts) {
  std::string target_text = (target.host.find(':') != std::string::npos
                                 ? "[" + target.host + "]"
                                 : target.host) +
                            ":" + std::to_string(target.port);
  PlainConn tunnel(connectTcp(proxy.host, proxy.port, timeouts.connect), timeouts.idle,
                   Direction::kOutgoing);
  tunnel.connPut("CONNECT " + target_text + " HTTP/1.1\r\nHost: " + target_text + "\r\n\r\n");
  tunnel.connFlush();
  ConnResult<ResponseHead> head = readResponseHead(tunnel);
  if (auto* failure = std::get_if<ConnError>(&head)) return *failure;
  const ResponseHead& answer = std::get<ResponseHead>(head);
  if (answer.code / 100 != 2) {
    throw UserError("Outgoing proxy refused the tunnel to " + target_text + ": " +
                    statusDigits(answer.code) + " " + answer.reason);
  }
  if (tunnel.buffered() > 0) {
    throw UserError("Outgoing proxy sent data before the tunnel to " + target_text + " opened");
  }
  return tunnel.releaseSocket();
}

ConnResult<HttpResponse> tlsRequestThroughProxy(const HttpRequest& request,
                                                const std::string& proxy_setting,
                                                const Timeouts& timeouts) {
  Authority target = requestAuthority(request);
  // The port is filled in before the tunnel is opened because the CONNECT text always carries one.
  if (target.port == 0) target.port = kHttpsPort;
  std::variant<Fd, ConnError> tunnel =
      openTunnel(proxyAuthority(proxy_setting), target, timeouts);
  if (auto* failure = std::get_if<ConnError>(&tunnel)) return *failure;
  // TLS is started with the target's host, not the proxy's, because the server is the far end of
  // the session.
  return tlsExchange(std::move(std::get<Fd>(tunnel)), target.host, request, timeouts);
}

// Host and port of a connection address, `default_port` when it names none.
Authority connectionAuthority(const std::string& address, int default_port) {
  // Unlike a proxy setting, a connection address must bring its own scheme; "host:80" alone is not
  // completed here.
  std::optional<Uri> uri = parseUri(address);
  if (!uri || !uri->isAbsolute() || !uri->host || uri->host->empty()) {
    throw UserError("openTCPConnection: invalid connection address " + printedText(address));
  }
  Authority a = parseAuthority(*uri->host + (uri->port ? ":" + *uri->port : ""));
  if (a.port == 0) a.port = default_port;
  return a;
}

// Turns a result into the caller's answer or an exception. `name` labels both the console line and
// the error, and the returned URI is the one of the pair, not one read from the answer.
OneShotResult finish(const char* name, const std::pair<Uri, HttpRequest>& request,
                     ConnResult<HttpResponse> result) {
  if (auto* failure = std::get_if<ConnError>(&result)) {
    std::string printed = printedRequestFailure(*failure);
    consoleLine(std::string(name) + ": " + printed);
    throw UserError(std::string(name) + " [" + printed + "]");
  }
  HttpResponse& response = std::get<HttpResponse>(result);
  return {request.first, std::move(response.body), headerPairs(std::move(response.headers)),
          response.code};
}

}  // namespace

std::string printedRequestFailure(const ConnError& failure) {
  // The two kinds printed as a single word stay bare; those printed with a message get parentheses
  // around both parts.
  if (failure.kind == ConnError::Kind::kClosed || failure.kind == ConnError::Kind::kReset) {
    return "Left " + failure.printed();
  }
  return "Left (" + failure.printed() + ")";
}

ConnResult<HttpResponse> tlsRequest(const HttpRequest& request, const Timeouts& timeouts) {
  Authority target = requestAuthority(request);
  if (target.port == 0) target.port = kHttpsPort;
  return tlsExchange(connectTcp(target.host, target.port, timeouts.connect), target.host,
                     request, timeouts);
}

ConnResult<HttpResponse> plainHttpRequest(const HttpRequest& request, const Timeouts& timeouts) {
  Authority target;
  if (auto proxy = getEnvironmentValue("BRASSVANE_USE_PROXY_SERVER")) {
    target = proxyAuthority(*proxy);
  } else {
    target = requestAuthority(request);
    if (target.port == 0) target.port = kHttpPort;
  }
  PlainConn conn(connectTcp(target.host, target.port, timeouts.connect), timeouts.idle,
                 Direction::kOutgoing);
  return exchange(conn, normalizeRequest(request, {true, true}));
}

OneShotResult doHTTPreq(const std::pair<Uri, HttpRequest>& request, const Timeouts& timeouts) {
  bool https = schemeIs(request.first, "https");
  ConnResult<HttpResponse> result;
  if (auto proxy = getEnvironmentValue("BRASSVANE_USE_PROXY_SERVER")) {
    result = https ? tlsRequestThroughProxy(request.second, *proxy, timeouts)
                   : plainHttpRequest(request.second, timeouts);
  } else {
    result = https ? tlsRequest(request.second, timeouts)
                   : plainHttpRequest(request.second, timeouts);
  }
  return finish("doHTTPreq", request, std::move(result));
}

OneShotResult doHTTPSreq(const std::pair<Uri, HttpRequest>& request, const Timeouts& timeouts) {
  return finish("doHTTPSreq", request, tlsRequest(request.second, timeouts));
}

std::unique_ptr<PlainConn> openTCPConnection(const std::string& address,
                                             const Timeouts& timeouts) {
  Authority a = connectionAuthority(address, kHttpPort);
  return std::make_unique<PlainConn>(connectTcp(a.host, a.port, timeouts.connect),
                                     timeouts.idle, Direction::kOutgoing);
}

std::unique_ptr<DuplexConn> openServerConnection(const std::string& address,
                                                 const Timeouts& timeouts) {
  // An address that cannot be parsed is not "https:" either, so it ends in the error that
  // connectionAuthority raises for the plain route.
  if (!isHttpsAddress(address)) return openTCPConnection(address, timeouts);
  Authority a = connectionAuthority(address, kHttpsPort);
  return startTlsClient(connectTcp(a.host, a.port, timeouts.connect), a.host, timeouts);
}

std::unique_ptr<DuplexConn> openTunnelledConnection(const std::string& proxy_address,
                                                    const std::string& server_address,
                                                    const Timeouts& timeouts) {
  // The defaults differ: 443 for the server inside the tunnel, 80 for the proxy. Both addresses
  // are checked before any connection is made.
  Authority target = connectionAuthority(server_address, kHttpsPort);
  std::variant<Fd, ConnError> tunnel =
      openTunnel(connectionAuthority(proxy_address, kHttpPort), target, timeouts);
  if (auto* failure = std::get_if<ConnError>(&tunnel)) {
    throw UserError("Outgoing proxy: no answer to the tunnel request (" +
                    printedRequestFailure(*failure) + ")");
  }
  return startTlsClient(std::move(std::get<Fd>(tunnel)), target.host, timeouts);
}

bool isHttpsAddress(const std::string& address) {
  std::optional<Uri> uri = parseUri(address);
  return uri && schemeIs(*uri, "https");
}

}  // namespace brassvane::client
