// Game-server and download requests that use a connection of their own: page
// text by GET or POST, the TLS form post, and requests that follow redirects,
// carrying the session cookie from one answer to the next.
#pragma once

#include <optional>
#include <string>

#include "client/socket.h"
#include "core/records.h"

namespace brassvane::client {

// Redirects followed for one request at most, relative and absolute together.
inline constexpr int kMaxRedirects = 20;

// The failure of a request whose redirects go on past kMaxRedirects.
[[noreturn]] void failTooManyRedirects();

// The cookie, User-Agent and base URI that a game-server request carries.
struct RequestIdentity {
  std::optional<std::string> cookie;
  std::string userAgent;
  Uri serverBaseUri;
};

// The body of a GET of an absolute URI (no cookie, no redirect followed, status
// not looked at).
std::string getUrlText(const std::string& user_agent, const Uri& uri,
                       const Timeouts& timeouts = {});
// The same for a form POST of the fields (an empty list still posts).
std::string postUrlText(const std::string& user_agent, const Uri& uri, const Params& fields,
                        const Timeouts& timeouts = {});

// A form post over TLS (never through the outgoing proxy) to the URI resolved
// against the base; no redirect is followed. The page's headers are only its
// "Set-Cookie" pairs.
PageResult postHttpsForm(const Uri& uri, const OptParams& fields, const RequestIdentity& identity,
                         const Timeouts& timeouts = {});

// A request to the URI resolved against the base, following redirects (GETs,
// resolved against the base, to http: and https: addresses only) for at most
// `max_redirects` hops. The cookie of an answer's first "Set-Cookie" (up to its
// ";") travels on to the next hop, and is sent only to the game server's own
// scheme, host and port; a cookie set over TLS never goes to an "http:" address.
// The page's headers are the "Set-Cookie" pairs of every redirecting answer,
// then all headers of the last one.
PageResult requestFollowingRedirect(const Uri& uri, const OptParams& fields,
                                    const RequestIdentity& identity,
                                    int max_redirects = kMaxRedirects,
                                    const Timeouts& timeouts = {});

// Whether a cookie may go to `target`: the same scheme, host and port (default
// ports counted) as the game server's base, and not from TLS to plain HTTP.
bool cookieAllowedFor(const Uri& target, const Uri& server_base, bool cookie_from_tls);

// The cookie of a "Set-Cookie" value: the text before its first ";".
std::string cookieOfSetCookie(const std::string& value);
// The name of a cookie: the text before its first "=" (empty without one).
std::string cookieName(const std::string& cookie);

// Refuses a redirect whose absolute target is not an http: or https: address
// (the scheme in any case): only those are followed, as HTTP or over TLS. The
// InternalError names the Location.
void checkRedirectScheme(const Uri& absolute_target, const std::string& location);

// A Location value as a URI reference; a value that does not parse prints
// `console_prefix` and the printed value, then is parsed again with each space
// as "+". Fails when that does not parse either.
Uri redirectTarget(const std::string& location, const std::string& console_prefix);

}  // namespace brassvane::client
