// A real browser for the tests that need one: headless Chromium, found through
// BRASSVANE_TEST_CHROMIUM or as "chromium" on PATH, run with a fresh profile.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace brassvane::testing {

// The browser to run: the setting's value when it is set, else the first
// "chromium" on PATH; nothing when there is neither (the test then skips).
std::optional<std::string> findChromium();

struct LoadedPage {
  bool ended = false;  // The browser ended by itself within the limit.
  int exitStatus = -1;
  std::string document;  // The document as it stood when the browser ended.
  std::string errors;    // What the browser printed on its standard error.
};

// Opens `url` in `chromium`, headless, with a new empty profile, and gives the
// document once the page has had `budget` of virtual time to run its scripts,
// posts and redirects (which network waits do not use up). A browser that has
// not ended after a minute is killed with every process it started.
LoadedPage loadInChromium(const std::string& chromium, const std::string& url,
                          std::chrono::milliseconds budget);

}  // namespace brassvane::testing
