// Who the local port serves: only the browser of this computer, reached by a
// loopback name. A web page that rebinds its own host name to 127.0.0.1 sends
// its own name as Host, and a page of another site that posts here sends its
// own Origin; both are refused.
#pragma once

#include <string_view>

#include "client/http_message.h"

namespace brassvane::server {

// "localhost", "127.0.0.1" or "[::1]" (names without regard to case), alone or
// followed by ":" and the listening port.
bool isLocalAuthority(std::string_view authority, int port);

// Exactly one Host header, naming a local authority; a request target in
// absolute form must name one too.
bool hostAllowed(const client::HttpRequest& request, int port);

// No Origin header, or "http://" and a local authority, or "null" from a fetch
// whose Sec-Fetch-Site is "same-origin" or "none". The program's own pages are
// served only to such requests.
bool originAllowed(const client::HttpRequest& request, int port);

}  // namespace brassvane::server
