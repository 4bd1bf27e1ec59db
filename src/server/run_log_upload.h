// Parsing one run-log database with the log-parsing script and publishing the
// result: the JSON is kept in a local file, gzip-compressed and posted to the
// run-log service, whose log id becomes a small page with a viewer link.
#pragma once

#include <string>

namespace brassvane::server {

// Settings holding the run-log service's addresses; the fixed paths are appended.
inline constexpr const char* kLogUploadUrlVar = "BRASSVANE_LOG_UPLOAD_URL";
inline constexpr const char* kLogViewerUrlVar = "BRASSVANE_LOG_VIEWER_URL";
inline constexpr const char* kLogUploadPath = "/brassvane/ascension-log";
inline constexpr const char* kLogViewerPath = "/qel/viewlog";

// Parses the database at `path` (opened read-only, closed on every path) and,
// when the script recorded the log's identity, writes "parsed-log-" + log_name +
// ".json" in the working directory and uploads it. Returns the page text: the
// log-id page, "??? Failed to upload parsed log ???" when the reply holds no
// log id or more than one, or "Log parsing error: No ascension turns found"
// without an identity (nothing written or sent then). A missing script, an
// unset address setting (after the JSON file is written) and a failed upload
// connection are raised.
std::string parseAndUploadLog(const std::string& path, const std::string& log_name);

}  // namespace brassvane::server
