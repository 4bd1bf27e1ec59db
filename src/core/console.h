// Lines on the console (standard output), each written whole so that lines of
// different threads never mix.
#pragma once

#include <string_view>

namespace brassvane {

// Writes the text and a line feed to standard output in one write and flushes.
void consoleLine(std::string_view text);

}  // namespace brassvane
