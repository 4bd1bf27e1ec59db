// Lines on the console (standard output and standard error), each written whole
// so that lines of different threads never mix, with passwords masked.
#pragma once

#include <string_view>

namespace brassvane {

// Writes the text, its "password" and "secretkey" values masked as the logs
// mask them, and a line feed to standard output in one write and flushes.
void consoleLine(std::string_view text);

// The same on standard error.
void consoleErrorLine(std::string_view text);

}  // namespace brassvane
