#include "bridge/page_notice.h"

#include <string_view>

#include "core/html_text.h"

namespace brassvane::bridge {
namespace {

constexpr std::string_view kContentMarker = "<div style='overflow: auto'><center><table";
constexpr std::string_view kPageEnd = "</body></html>";

// Where the notice goes, or npos. The split prefix / marker / middle / page end /
// rest with the longest prefix: the latest page end leaves the most room, and the
// marker must start at 1 or later and end at least one character before it.
std::size_t noticePosition(std::string_view page) {
  std::size_t end = page.rfind(kPageEnd);
  if (end == std::string_view::npos || end < kContentMarker.size() + 2) return std::string_view::npos;
  std::size_t marker = page.rfind(kContentMarker, end - kContentMarker.size() - 1);
  if (marker == std::string_view::npos || marker == 0) return std::string_view::npos;
  return marker;
}

}  // namespace

std::string addPageNotice(const std::string& colour, const std::string& message,
                          const std::string& page) {
  // A message quotes what the game server or a script said (a redirect's
  // address, a failure text): it must show as text, never act as markup.
  const std::string notice =
      "<pre style=\"color: " + escapeHtml(colour) + "\">" + escapeHtml(message) + "</pre>";
  std::size_t at = noticePosition(page);
  if (at == std::string::npos) return notice + page;
  std::string block =
      "<center><table width=95%><tr><td>" + notice + "</td></tr></table></center><br>";
  std::string out;
  out.reserve(page.size() + block.size());
  out.append(page, 0, at).append(block).append(page, at, std::string::npos);
  return out;
}

std::string addErrorNotice(const std::string& message, const std::string& page) {
  return addPageNotice("red", message, page);
}

}  // namespace brassvane::bridge
