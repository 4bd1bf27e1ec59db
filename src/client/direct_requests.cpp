#include "client/direct_requests.h"

#include <algorithm>

#include "client/one_shot.h"
#include "client/response_reader.h"
#include "core/ascii_case.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/password_mask.h"
#include "core/printed_form.h"
#include "core/query_params.h"
#include "core/text_log.h"

namespace brassvane::client {

namespace {

std::string effectivePort(const Uri& uri) {
  if (uri.port && !uri.port->empty()) return *uri.port;
  if (schemeIs(uri, "http")) return "80";
  if (schemeIs(uri, "https")) return "443";
  return "";
}

}  // namespace

void failTooManyRedirects() {
  throw InternalError("Too many redirects (more than " + std::to_string(kMaxRedirects) + ")");
}

bool cookieAllowedFor(const Uri& target, const Uri& server_base, bool cookie_from_tls) {
  if (cookie_from_tls && schemeIs(target, "http")) return false;
  return equalsIgnoringCase(target.scheme.value_or(""), server_base.scheme.value_or("")) &&
         equalsIgnoringCase(target.host.value_or(""), server_base.host.value_or("")) &&
         effectivePort(target) == effectivePort(server_base);
}

// Without a ";" find gives npos and the whole value is kept; "a=1; path=/" gives "a=1".
std::string cookieOfSetCookie(const std::string& value) { return value.substr(0, value.find(';')); }

std::string cookieName(const std::string& cookie) {
  size_t eq = cookie.find('=');
  return eq == std::string::npos ? std::string() : cookie.substr(0, eq);
}

void checkRedirectScheme(const Uri& absolute_target, const std::string& location) {
  if (schemeIs(absolute_target, "http") || schemeIs(absolute_target, "https")) return;
  throw InternalError("Unsupported redirect location from server (only http: and https: are "
                      "followed): " +
                      location);
}

// A relative location is returned as it stands; the caller resolves it. The failure text quotes
// the location as received, not the form with "+".
Uri redirectTarget(const std::string& location, const std::string& console_prefix) {
  if (std::optional<Uri> target = parseUri(location)) return *target;
  consoleLine(console_prefix + logText(printedText(location)));
  std::string plussed = location;
  std::replace(plussed.begin(), plussed.end(), ' ', '+');
  if (std::optional<Uri> target = parseUri(plussed)) return *target;
  throw InternalError("Invalid redirect location from server: " + location);
}

std::string getUrlText(const std::string& user_agent, const Uri& uri, const Timeouts& timeouts) {
  return doHTTPreq(buildRequest(user_agent, std::nullopt, uri, std::nullopt, true), timeouts).body;
}

std::string postUrlText(const std::string& user_agent, const Uri& uri, const Params& fields,
                        const Timeouts& timeouts) {
  return doHTTPreq(buildRequest(user_agent, std::nullopt, uri, fields, true), timeouts).body;
}

PageResult postHttpsForm(const Uri& uri, const OptParams& fields, const RequestIdentity& identity,
                         const Timeouts& timeouts) {
  Uri absolute = resolveUri(identity.serverBaseUri, uri);
  OneShotResult answer = doHTTPSreq(
      buildRequest(identity.userAgent, identity.cookie, absolute, fields, true), timeouts);
  HeaderPairs cookies;
  for (const auto& pair : answer.headers) {
    if (pair.first == "Set-Cookie") cookies.push_back(pair);
  }
  return {std::move(answer.body), answer.uri, std::move(cookies)};
}

PageResult requestFollowingRedirect(const Uri& uri, const OptParams& fields,
                                    const RequestIdentity& identity, int max_redirects,
                                    const Timeouts& timeouts) {
  Uri target = uri;
  OptParams hop_fields = fields;  // Sent with the first request only.
  std::optional<std::string> cookie = identity.cookie;
  bool cookie_from_tls = false;
  HeaderPairs chain_cookies;
  for (int redirects = 0;; ++redirects) {
    Uri absolute = resolveUri(identity.serverBaseUri, target);
    std::optional<std::string> sent;
    if (cookie && cookieAllowedFor(absolute, identity.serverBaseUri, cookie_from_tls)) sent = cookie;
    OneShotResult answer =
        doHTTPreq(buildRequest(identity.userAgent, sent, absolute, hop_fields, true), timeouts);

    if (const std::string* set_cookie = firstParamValue(answer.headers, "Set-Cookie")) {
      cookie = cookieOfSetCookie(*set_cookie);
      cookie_from_tls = schemeIs(absolute, "https");
      consoleLine("set-cookie_single: " + cookieName(*cookie));
    }
    if (answer.code / 100 != 3) {
      HeaderPairs headers = std::move(chain_cookies);
      headers.insert(headers.end(), answer.headers.begin(), answer.headers.end());
      return {std::move(answer.body), answer.uri, std::move(headers)};
    }
    const std::string* location = firstParamValue(answer.headers, "Location");
    if (!location) throw InternalError("Error parsing redirect: No location header");
    if (redirects >= max_redirects) failTooManyRedirects();
    target = redirectTarget(*location, "parse failure, invalid URL received from server: ");
    checkRedirectScheme(resolveUri(identity.serverBaseUri, target), *location);
    for (const auto& pair : answer.headers) {
      if (pair.first == "Set-Cookie") chain_cookies.push_back(pair);
    }
    hop_fields.reset();
  }
}

}  // namespace brassvane::client
