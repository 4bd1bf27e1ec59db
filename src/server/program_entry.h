// The process entry: the broken-pipe guard, the console, the scripts check,
// the port setting, and the server built from the program's real parts.
#pragma once

#include "server/proxy_server.h"

namespace brassvane::server {

// Runs the program; the exit status (0 unless the start itself fails).
int programMain(int argc, char** argv);

// The body of the program: prints the start-up line(s), runs the server and
// reports a failure that ends it as "mainError: " + its text, then prints
// "Done! (main finished)".
void runMain();

// The server's parts as the program uses them.
ServerParts programParts();

}  // namespace brassvane::server
