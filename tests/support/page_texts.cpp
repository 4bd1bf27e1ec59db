#include "support/page_texts.h"

namespace brassvane::testing {

DbAction insertPageText(const std::string& text) {
  return [text](Database& db) {
    runDbCommand(db,
                 "INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl, pagetext) "
                 "VALUES ('t', 's', 'i', 'u', ?);",
                 {text});
  };
}

std::vector<std::string> pageTexts(Database& db) {
  std::vector<std::string> texts;
  for (const DbRow& row : runDbQuery(db, "SELECT pagetext FROM pageloads ORDER BY idx;", {})) {
    texts.push_back(row.at(0).value().value_or(""));
  }
  return texts;
}

}  // namespace brassvane::testing
