// The printed value form: the one text encoding of stored values (cache files,
// map files, page-load rows, log lines) and of texts shown in messages.
#pragma once

#include <string>
#include <string_view>

namespace brassvane {

// A text in printed form: quoted and escaped, ASCII only.
std::string printedText(std::string_view text);

}  // namespace brassvane
