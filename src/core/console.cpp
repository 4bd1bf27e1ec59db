#include "core/console.h"

#include <cstdio>
#include <string>

#include "core/password_mask.h"

namespace brassvane {

namespace {

void writeLine(std::FILE* stream, std::string_view text) {
  // A line may quote a URL, a form or a failure that names one: a password in
  // it is masked here, so that no caller has to remember to.
  std::string line = maskPasswordsInText(text);
  line.push_back('\n');
  // One fwrite holds the stream's lock for the whole line. A console that cannot
  // be written to is not worth failing the caller for.
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

void consoleLine(std::string_view text) { writeLine(stdout, text); }

void consoleErrorLine(std::string_view text) { writeLine(stderr, text); }

}  // namespace brassvane
