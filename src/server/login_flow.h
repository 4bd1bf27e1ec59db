// The login flow: the browser's login form is posted to the game server by the
// program itself; with the session cookie of the reply the new character's
// status is read and its state loaded, the compression of its earlier run logs
// is started, and the browser is sent on into the game with the new cookie.
#pragma once

#include "core/records.h"
#include "server/response.h"

namespace brassvane::server {

// What the page request handler gives the login flow.
struct LoginRequest {
  const RefType& incoming;   // The queue item's context: the source of the login context.
  const Uri& requested;      // "/login.php" with its query.
  const OptParams& fields;   // The browser's form, in body order (always present).
  const RefType& ref;        // The request context (the browser's old cookie).
};

// Posts the form (plain when its first "password" is empty, else over TLS) and
// answers: without a session cookie the reply page as a game page; with one a
// 302 carrying the reply's "Set-Cookie" and "Location" pairs, plus "Location:
// game.php" when the reply had none. A failure after the cookie came back is
// reported on the console and answered with the same 302; a failure of the post
// itself is raised. No console line shows the cookie's value or a form value.
Response handleLogin(const LoginRequest& request);

}  // namespace brassvane::server
