/*
 * Fetches a data file from one of two addresses and cuts its text into lines, then tab-separated
 * fields. dataFileRows joins the two cutters and filters out what is not data.
 */
#include "gamedata/data_sources.h"

#include <exception>

#include "core/errors.h"
#include "core/console.h"

namespace brassvane::gamedata {

namespace {

// A text that is no URI throws here too, so for load_data_file it counts as a failed request.
std::string fetchAddress(const RemoteAddress& address) {
  return fetchUrlText(uriFromString(address.text()));
}

}  // namespace

std::string load_data_file(const RemoteAddress& first, const RemoteAddress& second) {
  try {
    return fetchAddress(first);
  } catch (...) {
    consoleLine("load_data_file exception: " + shownFailure(std::current_exception()));
  }
  return fetchAddress(second);
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    // Steps over the line feed: "a\n\nb" gives "a", "" and "b", while "a\n" gives just "a".
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> splitFields(std::string_view line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t end = line.find('\t', start);
    if (end == std::string_view::npos) {
      // The rest is added even when empty, so "a\t" gives two fields and columns keep their
      // positions.
      fields.emplace_back(line.substr(start));
      return fields;
    }
    fields.emplace_back(line.substr(start, end - start));
    start = end + 1;
  }
}

std::vector<Row> dataFileRows(std::string_view text, const std::string& file_name) {
  if (text.empty()) throw UserError("the data file " + file_name + " arrived empty");
  std::vector<std::string> lines = splitLines(text);
  std::vector<Row> rows;
  // Starts at 1 to drop the header; a text with nothing but a header gives no rows and no error.
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty() || line[0] == '#') continue;
    rows.push_back(splitFields(line));
  }
  return rows;
}

}  // namespace brassvane::gamedata
