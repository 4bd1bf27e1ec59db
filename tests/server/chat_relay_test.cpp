// The chat relay end to end: chat polls, sent messages and the favicon through
// the proxy to the fake game server, beside page requests of the same session.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "support/marking_scripts.h"
#include "support/pipeline_harness.h"
#include "support/working_directory.h"

namespace brassvane::server::pipeline_testing {
namespace {

// Marks the text with what the script was given; fails when asked to; when asked
// to count, reads the character's name (the status) and keeps a count in the
// chat state.
constexpr const char* kChat =
    "return function(t)\n"
    "  if t.requestquery == '?fail' then error('chat broke') end\n"
    "  if t.requestquery == '?count' then\n"
    "    local n = (tonumber(get_chat_state('polls')) or 0) + 1\n"
    "    set_chat_state('polls', tostring(n))\n"
    "    return t.text .. '<!--' .. get_character_name() .. ' poll ' .. n .. '-->'\n"
    "  end\n"
    "  return t.text .. '<!--chat ' .. t.path .. t.requestquery .. ' ' .. t.raw_input_params .. "
    "'-->'\n"
    "end\n";

void writeScripts(Proxy& proxy) {
  writeAllScripts(proxy);
  proxy.writeScript("chat.lua", kChat);
  proxy.writeScript("sendchat.lua", "return function(t) return '' end\n");
}

const std::vector<std::pair<std::string, std::string>> kJsonHeaders = {
    {"Content-Type", "application/json; charset=UTF-8"}, {"Cache-Control", "no-cache"}};

std::vector<std::pair<std::string, std::string>> withoutFraming(HttpAnswer answer) {
  std::erase_if(answer.headers, [](const auto& h) {
    return h.first == "Content-Length" || h.first == "Connection";
  });
  return answer.headers;
}

// The requests the game server got for a path (request line and body).
std::vector<testing::FakeRequest> requestsFor(const FakeGame& game, const std::string& path) {
  std::vector<testing::FakeRequest> out;
  for (const testing::FakeRequest& r : game.requests()) {
    if (contains(r.requestLine(), path + " ") || contains(r.requestLine(), path + "?")) {
      out.push_back(r);
    }
  }
  return out;
}

// A page held by the game server, fetched by the page pipeline itself or by the
// intercept script's submit_page, must not hold up the chat of the same session.
TEST(ChatRelay, ChatGoesOnWhileAPageIsStalled) {
  for (const bool automation : {true, false}) {
    SCOPED_TRACE(automation ? "page stalled in submit_page" : "page stalled in the fetch");
    FakeGame game;
    game.stall("/slow.php");
    Proxy proxy(game);
    writeScripts(proxy);
    if (!automation) proxy.setCharacterState("run automation scripts", "no");
    proxy.start();

    auto page = std::async(std::launch::async, [&proxy] { return proxy.get("/slow.php"); });
    ASSERT_TRUE(game.waitStalled(std::chrono::seconds(20)));

    HttpAnswer chat = proxy.get("/newchatmessages.php?lasttime=5");
    EXPECT_EQ(chat.status, 200);
    EXPECT_EQ(withoutFraming(chat), kJsonHeaders);
    EXPECT_EQ(chat.body, FakeGame::pageFor("/newchatmessages.php") +
                             "<!--chat /newchatmessages.php?lasttime=5 "
                             "[(\"lasttime\",\"5\"),(\"lasttime\",\"5\")]-->");
    // A chat script that needs the status (for the character's name and chat
    // state) does not wait for the page's own status, which the game server
    // sends only after the held page.
    for (int n = 1; n <= 2; ++n) {
      EXPECT_EQ(proxy.get("/newchatmessages.php?count").body,
                FakeGame::pageFor("/newchatmessages.php") + "<!--Tester poll " +
                    std::to_string(n) + "-->");
    }
    // The page is still held, so the chat cannot have waited for it.
    EXPECT_EQ(page.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    auto slow = requestsFor(game, "/slow.php");
    auto polls = requestsFor(game, "/newchatmessages.php");
    ASSERT_EQ(slow.size(), 1u);
    ASSERT_EQ(polls.size(), 3u);
    EXPECT_NE(slow[0].connection, polls[0].connection);

    game.release();
    HttpAnswer answer = page.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_CONTAINS(answer.body, FakeGame::pageFor("/slow.php"));
  }
}

TEST(ChatRelay, SentMessages) {
  struct Case {
    const char* name;
    const char* sendchat;
    bool relayed;        // Sent on to the game server, its answer relayed.
    const char* answer;  // The answer when not relayed.
    const char* console;
  };
  const std::string params = "[(\"playerid\",\"7\"),(\"graf\",\"/msg a b\"),(\"pwd\",\"p\")]";
  const Case cases[] = {
      {"script answers", "return function(t) return 'done ' .. t.raw_input_params end\n", false,
       "done ", nullptr},
      {"script answers nothing", "return function(t) return '' end\n", true, nullptr, nullptr},
      {"script fails", "return function(t) error('send broke') end\n", true, nullptr,
       "sendchat error: error running code (scripts/sendchat.lua):\n"},
      {"script returns no text", "return function(t) return nil end\n", true, nullptr,
       "sendchat error: Lua chat call error, return values = [Nothing]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGame game;
    Proxy proxy(game);
    writeScripts(proxy);
    proxy.writeScript("sendchat.lua", c.sendchat);
    testing::CapturedStdout console;
    proxy.start();
    HttpAnswer answer = browserRequest(proxy.port(), "POST", "/submitnewchat.php?playerid=7",
                                       "graf=%2Fmsg+a+b&pwd=p");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(withoutFraming(answer), kJsonHeaders);
    std::vector<testing::FakeRequest> sent = requestsFor(game, "/submitnewchat.php");
    if (c.relayed) {
      // chat.lua runs only over new messages.
      EXPECT_EQ(answer.body, FakeGame::pageFor("/submitnewchat.php"));
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].requestLine().substr(0, 5), "POST ");
      EXPECT_CONTAINS(sent[0].requestLine(), "/submitnewchat.php?playerid=7 ");
      EXPECT_EQ(sent[0].body, "graf=%2Fmsg+a+b&pwd=p");
    } else {
      EXPECT_EQ(answer.body, c.answer + params);
      EXPECT_TRUE(sent.empty());
    }
    proxy.stop();
    if (c.console) {
      EXPECT_CONTAINS(console.text(), c.console);
      if (contains(c.console, "[Nothing]")) {
        // Message and (empty) traceback, then the line break of its own.
        EXPECT_CONTAINS(console.text(), std::string(c.console) + "\n");
      }
    } else {
      EXPECT_LACKS(console.text(), "sendchat error: ");
    }
  }
}

TEST(ChatRelay, PollsAndTheFavicon) {
  FakeGame game;
  game.redirect("/newchatmessages.php", "/login.php");
  Proxy proxy(game);
  writeScripts(proxy);
  proxy.writeScript("sendchat.lua", "return function(t) return 'from sendchat' end\n");
  testing::CapturedStdout console;
  proxy.start();

  // The favicon is fetched and relayed with the chat headers; no script runs.
  HttpAnswer icon = proxy.get("/favicon.ico");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(withoutFraming(icon), kJsonHeaders);
  EXPECT_EQ(icon.body, FakeGame::pageFor("/favicon.ico"));

  // A poll sent to the login page is no failure: that page goes through chat.lua,
  // which is told where it came from.
  HttpAnswer poll = proxy.get("/newchatmessages.php?ok");
  EXPECT_EQ(poll.status, 200);
  EXPECT_EQ(poll.body, FakeGame::pageFor("/login.php") + "<!--chat /login.php?ok [(\"ok\",\"\")]-->");

  // A failing chat.lua: the server's text unchanged, then the next poll works.
  HttpAnswer failed = proxy.get("/newchatmessages.php?fail");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(withoutFraming(failed), kJsonHeaders);
  EXPECT_EQ(failed.body, FakeGame::pageFor("/login.php"));
  HttpAnswer again = proxy.get("/newchatmessages.php?ok");
  EXPECT_EQ(again.body, poll.body);
  proxy.stop();

  const std::string out = console.text();
  EXPECT_CONTAINS(out, "chat error: error running code (scripts/chat.lua):\n");
  EXPECT_CONTAINS(out, "chat broke");
  // Chat work reads no status and leaves no line in the text logs other than the
  // HTTP timings.
  for (const std::string& line : game.requestLines()) EXPECT_LACKS(line, "/api.php");
  for (const char* log : {"files-downloaded.txt", "timing-log.txt", "lua-log.txt"}) {
    SCOPED_TRACE(log);
    const std::string text = proxy.fileText(log);
    for (const char* part : {"chat", "favicon", "login"}) EXPECT_LACKS(text, part);
  }
  const std::string http = proxy.fileText("http-log.txt");
  EXPECT_CONTAINS(http, "/newchatmessages.php?ok");
  EXPECT_CONTAINS(http, "/favicon.ico");
}

// Without a status yet, a chat script that needs it has it fetched over the chat
// connection, once.
TEST(ChatRelay, ChatScriptsReadTheStatusOverTheChatConnection) {
  FakeGame game;
  Proxy proxy(game);
  writeScripts(proxy);
  proxy.start();
  for (int n = 1; n <= 2; ++n) {
    EXPECT_EQ(proxy.get("/newchatmessages.php?count").body,
              FakeGame::pageFor("/newchatmessages.php") + "<!--Tester poll " +
                  std::to_string(n) + "-->");
  }
  auto statuses = requestsFor(game, "/api.php");
  auto polls = requestsFor(game, "/newchatmessages.php");
  ASSERT_EQ(statuses.size(), 1u);
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(statuses[0].connection, polls[0].connection);
}

TEST(ChatRelay, FailedFetchIsTheErrorAnswerAndChatGoesOn) {
  FakeGame game;
  game.redirect("/newchatmessages.php", "/newchatmessages.php");
  Proxy proxy(game);
  writeScripts(proxy);
  proxy.start();
  HttpAnswer answer = proxy.get("/newchatmessages.php");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body.rfind("Error:\n\n", 0), 0u) << answer.body;
  EXPECT_CONTAINS(answer.body, "Too many redirects");
  HttpAnswer icon = proxy.get("/favicon.ico");
  EXPECT_EQ(icon.body, FakeGame::pageFor("/favicon.ico"));
}

// With the scripts a fresh clone ships, chat goes through unchanged.
TEST(ChatRelay, ShippedScriptsPassChatThrough) {
  FakeGame game;
  Proxy proxy(game);
  writeShippedScripts(proxy);
  proxy.start();
  HttpAnswer poll = proxy.get("/newchatmessages.php?lasttime=1");
  EXPECT_EQ(poll.status, 200);
  EXPECT_EQ(poll.body, FakeGame::pageFor("/newchatmessages.php"));
  HttpAnswer sent = browserRequest(proxy.port(), "POST", "/submitnewchat.php", "graf=hi%E9");
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body, FakeGame::pageFor("/submitnewchat.php"));
  std::vector<testing::FakeRequest> relayed = requestsFor(game, "/submitnewchat.php");
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].body, "graf=hi%E9");
}

}  // namespace
}  // namespace brassvane::server::pipeline_testing
