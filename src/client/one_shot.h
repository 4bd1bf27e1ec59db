// Requests that use a connection of their own (plain, TLS, or through the
// outgoing proxy), and opening the kept-open connections of the connection manager.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "client/conn_stream.h"
#include "client/http_message.h"
#include "client/socket.h"
#include "core/records.h"

namespace brassvane::client {

// The answer of a one-shot request. No redirect is followed, so `uri` is the
// requested one.
struct OneShotResult {
  Uri uri;
  std::string body;
  HeaderPairs headers;
  int code = 0;
};

// One request to an absolute URL. With BRASSVANE_USE_PROXY_SERVER set (read on
// every call) it goes through that proxy: plain requests as they are, "https:"
// ones through a CONNECT tunnel. Without it "https:" (in any case) goes over
// TLS, anything else plain. A failure result of the answer reader prints
// "doHTTPreq: " and the printed failure and raises UserError "doHTTPreq [...]";
// other failures are raised as they come.
OneShotResult doHTTPreq(const std::pair<Uri, HttpRequest>& request, const Timeouts& timeouts = {});

// The same, always over TLS and never through the proxy ("doHTTPSreq" texts).
OneShotResult doHTTPSreq(const std::pair<Uri, HttpRequest>& request,
                         const Timeouts& timeouts = {});

// One request over a new TLS connection to the host the request names, at the
// URL's port (443 when it names none); the close alert follows the answer.
ConnResult<HttpResponse> tlsRequest(const HttpRequest& request, const Timeouts& timeouts = {});

// One request over a new plain connection, to the request's host or to the
// outgoing proxy, with "Connection: close" as its first header.
ConnResult<HttpResponse> plainHttpRequest(const HttpRequest& request,
                                          const Timeouts& timeouts = {});

// A plain stream to the host and port (80 when none) of a connection address
// such as "http://host:port/" or "proxy://host:port/".
std::unique_ptr<PlainConn> openTCPConnection(const std::string& address,
                                             const Timeouts& timeouts = {});

// The stream the connection manager keeps open to a connection address: for
// "https:" a TLS session to its host and port (443 when none), the certificate
// checked for that host, so that cookies and form tokens never cross in the
// clear; for any other address the plain stream of openTCPConnection.
std::unique_ptr<DuplexConn> openServerConnection(const std::string& address,
                                                 const Timeouts& timeouts = {});

// The kept-open stream to an "https:" server address through the outgoing proxy
// ("proxy://host:port/"): a CONNECT tunnel to the server's host and port (443
// when none), then TLS inside it, never the requests in plain text.
std::unique_ptr<DuplexConn> openTunnelledConnection(const std::string& proxy_address,
                                                    const std::string& server_address,
                                                    const Timeouts& timeouts = {});

// The address names the "https:" scheme, in any case.
bool isHttpsAddress(const std::string& address);

// "Left ErrorClosed", "Left (ErrorParse \"...\")".
std::string printedRequestFailure(const ConnError& failure);

}  // namespace brassvane::client
