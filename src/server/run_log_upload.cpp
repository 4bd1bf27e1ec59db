/*
 * Turns one run-log database into a published page: the parsing script yields an identity and a
 * JSON text, the JSON is saved locally and posted with the identity as form fields, and the id
 * found in the reply becomes the viewer link. Each step needs the one before it, so a log without
 * an identity ends the run early.
 */
#include "server/run_log_upload.h"

#include <optional>
#include <tuple>
#include <vector>

#include "bridge/parselog_runner.h"
#include "client/direct_requests.h"
#include "core/console.h"
#include "core/database.h"
#include "core/gzip.h"
#include "core/html_text.h"
#include "core/platform.h"
#include "core/printed_form.h"
#include "core/regex.h"
#include "core/settings.h"
#include "gamedata/remote_sources.h"

namespace brassvane::server {

namespace {

// The identity as the console shows it: never the key's digest.
std::string shownLogInfo(const std::optional<bridge::LogInfo>& info) {
  std::optional<std::tuple<long long, std::string, long long>> shown;
  if (info) shown.emplace(info->playerId, info->characterName, info->ascensionNumber);
  return printedForm(shown);
}

// The id goes into the page unescaped because the caller's pattern admits only digits and
// lower-case letters. The link is escaped once and serves as both attribute and visible text.
std::string logIdPage(const std::string& log_id, const std::string& viewer_address) {
  const std::string link = escapeHtml(viewer_address + "?logid=" + log_id);
  return "<html><body><p>Log ID: " + log_id + "</p><p>Log parse link: <a href=\"" + link +
         "\">" + link + "</a></p></body></html>";
}

}  // namespace

std::string parseAndUploadLog(const std::string& path, const std::string& log_name) {
  // Declared outside the block so that the result outlives the database, which is closed before
  // any network work begins.
  bridge::ParselogResult parsed;
  {
    Database db(path, Database::Mode::kReadOnly);
    parsed = bridge::runParselogScript(db);
    db.close();
  }
  consoleLine(shownLogInfo(parsed.logInfo));
  if (!parsed.logInfo) return "Log parsing error: No ascension turns found";
  const bridge::LogInfo& info = *parsed.logInfo;

  // Saved before the upload, so the JSON stays on disk when the post fails or the reply holds no
  // id.
  writeFileViaTemp("parsed-log-" + log_name + ".json", ".", parsed.json);
  // Both addresses before anything is sent, so an unset viewer setting does not
  // leave an upload without its page.
  const Uri upload =
      uriFromString(gamedata::RemoteAddress{kLogUploadUrlVar, kLogUploadPath, "", ""}.text());
  const std::string viewer =
      gamedata::RemoteAddress{kLogViewerUrlVar, kLogViewerPath, "", ""}.text();

  const Params form = {
      {"action", "store"},
      {"playerid", std::to_string(info.playerId)},
      {"secretkey", info.secretKeyDigest},
      {"charactername", info.characterName},
      {"ascensionnumber", std::to_string(info.ascensionNumber)},
      {"gzippedjsonlog", gzipCompress(parsed.json)},
  };
  const std::string reply = client::postUrlText(clientIdentification, upload, form);
  consoleLine("ret: " + reply);
  // Each match lists its captured groups, so matches[0][0] is the 40-character id without the
  // "logid: " before it.
  const std::vector<std::vector<std::string>> matches =
      matchRegexGroups("logid: ([0-9a-z]{40})", reply);
  if (matches.size() != 1) return "??? Failed to upload parsed log ???";
  return logIdPage(matches[0][0], viewer);
}

}  // namespace brassvane::server
