/*
 * Checks the text logs from the exact line formats up to the thread that writes them. Logging
 * calls queue actions on a channel, and a file changes only when those actions run, either through
 * drain on the test's thread or through a LogWriter. Tests must therefore drain or stop the writer
 * before reading a file. The timing depth is shared through globalStuff, while the channels belong
 * to each context, so a copied context can discard its request lines and still write to the same
 * logs.
 */
#include "core/text_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/errors.h"
#include "core/log_writer.h"
#include "core/password_mask.h"
#include "support/temp_dir.h"

namespace brassvane {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// 2026-12-19 15:55:18 UTC.
const TimePoint kWhole = TimePoint(std::chrono::seconds(1797695718));

// A missing file reads as no lines, so an emptiness check holds whether the log was never created
// or is empty.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A context with the four text logs in a temporary directory. Actions queued
// on its channels run when the test drains them.
class TextLogTest : public ::testing::Test {
 protected:
  // Both channels are the same queue, so one drain runs request and main actions in the order they
  // were queued. Members are initialized before this body, so dir_ and main_ can be used here.
  TextLogTest() {
    auto global = std::make_shared<GlobalRefStuff>();
    global->filesDownloadedLog = std::make_shared<LogFile>(dir_.file("files-downloaded.txt"));
    global->timingLog = std::make_shared<LogFile>(dir_.file("timing-log.txt"));
    global->luaLog = std::make_shared<LogFile>(dir_.file("lua-log.txt"));
    global->httpLog = std::make_shared<LogFile>(dir_.file("http-log.txt"));
    ref_.globalStuff = global;
    ref_.logStuff.requestLogChannel = main_;
    ref_.logStuff.mainLogChannel = main_;
  }

  // The zero wait makes popFor return at once on an empty queue, which ends the loop. The actions
  // run in the calling thread.
  void drain(LogChannel& channel) {
    while (auto action = channel.popFor(milliseconds(0))) runLogAction(*action);
  }
  std::vector<std::string> lines(const char* file) { return readLines(dir_.file(file)); }

  testing::TempDir dir_;
  std::shared_ptr<LogChannel> main_ = std::make_shared<LogChannel>();
  RefType ref_;
};

TEST(LogLineTest, ExactFormats) {
  // Times have one decimal and are padded to 8 characters in the Lua and HTTP lines but to 7 in
  // interval end lines; longer numbers widen the field. Time texts are padded to 35 characters and
  // drop trailing zeros of the fraction, so 500 ms prints as ".5". Percent signs in labels must
  // come out unchanged, so labels cannot serve as format strings.
  struct Row {
    std::string line;
    std::string expected;
  } rows[] = {
      {luaLogLine(12.34, "chat.lua"), "[    12.3ms] chat.lua"},
      {luaLogLine(123456.7, "fills the field"), "[123456.7ms] fills the field"},
      {luaLogLine(1234567.8, "wider is not cut"), "[1234567.8ms] wider is not cut"},
      {luaLogLine(0.04, "tiny"), "[     0.0ms] tiny"},
      {luaLogLine(-3.5, "clock went back"), "[    -3.5ms] clock went back"},
      {luaLogLine(1.0, "100%s done %d %n"), "[     1.0ms] 100%s done %d %n"},
      {httpLogLine(kWhole, 2.5, "GET %s"),
       "[2026-12-19 15:55:18 UTC            ] [     2.5ms] GET %s"},
      {httpLogLine(kWhole + milliseconds(500), 123456.7, "half"),
       "[2026-12-19 15:55:18.5 UTC          ] [123456.7ms] half"},
      {httpLogLine(kWhole + milliseconds(250), 0.04, "quarter"),
       "[2026-12-19 15:55:18.25 UTC         ] [     0.0ms] quarter"},
      {httpLogLine(kWhole + microseconds(100), -0.5, "micro"),
       "[2026-12-19 15:55:18.0001 UTC       ] [    -0.5ms] micro"},
      {timeValueLine("request", "http://www.qelmarch.com/game.php"),
       "request: http://www.qelmarch.com/game.php"},
      {timeValueLine("50%s", "\"%d\""), "50%s: \"%d\""},
      {intervalStartLine(kWhole, "", "outermost"),
       "  [2026-12-19 15:55:18 UTC             >] outermost"},
      {intervalStartLine(kWhole + milliseconds(500), "::", "read state from db"),
       "  [2026-12-19 15:55:18.5 UTC           ::>] read state from db"},
      {intervalEndLine(kWhole + milliseconds(250), "::", "read state from db", 3.5),
       "  [2026-12-19 15:55:18.25 UTC          ::<] read state from db (    3.5ms)"},
      {intervalEndLine(kWhole, "", "big", 123456.7),
       "  [2026-12-19 15:55:18 UTC             <] big (123456.7ms)"},
      {intervalEndLine(kWhole, ":", "a %s label", 0.04),
       "  [2026-12-19 15:55:18 UTC             :<] a %s label (    0.0ms)"},
      {intervalEndLine(kWhole, "", "negative", -2.26),
       "  [2026-12-19 15:55:18 UTC             <] negative (   -2.3ms)"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.line, row.expected);
}

TEST(LogLineTest, ElapsedMillisecondsAndDepthMarkers) {
  struct Row {
    TimePoint start;
    TimePoint end;
    double expected;
  } rows[] = {
      {kWhole, kWhole + microseconds(12340), 12.34},
      {kWhole, kWhole + microseconds(1), 0.001},
      {kWhole + microseconds(1500), kWhole, -1.5},
      {kWhole, kWhole + std::chrono::hours(72) + microseconds(7), 259200000.007},
  };
  // The doubles are compared exactly. The last row checks that microseconds survive a long span:
  // 72 hours are 259200000 ms, and 7 microseconds add 0.007.
  for (const auto& row : rows) EXPECT_EQ(elapsedMilliseconds(row.start, row.end), row.expected);
  // The marker has one colon per level, and a negative depth gives none.
  EXPECT_EQ(depthMarker(-1), "");
  EXPECT_EQ(depthMarker(0), "");
  EXPECT_EQ(depthMarker(3), ":::");
}

// A timed-interval line split into its time text and what follows it.
struct IntervalLine {
  std::string time;
  // Begins with the blank after the padded time, as in " :>] middle".
  std::string rest;
};

// Cuts at fixed columns: 3 characters of "  [", then 35 of time text, so the rest starts at column
// 38. Its checks are EXPECT ones because the ASSERT macros need a function that returns void.
IntervalLine splitIntervalLine(const std::string& line) {
  EXPECT_EQ(line.substr(0, 3), "  [") << line;
  std::string field = line.substr(3, 35);
  // For an all-blank field find_last_not_of gives npos, and adding 1 wraps to 0, which leaves an
  // empty text.
  std::string time = field.substr(0, field.find_last_not_of(' ') + 1);
  int y, mo, d, h, mi, s;
  // The last "%2d" stops before a fraction, so "18" and "18.25" both count as the sixth number.
  EXPECT_EQ(std::sscanf(time.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s), 6)
      << line;
  EXPECT_TRUE(time.size() > 4 && time.compare(time.size() - 4, 4, " UTC") == 0) << line;
  // substr throws when its start is past the end, so a short line gets an empty rest instead.
  return {time, line.size() > 38 ? line.substr(38) : ""};
}

// " <marker><] <label> (" + 7 characters + "ms)" with a non-negative time.
void expectEndRest(const std::string& rest, const std::string& head) {
  ASSERT_EQ(rest.substr(0, head.size()), head) << rest;
  std::string tail = rest.substr(head.size());
  // 12 is 2 for " (", 7 for the number and 3 for "ms)", which puts "ms)" at index 9 and the number
  // at index 2.
  ASSERT_EQ(tail.size(), 12u) << rest;
  EXPECT_EQ(tail.substr(9), "ms)");
  // stod skips the blanks that pad the number.
  EXPECT_GE(std::stod(tail.substr(2, 7)), 0.0);
}

TEST_F(TextLogTest, NestedIntervalsMarkTheirDepth) {
  int result = logTimeInterval(ref_, "outer", [&] {
    return logTimeInterval(ref_, "middle", [&] {
      // The level 3 passed here does not set the marker: two enclosing intervals give "::".
      return logTimeIntervalAtLevel(ref_, 3, "inner %s %d", [] { return 7; });
    });
  });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(ref_.globalStuff->timingDepth.load(), 0);
  drain(*main_);
  auto out = lines("timing-log.txt");
  // Each of the three intervals writes a start and an end line, and the inner ones end first.
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(splitIntervalLine(out[0]).rest, " >] outer");
  EXPECT_EQ(splitIntervalLine(out[1]).rest, " :>] middle");
  EXPECT_EQ(splitIntervalLine(out[2]).rest, " ::>] inner %s %d");
  expectEndRest(splitIntervalLine(out[3]).rest, " ::<] inner %s %d");
  expectEndRest(splitIntervalLine(out[4]).rest, " :<] middle");
  expectEndRest(splitIntervalLine(out[5]).rest, " <] outer");
}

TEST_F(TextLogTest, FailingIntervalWritesNoEndLineAndRestoresTheDepth) {
  ::testing::internal::CaptureStdout();
  logTimeInterval(ref_, "outer", [&] {
    // The exception passes through the inner interval and is caught here, so "outer" itself ends
    // normally.
    EXPECT_THROW(logTimeInterval(ref_, "fails",
                                 [] { throw InternalError("no \"state\""); }),
                 InternalError);
    // Still inside "outer", so the depth is back to 1 rather than 0; "after" then gets one colon,
    // as "fails" did.
    EXPECT_EQ(ref_.globalStuff->timingDepth.load(), 1);
    logTimeInterval(ref_, "after", [] {});
  });
  // The failure goes straight to standard output, before the queue is drained, with the quotes in
  // its message escaped.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "log:fails exception: InternalError \"no \\\"state\\\"\"\n");
  EXPECT_EQ(ref_.globalStuff->timingDepth.load(), 0);
  drain(*main_);
  auto out = lines("timing-log.txt");
  // "outer" and "after" write two lines each, "fails" only its start.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(splitIntervalLine(out[0]).rest, " >] outer");
  EXPECT_EQ(splitIntervalLine(out[1]).rest, " :>] fails");
  EXPECT_EQ(splitIntervalLine(out[2]).rest, " :>] after");
  expectEndRest(splitIntervalLine(out[3]).rest, " :<] after");
  expectEndRest(splitIntervalLine(out[4]).rest, " <] outer");
}

TEST_F(TextLogTest, LuaTimingsAndHttpWrapper) {
  EXPECT_EQ(timeLuaCall(ref_, "process-page.lua", [] { return std::string("page"); }), "page");
  EXPECT_THROW(timeLuaCall(ref_, "broken.lua", []() -> int { throw std::runtime_error("x"); }),
               std::runtime_error);

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(log_http(ref_, "status", [] { return 5; }), 5);
  EXPECT_THROW(logHttpAtLevel(ref_, 1, "api %s",
                              []() -> int { throw std::runtime_error("connection reset"); }),
               std::runtime_error);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "log_http:api %s exception: connection reset\n");

  drain(*main_);
  auto lua = lines("lua-log.txt");
  ASSERT_EQ(lua.size(), 1u);  // The failed call wrote nothing.
  EXPECT_EQ(lua[0].substr(0, 1), "[");
  // The opening bracket and the 8-character time take up indexes 0 to 8.
  EXPECT_EQ(lua[0].substr(9), "ms] process-page.lua");
  // The HTTP wrapper reports failures on the console and passes results through; it queues no line
  // for the HTTP log.
  EXPECT_TRUE(lines("http-log.txt").empty());
  EXPECT_TRUE(lines("timing-log.txt").empty());
}

TEST_F(TextLogTest, RetrievedFilesMaskPasswords) {
  // A target given as a string is printed in quotes and one given as a Uri without them.
  // Parameters print as "Just" and a list, or as "Nothing" when absent.
  logFileRetrieval(ref_, std::string("proxy:http://localhost:18481/login.php"),
                   OptParams(Params{{"loginname", "bob"}, {"password", "hunter2"}}));
  logFileRetrieval(ref_, uriFromString("http://www.qelmarch.com/game.php"), OptParams());
  logTimeValue(ref_, "request", uriFromString("/game.php?x=1"));
  drain(*main_);
  EXPECT_EQ(lines("files-downloaded.txt"),
            (std::vector<std::string>{
                "\"proxy:http://localhost:18481/login.php\"  "
                "Just [(\"loginname\",\"bob\"),(\"password\",\"...\")]",
                "http://www.qelmarch.com/game.php  Nothing"}));
  EXPECT_EQ(lines("timing-log.txt"), std::vector<std::string>{"request: /game.php?x=1"});
}

// The match is on the exact name, case included. An empty password is masked too, so the log does
// not show that it was empty.
TEST(PasswordMaskTest, OnlyFieldsNamedExactlyPassword) {
  Params in = {{"password", "a"},  {"Password", "b"}, {"password2", "c"},
               {"loginname", "d"}, {"password", ""},  {"pwd", "e"}};
  Params expected = {{"password", "..."}, {"Password", "b"},   {"password2", "c"},
                     {"loginname", "d"},  {"password", "..."}, {"pwd", "e"}};
  EXPECT_EQ(maskPasswords(in), expected);
  EXPECT_EQ(maskPasswords(OptParams(in)), OptParams(expected));
  EXPECT_EQ(maskPasswords(OptParams()), std::nullopt);
}

TEST_F(TextLogTest, DiscardedRequestStillWritesItsHttpTime) {
  auto discard = std::make_shared<LogChannel>();
  std::atomic<int> ran{0};
  {
    LogDiscarder discarder(discard);
    // The copy shares the log files and the main channel with ref_; only its request channel is
    // replaced.
    RefType chat = ref_;
    chat.logStuff.requestLogChannel = discard;
    writeLogAction(chat, [&] { ++ran; });
    logTimeValue(chat, "request", std::string("/newchatmessages.php"));
    logFileRetrieval(chat, std::string("proxy:/newchatmessages.php"), OptParams());
    timeLuaCall(chat, "chat.lua", [] {});
    logTimeInterval(chat, "creating response", [] {});
    // Goes through the main channel, unlike the calls above, and so survives the discarding.
    // 1234567 microseconds are 1234.567 ms, printed as 1234.6.
    logHttpTime(chat, "GET /newchatmessages.php", kWhole, kWhole + microseconds(1234567));
  }  // The discarder has taken and dropped everything.
  EXPECT_EQ(ran.load(), 0);
  drain(*main_);
  EXPECT_TRUE(lines("timing-log.txt").empty());
  EXPECT_TRUE(lines("lua-log.txt").empty());
  EXPECT_TRUE(lines("files-downloaded.txt").empty());
  auto http = lines("http-log.txt");
  ASSERT_EQ(http.size(), 1u);
  const std::string tail = "] [  1234.6ms] GET /newchatmessages.php";
  ASSERT_EQ(http[0].size(), 1 + 35 + tail.size());
  EXPECT_EQ(http[0].substr(36), tail);
  splitIntervalLine("  " + http[0]);  // Checks that a time text fills the first field.
}

TEST_F(TextLogTest, OneWriterThreadRunsActionsInQueueOrder) {
  constexpr int kLines = 500;
  std::mutex mu;
  std::set<std::thread::id> threads;  // Guarded by mu.
  ::testing::internal::CaptureStdout();
  {
    LogWriter writer(main_);
    for (int i = 0; i < kLines; ++i) {
      writeTimingLogLine(ref_, "line " + std::to_string(i));
      writeLogAction(ref_, [&] {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      });
      if (i == kLines / 2) writeLogAction(ref_, [] { throw std::runtime_error("disk full"); });
    }
    // Waits for the queued work, so the file and the set can be read afterwards without a race.
    writer.drainAndStop();
    EXPECT_FALSE(main_->push([] {}));  // Closed: later lines are refused.
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "writelog error: disk full\n");
  auto out = lines("timing-log.txt");
  ASSERT_EQ(out.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(out[i], "line " + std::to_string(i));
  // One id means that a single thread ran every recording action, and the next check shows it was
  // not the test's own.
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

}  // namespace
}  // namespace brassvane
