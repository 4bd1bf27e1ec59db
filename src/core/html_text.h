// Text placed into the program's own HTML pages.
#pragma once

#include <string>
#include <string_view>

namespace brassvane {

// The text with "&", "<", ">", the double and the single quote written as
// character references, so it shows as itself in element content and in a
// quoted attribute value. Other bytes are kept.
std::string escapeHtml(std::string_view text);

}  // namespace brassvane
