// Looking at what a new browser connection has already brought, before anyone
// reads it.
#pragma once

#include <vector>

namespace brassvane::server {

// True when the socket already holds a whole request head that announces no
// body, so that reading the request cannot wait for the browser. Takes nothing
// from the socket; `buffer` is scratch room and bounds the head looked for.
// Whatever is in doubt (a body of any kind, a head not complete yet or longer
// than the buffer, nothing sent yet) gives false.
bool wholeRequestWaiting(int fd, std::vector<char>& buffer);

}  // namespace brassvane::server
