#include "state/page_load_log.h"

#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "core/console.h"
#include "core/database.h"
#include "core/errors.h"
#include "core/password_mask.h"
#include "core/printed_form.h"
#include "core/session_id.h"

namespace brassvane::state {

// The placeholders are bound by position, so this column list and the order of row in
// print_log_msg must change together.
const char* const kPageloadInsertSql =
    "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, "
    "requestedurl, parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

std::string localTimeText(TimePoint t) {
  std::tm tm{};
  std::string out = dateAndTimeText(t, /*local=*/true, &tm);
  if (tm.tm_zone && *tm.tm_zone) return out + " " + tm.tm_zone;
  long offset = tm.tm_gmtoff;
  char zone[32];
  // The sign is split off so that division and remainder work on a non-negative number: an offset
  // of -12600 gives '-', 12600 / 3600 = 3 and 1800 / 60 = 30, hence "-0330".
  long magnitude = offset < 0 ? -offset : offset;
  std::snprintf(zone, sizeof zone, "%c%02ld%02ld", offset < 0 ? '-' : '+', magnitude / 3600,
                (magnitude % 3600) / 60);
  return out + " " + zone;
}

std::string printedStateForLog(const StateMaps& maps) {
  // A vector of pairs fixes the order of the scopes in the printed text. The session map is not
  // among them.
  std::vector<std::pair<std::string, StateMap>> scopes = {
      {"character", maps.character}, {"ascension", maps.ascension}, {"day", maps.day}};
  return printedForm(scopes);
}

void log_page_result(const RefType& ref, const std::string& status_before, TimePoint time,
                     const std::optional<StateMaps>& state_before, const Uri& requested_url,
                     const OptParams& parameters, const Uri& retrieved_url,
                     std::string page_text, const std::string& status_after,
                     const std::optional<StateMaps>& state_after) {
  if (!ref.stateLoaded.value_or(false)) {
    consoleLine("State invalid while logging and trying to get session state");
  }
  std::optional<HeldState> held = getStateVar(ref).get();
  if (!held) throw InternalError("No state held while logging");
  if (!held->second.session.contains("character")) {
    throw InternalError("No character in the session state while logging");
  }
  if (!held->second.session.contains("ascension number")) {
    throw InternalError("No ascension number in the session state while logging");
  }
  std::optional<std::string> session_id = sessionIdHash(refConnection(ref).cookie);
  if (!session_id) throw InternalError("No session id in the cookie while logging");

  print_log_msg(ref, LogItem{time, status_before, status_after, state_before, state_after,
                             *session_id, requested_url, parameters, retrieved_url,
                             std::move(page_text)});
}

void print_log_msg(const RefType& ref, LogItem item) {
  if (!item.stateBefore || !item.stateAfter) throw InternalError("Invalid state while logging");
  OptParams masked = maskPasswords(item.parameters);
  // Built one by one: an initialiser list would copy each text, the page too.
  DbParams row;
  row.reserve(10);
  row.emplace_back(localTimeText(item.time));
  row.emplace_back(std::move(item.statusBefore));
  row.emplace_back(std::move(item.statusAfter));
  row.emplace_back(printedStateForLog(*item.stateBefore));
  row.emplace_back(printedStateForLog(*item.stateAfter));
  row.emplace_back(std::move(item.sessionId));
  row.emplace_back(maskPasswords(item.requestedUrl).printed());
  row.emplace_back(masked ? DbParam(printedForm(*masked)) : DbParam());
  row.emplace_back(maskPasswords(item.retrievedUrl).printed());
  row.emplace_back(std::move(item.pageText));
  const DatabaseFunction& submit = refSessionData(ref).withLogDatabase;
  if (!submit) throw InternalError("Function not installed: withLogDatabase");
  submit(ref, [row = std::move(row)](Database& db) { runDbCommand(db, kPageloadInsertSql, row); });
}

}  // namespace brassvane::state
