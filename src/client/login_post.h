// Posting the game's login form on behalf of the browser: over plain HTTP with
// the server's redirects followed, or over TLS with none followed. Both post
// without a cookie and report neither header values nor the reply page on the
// console.
#pragma once

#include <string>

#include "core/records.h"
#include "core/uri.h"

namespace brassvane::client {

// Whether a login form goes over plain HTTP: when its first field named exactly
// "password" is there with an empty value. The form then carries the game's
// challenge response instead of the password, which is what the plain login
// expects; any other form goes over TLS.
bool loginUsesPlainHttp(const Params& fields);

// Prints "posting login!", posts the fields to the login URI (resolved against
// the server base) through requestFollowingRedirect, and returns the last page,
// its final URI and the "Set-Cookie" and "Location" pairs of the result in order.
// `ref` is not used.
PageResult postLogin(const Uri& login_uri, const Params& fields, const RefType& ref,
                     const std::string& user_agent, const Uri& server_base);

// Where the TLS login goes: the login URI resolved against the base; for a base
// that is not "https:" the scheme becomes "https" and the port 443 (the
// test-only BRASSVANE_TEST_HTTPS_LOGIN_PORT names another), since the port of a
// plain base address is that of the plain server.
Uri httpsLoginUri(const Uri& login_uri, const Uri& server_base);

// Prints "posting https login!", posts the fields over TLS to httpsLoginUri
// (never through the outgoing proxy, no redirect followed), prints "response: "
// and that URI, and returns the reply page, that URI and the reply's
// "Set-Cookie" pairs. `ref` is not used.
PageResult postHttpsLogin(const Uri& login_uri, const Params& fields, const RefType& ref,
                          const std::string& user_agent, const Uri& server_base);

}  // namespace brassvane::client
