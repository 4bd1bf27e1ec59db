// Brassvane: a local proxy for the browser game Qelmarch.
#include "server/program_entry.h"

int main(int argc, char** argv) { return brassvane::server::programMain(argc, argv); }
