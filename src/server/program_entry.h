// The process entry: the broken-pipe guard, the console, the scripts check,
// the port setting, and the server built from the program's real parts.
#pragma once

#include "server/proxy_server.h"

namespace brassvane::server {

// Runs the program; the exit status that runMain gives.
int programMain(int argc, char** argv);

// The body of the program: prints the start-up line(s), runs the server and
// reports a failure that ends it as "mainError: " + its text, then prints
// "Done! (main finished)". The exit status: 0 after a shutdown request or an
// interrupt (SIGINT, SIGTERM), 1 after any other failure that ends the program.
int runMain();

// The server's parts as the program uses them.
ServerParts programParts();

}  // namespace brassvane::server
