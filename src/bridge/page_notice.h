// Coloured notices placed near the top of a game page's main content, used to show
// a script's failure on the page it was producing.
#pragma once

#include <string>

namespace brassvane::bridge {

// The page with the notice block and "<br>" inserted before the last content
// marker "<div style='overflow: auto'><center><table" that is not at the very
// start and is followed, at least one character later, by "</body></html>";
// without such a marker, the short notice followed by the whole page. Colour and
// message are escaped as HTML, so that they show as the text they are.
std::string addPageNotice(const std::string& colour, const std::string& message,
                          const std::string& page);

// addPageNotice with "red". Pages are bytes, passed through unchanged.
std::string addErrorNotice(const std::string& message, const std::string& page);

}  // namespace brassvane::bridge
