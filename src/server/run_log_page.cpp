#include "server/run_log_page.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "client/http_message.h"
#include "core/character_file_name.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/html_text.h"
#include "core/platform.h"
#include "core/printed_form.h"
#include "core/printed_reader.h"
#include "core/query_params.h"
#include "core/regex.h"
#include "core/settings.h"
#include "server/run_log_upload.h"

namespace brassvane::server {

namespace {

constexpr const char* kRunLogKind = "sqlite3 log";
constexpr const char* kPlainSuffix = ".ascension-log.sqlite3";
constexpr const char* kCompressedSuffix = ".ascension-log.sqlite3.bz2";

struct LogEntry {
  std::string name;
  long long ascension;
  bool compressed;
};

std::optional<LogEntry> logEntryOf(const std::string& file_name) {
  // The first group is greedy, so the name may hold dashes itself:
  // "Ann-B-12.ascension-log.sqlite3" gives the name "Ann-B" and ascension 12.
  auto matches = matchRegexGroups(
      "^(.+)-([0-9]+)(.ascension-log.sqlite3|.ascension-log.sqlite3.bz2)$", file_name);
  if (matches.size() != 1) return std::nullopt;
  const std::vector<std::string>& groups = matches[0];
  // The dots of the pattern match any byte; only the exact suffixes count.
  bool compressed = groups[2] == kCompressedSuffix;
  if (!compressed && groups[2] != kPlainSuffix) return std::nullopt;
  std::optional<long long> ascension = readValueMaybe<long long>(groups[1]);
  if (!ascension) return std::nullopt;
  return LogEntry{groups[0], *ascension, compressed};
}

std::string logLink(const LogEntry& entry, const std::string& pwd) {
  const std::string which = entry.name + "-" + std::to_string(entry.ascension);
  // Percent-encoded values cannot end the attribute or the query.
  std::string link = "<a href=\"custom-logs?" +
                     client::urlEncodeVars({{"which", which}, {"pwd", pwd}}) + "\">" +
                     std::to_string(entry.ascension) + "</a>";
  // Both forms get the same link target, since "which" carries no suffix; parseLogPage looks up
  // which file exists.
  return entry.compressed ? "<small>" + link + "</small>" : link;
}

std::string listingPage(const std::string& pwd) {
  std::vector<LogEntry> entries;
  for (const auto& item : std::filesystem::directory_iterator(directoryForKind(kRunLogKind))) {
    if (auto entry = logEntryOf(item.path().filename().string())) entries.push_back(*entry);
  }
  // The row loop below needs equal names side by side. Within a name the highest ascension comes
  // first, and a plain log and its compressed copy compare equal, so they keep the order in which
  // the directory gave them.
  std::stable_sort(entries.begin(), entries.end(), [](const LogEntry& a, const LogEntry& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.ascension > b.ascension;
  });
  std::string page =
      "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the "
      "format and features are still being developed.<table>\n";
  // Each round turns one stretch of equal names into a table row. With Ann 3, Ann 2 and Bob 5, the
  // first round stops at end = 2 with the links "3, 2", and the next starts at Bob. The inner loop
  // accepts entries[i] itself, so i moves on each time.
  for (size_t i = 0; i < entries.size();) {
    size_t end = i;
    std::string links;
    for (; end < entries.size() && entries[end].name == entries[i].name; ++end) {
      if (end > i) links += ", ";
      links += logLink(entries[end], pwd);
    }
    page += "<tr><td>" + escapeHtml(entries[i].name) + "</td><td>" + links + "</td></tr>\n";
    i = end;
  }
  return page + "</table></body></html>";
}

std::string parseLogPage(const std::string& log_name) {
  const std::string compressed_path = filePathForKind(kRunLogKind, log_name + kCompressedSuffix);
  const std::string plain_path = filePathForKind(kRunLogKind, log_name + kPlainSuffix);
  // The working copy goes after every parse, whether it worked or not.
  struct RemoveWorkingCopy {
    ~RemoveWorkingCopy() { removeLogParseWorkingCopy(); }
  } remove_working_copy;
  std::string working_copy;
  // Beside its plain log a copy may not have been checked yet (its compression
  // was cut off): the plain log is the one to trust then.
  if (std::filesystem::exists(compressed_path) && !std::filesystem::exists(plain_path)) {
    consoleLine("processing compressed " + compressed_path);
    working_copy = unpackCompressedLog(compressed_path, true);
  } else {
    consoleLine("processing " + plain_path);
    working_copy = unpackCompressedLog(plain_path, false);
  }
  consoleLine("  parsing log");
  std::string page = parseAndUploadLog(working_copy, log_name);
  writeFileViaTemp("parsed-log-" + log_name + ".html", ".", page);
  consoleLine("log parsing done!");
  return page;
}

}  // namespace

// "Ann-12" and "Ann-12.bz2" both give "Ann-12". A full file name such as
// "Ann-12.ascension-log.sqlite3" is refused, because what follows its last dash is not a number.
std::string runLogNameFromWhich(const std::string& which) {
  std::string stem = which;
  if (stem.ends_with(".bz2")) stem.resize(stem.size() - 4);
  size_t dash = stem.rfind('-');
  // all_of is true for an empty range, so the size test is what refuses "Ann-" with no digits.
  bool valid = dash != std::string::npos && dash + 1 < stem.size() &&
               std::all_of(stem.begin() + dash + 1, stem.end(),
                           [](char c) { return c >= '0' && c <= '9'; });
  if (valid) {
    try {
      // Called only for its check of the name; its InternalError is turned into the same UserError
      // as a malformed number.
      characterFileName(stem.substr(0, dash));
    } catch (const InternalError&) {
      valid = false;
    }
  }
  if (!valid) throw UserError("Not the name of a run log: " + printedText(which));
  return stem;
}

std::string customLogsPage(const std::optional<std::string>& which, const std::string& pwd) {
  if (!which) return listingPage(pwd);
  return parseLogPage(runLogNameFromWhich(*which));
}

Response customLogsLocalPage(const LocalPageRequest& request) {
  std::optional<std::string> which;
  if (const std::string* value = firstParamValue(request.parameters, "which")) which = *value;
  const std::string* pwd = firstParamValue(request.parameters, "pwd");
  // A request without "pwd" is handled as if it had sent an empty one.
  return makeHtmlResponse(customLogsPage(which, pwd ? *pwd : std::string()), {});
}

}  // namespace brassvane::server
