// Fixture scripts for tests of the whole program: each marks the page it
// touches, so a test sees which scripts ran and in what order.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/pipeline_harness.h"

namespace brassvane::server::pipeline_testing {

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

#define EXPECT_CONTAINS(text, part) EXPECT_TRUE(contains(text, part)) << (text)
#define EXPECT_LACKS(text, part) EXPECT_FALSE(contains(text, part)) << (text)

inline constexpr const char* kProcessPage =
    "return function(t) return t.text .. '<!--processed ' .. t.path .. '-->' end\n";
inline constexpr const char* kPrinter =
    "return function(t) return t.text .. '<!--printed-->' end\n";
inline constexpr const char* kAutomate =
    "return function(t) return t.text .. '<!--automated-->' end\n";
// Loads the requested page itself, as the browser asked for it.
inline constexpr const char* kIntercept =
    "return function(t)\n"
    "  local page, url = submit_page(t.request_type, t.requestpath)\n"
    "  return page .. '<!--intercepted-->', url\n"
    "end\n";

// The four page scripts above.
inline void writeAllScripts(Proxy& proxy) {
  proxy.writeScript("process-page.lua", kProcessPage);
  proxy.writeScript("printer.lua", kPrinter);
  proxy.writeScript("automate.lua", kAutomate);
  proxy.writeScript("intercept.lua", kIntercept);
}

}  // namespace brassvane::server::pipeline_testing
