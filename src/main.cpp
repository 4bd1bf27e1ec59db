// Brassvane: a local proxy for the browser game Qelmarch.
#include <cstdio>

#include "core/settings.h"

#ifdef BRASSVANE_HAVE_SERVER
#include "server/program_entry.h"
#endif

int main(int argc, char** argv) {
#ifdef BRASSVANE_HAVE_SERVER
  return brassvane::server::programMain(argc, argv);
#else
  (void)argc;
  (void)argv;
  std::printf("%s\n", brassvane::clientIdentification.c_str());
  return 0;
#endif
}
