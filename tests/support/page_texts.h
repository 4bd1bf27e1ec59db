// Page-load rows that carry only a page text, written and read straight
// through SQLite, for the tests of the run logs' writers and of what happens to
// a log that is written while it is held or compressed.
#pragma once

#include <string>
#include <vector>

#include "core/database.h"
#include "core/records.h"

namespace brassvane::testing {

// An action that adds a page-load row whose page text is `text`.
DbAction insertPageText(const std::string& text);

// The page texts of the page-load rows in `db`, in the order they were added.
std::vector<std::string> pageTexts(Database& db);

}  // namespace brassvane::testing
