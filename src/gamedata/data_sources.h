// Downloading data files with the mirror as fallback, and the reader of the
// other client's tab-separated data files.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gamedata/remote_sources.h"

namespace brassvane::gamedata {

// The body of `first`; when that request fails in any way, prints
// "load_data_file exception: " + the failure and returns the body of `second`,
// whose failure reaches the caller. Only the requests are guarded: a body that
// later fails to parse never sends anyone to the mirror.
std::string load_data_file(const RemoteAddress& first, const RemoteAddress& second);

// The text cut at each line feed; a last line without one still counts, carriage
// returns stay in their lines. The empty text gives no lines.
std::vector<std::string> splitLines(std::string_view text);

// The fields of a line, cut at every tab.
std::vector<std::string> splitFields(std::string_view line);

using Row = std::vector<std::string>;

// The kept rows of a data file's text: the header line dropped, then empty lines
// and lines beginning with "#" dropped, each remaining line cut into fields.
// The empty text (no header line) fails.
std::vector<Row> dataFileRows(std::string_view text, const std::string& file_name);

// Downloads the other client's data file (source, then mirror) and returns the
// row parser's results for its rows, in file order.
template <typename T>
std::vector<T> loadDataFileRows(const std::string& file_name,
                                const std::function<std::optional<T>(const Row&)>& parser) {
  std::string text = load_data_file(dataSourceAddress(file_name), dataMirrorAddress(file_name));
  std::vector<T> out;
  for (const Row& row : dataFileRows(text, file_name)) {
    if (auto value = parser(row)) out.push_back(std::move(*value));
  }
  return out;
}

}  // namespace brassvane::gamedata
