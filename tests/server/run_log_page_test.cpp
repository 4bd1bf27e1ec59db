#include "server/run_log_page.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/md5.h"
#include "core/query_params.h"
#include "state/database_writer.h"
#include "support/fake_server.h"
#include "support/fifo.h"
#include "support/pipeline_harness.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"
#include "support/working_directory.h"
#include "support/zero_bomb.h"

namespace brassvane::server {
namespace {

namespace fs = std::filesystem;

// 10 digits, 26 letters and 4 more digits make exactly 40 characters, the length the page takes as
// a log id; the reply cases below lengthen or shorten it by one.
const std::string kLogId = "0123456789abcdefghijklmnopqrstuvwxyz0123";

// A file that cannot be opened reads as an empty string, so a test that expects an empty file
// cannot tell it from a missing one by this alone.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string gunzip(const std::string& data) {
  z_stream s{};
  // 15 is the largest window and the added 16 makes zlib accept a gzip wrapper only, so a bare
  // zlib or deflate stream fails the test.
  EXPECT_EQ(inflateInit2(&s, 15 + 16), Z_OK);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int rc = Z_OK;
  // Runs until the stream ends or inflate reports an error. Input cut short ends it as well: with
  // no more progress possible inflate returns Z_BUF_ERROR, and the check for Z_STREAM_END below
  // fails.
  while (rc == Z_OK) {
    char buffer[4096];
    s.next_out = reinterpret_cast<Bytef*>(buffer);
    s.avail_out = sizeof buffer;
    rc = inflate(&s, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so the difference is the number of bytes produced in
    // this round.
    out.append(buffer, sizeof buffer - s.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(s.avail_in, 0u) << "bytes after the gzip stream";
  inflateEnd(&s);
  return out;
}

std::string bzip2(const std::string& data) {
  // One percent plus 600 bytes is the room bzip2 asks for so that even data that does not compress
  // fits in one call.
  std::string out(data.size() + data.size() / 100 + 600, '\0');
  unsigned int size = static_cast<unsigned int>(out.size());
  int rc = BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                    static_cast<unsigned int>(data.size()), 9, 0, 0);
  EXPECT_EQ(rc, BZ_OK);
  out.resize(size);
  return out;
}

std::string httpAnswer(const std::string& body) {
  // The length is taken from the body itself, so the client knows where the answer ends without
  // the connection being closed.
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A working directory with scripts/, and the base directory's logs/raw/ in it.
class RunLogPageTest : public ::testing::Test {
 protected:
  RunLogPageTest() {
    // The relative path lands in the temporary directory, because cd_ is a member and so is
    // constructed before this body runs.
    fs::create_directories("scripts");
    fs::create_directories(raw_);
  }

  // A run log with `rows` page loads.
  void writeLog(const fs::path& path, int rows) {
    // The database is closed when this method returns, so a test may then read or compress the
    // file as plain bytes.
    Database db(path.string());
    runDbCommand(db, state::kPageloadsTableSql, {});
    for (int i = 0; i < rows; ++i) {
      runDbCommand(db,
                   "INSERT INTO pageloads(time, statusbefore, sessionid, requestedurl, "
                   "retrievedurl, pagetext) VALUES('t', '{}', 's', '/main.php', '/main.php', ?);",
                   {"page " + std::to_string(i)});
    }
  }

  // The page text; the console lines are kept also when the page fails.
  std::string page(const std::optional<std::string>& which) {
    testing::CapturedStdout captured;
    struct Keep {
      testing::CapturedStdout& captured;
      std::vector<std::string>& lines;
      // Locals are destroyed in reverse order, so this runs while captured still exists, on a
      // normal return as well as when customLogsPage throws. Tests can therefore check the console
      // lines of a refused or failed page.
      ~Keep() { lines = captured.lines(); }
    } keep{captured, console_};
    // The ampersand in the password makes missing escaping visible: links have to carry it as
    // f00d%26x, or it would start a new parameter.
    return customLogsPage(which, "f00d&x");
  }

  // Declaration order matters here: the working directory, the variable and raw_ are all built
  // from dir_.
  testing::TempDir dir_;
  testing::ScopedWorkingDirectory cd_{dir_.path()};
  testing::ScopedEnv base_{"BRASSVANE_DIRECTORY", dir_.path().c_str()};
  fs::path raw_ = dir_.path() / "logs" / "raw";
  std::vector<std::string> console_;
};

TEST_F(RunLogPageTest, ListingGroupsByCharacterNewestFirst) {
  // Five of these names must be left out: the one with X in place of the dot, the .gz, the
  // .sqlite, the one without a number, and notes.txt. The files stay empty, as the names are
  // enough for a listing.
  for (const char* name :
       {"A-2.ascension-log.sqlite3", "A-10.ascension-log.sqlite3.bz2", "B-1.ascension-log.sqlite3",
        "A-1-2.ascension-log.sqlite3", "A-007.ascension-log.sqlite3",
        "A-5Xascension-log.sqlite3", "A-6.ascension-log.sqlite3.gz", "A-8.ascension-log.sqlite",
        "A-.ascension-log.sqlite3", "notes.txt", "<b>&\"-4.ascension-log.sqlite3"}) {
    writeFile(raw_ / name, "");
  }
  const std::string listing = page(std::nullopt);
  auto link = [](const std::string& which, const std::string& label) {
    return "<a href=\"custom-logs?which=" + which + "&pwd=f00d%26x\">" + label + "</a>";
  };
  // Characters come in byte order, so "<" precedes "A". Numbers run downwards by value, 10, 7, 2,
  // where sorting as text would give 7, 2, 10. The last hyphen parts name from number, so A-1-2 is
  // log 2 of A-1. Compressed logs are set in small type, and names are escaped for HTML in the
  // cell but percent-encoded in the link.
  EXPECT_EQ(listing,
            "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the "
            "format and features are still being developed.<table>\n"
            "<tr><td>&lt;b&gt;&amp;&quot;</td><td>" +
                link("%3Cb%3E%26%22-4", "4") +
                "</td></tr>\n"
                "<tr><td>A</td><td><small>" +
                link("A-10", "10") + "</small>, " + link("A-7", "7") + ", " + link("A-2", "2") +
                "</td></tr>\n"
                "<tr><td>A-1</td><td>" +
                link("A-1-2", "2") +
                "</td></tr>\n"
                "<tr><td>B</td><td>" +
                link("B-1", "1") +
                "</td></tr>\n"
                "</table></body></html>");
}

TEST_F(RunLogPageTest, ListingOfAnEmptyDirectoryAndOfBothFormsOfOneLog) {
  const std::string empty =
      "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the "
      "format and features are still being developed.<table>\n</table></body></html>";
  EXPECT_EQ(page(std::nullopt), empty);
  writeFile(raw_ / "A-3.ascension-log.sqlite3", "");
  writeFile(raw_ / "A-3.ascension-log.sqlite3.bz2", "");
  const std::string listing = page(std::nullopt);
  const std::string plain = "<a href=\"custom-logs?which=A-3&pwd=f00d%26x\">3</a>";
  const std::string small = "<small>" + plain + "</small>";
  // Both files carry the same number, so their order is not fixed and either one passes. Both
  // links also name the log alike, without .bz2.
  EXPECT_TRUE(listing.find("<tr><td>A</td><td>" + plain + ", " + small + "</td></tr>\n") !=
                  std::string::npos ||
              listing.find("<tr><td>A</td><td>" + small + ", " + plain + "</td></tr>\n") !=
                  std::string::npos)
      << listing;
}

TEST_F(RunLogPageTest, WhichOfAnotherFormIsRefusedBeforeAnyFileIsTouched) {
  // A-1 really exists, so refusing names that only resemble it is due to their form and not to a
  // missing file.
  writeLog(raw_ / "A-1.ascension-log.sqlite3", 1);
  // The entry with a zero byte is given its length of 4; built from the bare literal it would end
  // at that byte and merely repeat "A".
  const std::string refused[] = {
      "", "A", "A-", "-1", "A-1x", "A-1.ascension-log.sqlite3", "A-1.bz2.bz2", "../A-1",
      "x/../A-1", "/etc/passwd-1", ".hidden-1", "..-1", "A-1 ", std::string("A\0-1", 4),
      "A-+1"};
  for (const std::string& which : refused) {
    SCOPED_TRACE(which);
    try {
      page(which);
      ADD_FAILURE() << "accepted";
    } catch (const UserError& e) {
      EXPECT_EQ(e.message().rfind("Not the name of a run log: ", 0), 0u) << e.what();
    }
    // The message after << is evaluated only when the check fails, so front() is never called on
    // an empty vector.
    EXPECT_TRUE(console_.empty()) << console_.front();
    EXPECT_FALSE(fs::exists("temp-logparse-file.sqlite3"));
  }
  // The forms the listing gives; ".bz2" names the same log.
  struct Accepted {
    const char* which;
    const char* name;
  } accepted[] = {{"A-1", "A-1"}, {"A-1.bz2", "A-1"}, {"A-1-2", "A-1-2"}, {"A-007", "A-007"},
                  {"<b> x-3", "<b> x-3"}, {"A--1", "A--1"}};
  // A trailing .bz2 is dropped once, while A-1.bz2.bz2 is refused above. Spaces, angle brackets
  // and further hyphens are allowed in the character's part.
  for (const Accepted& a : accepted) {
    EXPECT_EQ(runLogNameFromWhich(a.which), a.name);
  }
}

// A FIFO under a log's name fails the parse at once, naming it, and is never
// opened for reading: that would hold the page worker, and every page behind
// it, until some program wrote to the FIFO. So does a FIFO beside a plain log
// under the name of its journal, which SQLite reads.
TEST_F(RunLogPageTest, AFifoUnderALogsNameFailsTheParseWithoutWaiting) {
  struct Row {
    const char* which;
    const char* file;
    const char* log;  // A real log beside the FIFO, or nullptr.
  } rows[] = {
      {"F-1", "F-1.ascension-log.sqlite3", nullptr},
      {"F-2", "F-2.ascension-log.sqlite3.bz2", nullptr},
      {"F-3", "F-3.ascension-log.sqlite3-journal", "F-3.ascension-log.sqlite3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    if (row.log) {
      Database log((raw_ / row.log).string());
      runDbCommand(log, state::kPageloadsTableSql, {});
    }
    const fs::path fifo = raw_ / row.file;
    testing::makeFifo(fifo);
    std::string failure;
    EXPECT_TRUE(testing::endsWithoutAFifoWriter({fifo}, [&] {
      try {
        page(row.which);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    })) << "the parse waited on the FIFO";
    EXPECT_EQ(failure, "openFile: " + fifo.string() + ": not a regular file");
    EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
    EXPECT_FALSE(fs::exists("temp-logparse-file.sqlite3"));
  }
}

// The parse and upload of one log against a fake run-log service.
class RunLogUploadTest : public RunLogPageTest {
 protected:
  // The base fixture has already made scripts/. This script reports the player, character,
  // ascension and key, then returns the number of log lines, so the resulting JSON shows which log
  // was read.
  RunLogUploadTest() {
    writeFile("scripts/parselog.lua",
              "set_log_info(4242, 'Tester', 3, 'the key')\n"
              "return {rows = #get_log_lines()}");
  }

  void serve(const std::string& reply) {
    // The old setting has to go before the new one is made. A plain assignment would construct the
    // new one first and then destroy the old, whose restoring of the variable would undo the new
    // address.
    upload_env_.reset();
    service_ = std::make_unique<testing::FakeServer>(
        testing::FakeServer::Options{},
        [reply](const testing::FakeRequest&) { return testing::FakeReply(httpAnswer(reply)); });
    upload_env_ = std::make_unique<testing::ScopedEnv>("BRASSVANE_LOG_UPLOAD_URL",
                                                       service_->url("/").c_str());
  }

  std::unique_ptr<testing::FakeServer> service_;
  std::unique_ptr<testing::ScopedEnv> upload_env_;
  // Ends in a slash, yet the expected links hold just one before "qel"; the pipeline test uses an
  // address without it.
  testing::ScopedEnv viewer_env_{"BRASSVANE_LOG_VIEWER_URL", "https://viewer.example/"};
};

TEST_F(RunLogUploadTest, TheFormCarriesTheDigestAndTheGzippedJson) {
  writeLog(raw_ / "Tester-3.ascension-log.sqlite3", 2);
  // The id sits on the second line of the reply, so it has to be found behind other text.
  serve("stored.\nlogid: " + kLogId);
  const std::string text = page("Tester-3");

  const std::string link = "https://viewer.example/qel/viewlog?logid=" + kLogId;
  EXPECT_EQ(text, "<html><body><p>Log ID: " + kLogId + "</p><p>Log parse link: <a href=\"" +
                      link + "\">" + link + "</a></p></body></html>");
  EXPECT_EQ(readFile("parsed-log-Tester-3.html"), text);
  EXPECT_EQ(readFile("parsed-log-Tester-3.json"), "{\"rows\":2}");

  std::vector<testing::FakeRequest> requests = service_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestLine().rfind("POST ", 0), 0u);
  EXPECT_NE(requests[0].requestLine().find("/brassvane/ascension-log HTTP/1.1"), std::string::npos);
  std::vector<std::string> headers = requests[0].headerLines();
  EXPECT_NE(std::find(headers.begin(), headers.end(),
                      "User-Agent: brassvane/3.0-release-candidate-3"),
            headers.end());
  Params form = decodeFormText(requests[0].body);
  // Six fields: five plain ones, compared in order with the digest standing in for the key, and
  // the gzipped JSON, which is unpacked before comparing because its compressed bytes may vary.
  ASSERT_EQ(form.size(), 6u);
  const std::string digest = md5HexString("the key");
  const Params expected_start = {{"action", "store"},        {"playerid", "4242"},
                                 {"secretkey", digest},      {"charactername", "Tester"},
                                 {"ascensionnumber", "3"}};
  EXPECT_EQ(Params(form.begin(), form.begin() + 5), expected_start);
  EXPECT_EQ(form[5].first, "gzippedjsonlog");
  EXPECT_EQ(gunzip(form[5].second), "{\"rows\":2}");
  // Searches the whole request, headers included, so the key cannot slip out in clear through
  // another field.
  EXPECT_EQ(requests[0].raw().find("the key"), std::string::npos);

  const std::string plain_path = raw_.string() + "/Tester-3.ascension-log.sqlite3";
  // The length of 10 is that of {"rows":2}. The two lines of the reply show up as two console
  // lines, with only the first marked "ret:".
  const std::vector<std::string> expected_console = {
      "processing " + plain_path, "  parsing log", "json length: 10",
      "Just (4242,\"Tester\",3)", "ret: stored.", "logid: " + kLogId, "log parsing done!"};
  EXPECT_EQ(console_, expected_console);
}

TEST_F(RunLogUploadTest, RepliesWithOneLogIdGiveItsPageAnyOtherTheFailureText) {
  struct Case {
    const char* name;
    std::string reply;
    std::string log_id;  // empty: the failure text
  } cases[] = {
      {"one id", "logid: " + kLogId, kLogId},
      {"41 characters: the first 40", "logid: " + kLogId + "z", kLogId},
      {"no id", "error: bad key", ""},
      {"upper case is no id", "logid: " + std::string(40, 'A'), ""},
      {"39 characters", "logid: " + kLogId.substr(1), ""},
      {"two ids", "logid: " + kLogId + "\nlogid: " + kLogId, ""},
  };
  writeLog(raw_ / "Tester-3.ascension-log.sqlite3", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.reply);
    const std::string text = page("Tester-3");
    if (c.log_id.empty()) {
      EXPECT_EQ(text, "??? Failed to upload parsed log ???");
    } else {
      EXPECT_NE(text.find("<p>Log ID: " + c.log_id + "</p>"), std::string::npos) << text;
    }
    // The failure text is saved as the page too, and the JSON is there whether or not the service
    // gave an id.
    EXPECT_EQ(readFile("parsed-log-Tester-3.html"), text);
    EXPECT_EQ(readFile("parsed-log-Tester-3.json"), "{\"rows\":1}");
  }
}

TEST_F(RunLogUploadTest, TheCompressedLogIsParsedWhenItIsThereAlone) {
  writeLog(raw_ / "Tester-3.ascension-log.sqlite3", 1);
  writeLog("three-rows.sqlite3", 3);
  writeFile(raw_ / "Tester-3.ascension-log.sqlite3.bz2", bzip2(readFile("three-rows.sqlite3")));
  serve("logid: " + kLogId);
  // Beside its log a copy may be one whose check a kill cut off.
  page("Tester-3.bz2");
  EXPECT_EQ(readFile("parsed-log-Tester-3.json"), "{\"rows\":1}");
  EXPECT_EQ(console_.front(), "processing " + raw_.string() + "/Tester-3.ascension-log.sqlite3");
  fs::remove(raw_ / "Tester-3.ascension-log.sqlite3");
  page("Tester-3");
  EXPECT_EQ(readFile("parsed-log-Tester-3.json"), "{\"rows\":3}");
  EXPECT_EQ(console_.front(),
            "processing compressed " + raw_.string() + "/Tester-3.ascension-log.sqlite3.bz2");
}

TEST_F(RunLogUploadTest, TheWorkingCopyIsGoneAfterEveryParse) {
  writeLog("one-row.sqlite3", 1);
  const std::string packed = bzip2(readFile("one-row.sqlite3"));
  const std::string bomb = testing::zeroBomb(4);
  const std::string script = readFile("scripts/parselog.lua");
  struct Row {
    const char* what;
    const std::string& copy;
    const char* script;  // nullptr: none.
    const char* failure;  // Part of the failure's text; nullptr: the parse works.
  } rows[] = {
      {"a parse that works", packed, script.c_str(), nullptr},
      {"a script that is missing", packed, nullptr, "parselog.lua"},
      {"a script that fails", packed, "error('bad log')", nullptr},
      {"a copy that would fill the disk", bomb, script.c_str(),
       "stopped: the working copy would leave less free disk space"},
  };
  serve("logid: " + kLogId);
  // 8 MB above the 1 GB that a 100 GB disk keeps free: far below 5 % of it, yet
  // a small log parses, and the bomb still stops.
  testing::ScopedEnv disk("BRASSVANE_TEST_DISK_SPACE", "1082130432/107374182400");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    writeFile(raw_ / "Tester-3.ascension-log.sqlite3.bz2", row.copy);
    fs::remove("scripts/parselog.lua");
    if (row.script) writeFile("scripts/parselog.lua", row.script);
    const size_t sent = service_->requests().size();
    try {
      const std::string text = page("Tester-3");
      EXPECT_EQ(row.failure, nullptr) << "no failure: " << text;
    } catch (const std::exception& e) {
      ASSERT_NE(row.failure, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(row.failure), std::string::npos) << e.what();
      EXPECT_EQ(service_->requests().size(), sent);
    }
    for (const char* name : {"temp-logparse-file.sqlite3", "temp-logparse-file.sqlite3-journal"}) {
      EXPECT_FALSE(fs::exists(name)) << name;
    }
  }
}

TEST_F(RunLogUploadTest, UploadOverTls) {
  testing::TestPki pki;
  pki.writeCaFile("ca.pem");
  // The server's certificate comes from the test's own authority, which the client can only verify
  // through this CA file.
  testing::ScopedEnv trust("SSL_CERT_FILE", (dir_.path() / "ca.pem").c_str());
  testing::FakeServer::Options options;
  options.tls = pki.serverContext();
  testing::FakeServer tls(options, [](const testing::FakeRequest&) {
    return testing::FakeReply(httpAnswer("logid: " + kLogId));
  });
  // Given without a trailing slash, unlike the address in serve(); the request path has to come
  // out the same.
  testing::ScopedEnv upload("BRASSVANE_LOG_UPLOAD_URL",
                            ("https://localhost:" + std::to_string(tls.port())).c_str());
  writeLog(raw_ / "Tester-3.ascension-log.sqlite3", 1);
  EXPECT_NE(page("Tester-3").find("<p>Log ID: " + kLogId + "</p>"), std::string::npos);
  ASSERT_EQ(tls.requests().size(), 1u);
  EXPECT_NE(tls.requests()[0].requestLine().find("/brassvane/ascension-log"), std::string::npos);
}

// The blocks share one directory and build on each other: the first needs it free of parsed-log
// files, and the second leaves some behind that are removed before the settings are tried.
TEST_F(RunLogUploadTest, WhatIsNotUploaded) {
  writeLog(raw_ / "Tester-3.ascension-log.sqlite3", 1);
  serve("logid: " + kLogId);
  {
    SCOPED_TRACE("no log info");
    // Without set_log_info there is nobody to upload for, so the page ends in an error text that
    // is saved as HTML, while no JSON is written.
    writeFile("scripts/parselog.lua", "return {}");
    EXPECT_EQ(page("Tester-3"), "Log parsing error: No ascension turns found");
    EXPECT_NE(std::find(console_.begin(), console_.end(), "Nothing"), console_.end());
    EXPECT_FALSE(fs::exists("parsed-log-Tester-3.json"));
    EXPECT_EQ(readFile("parsed-log-Tester-3.html"), "Log parsing error: No ascension turns found");
  }
  {
    SCOPED_TRACE("failed script with log info: the empty JSON is uploaded");
    // The log info set before the error survives it, but the script's result does not, so an empty
    // text is written and uploaded.
    writeFile("scripts/parselog.lua", "set_log_info(1, 'Tester', 3, 'k') error('late')");
    EXPECT_NE(page("Tester-3").find(kLogId), std::string::npos);
    EXPECT_EQ(readFile("parsed-log-Tester-3.json"), "");
    Params form = decodeFormText(service_->requests().back().body);
    ASSERT_EQ(form.size(), 6u);
    EXPECT_EQ(gunzip(form[5].second), "");
  }
  fs::remove("parsed-log-Tester-3.json");
  fs::remove("parsed-log-Tester-3.html");
  // Counted before the loop, so the comparison after it shows that neither missing setting let a
  // request through.
  const size_t sent = service_->requests().size();
  writeFile("scripts/parselog.lua", "set_log_info(1, 'Tester', 3, 'k') return {}");
  for (const char* variable : {"BRASSVANE_LOG_UPLOAD_URL", "BRASSVANE_LOG_VIEWER_URL"}) {
    SCOPED_TRACE(variable);
    // A null value takes the variable away for this round only. The viewer address is needed just
    // for the link, yet its absence must also stop the upload.
    testing::ScopedEnv unset(variable, nullptr);
    try {
      page("Tester-3");
      ADD_FAILURE() << "no failure";
    } catch (const UserError& e) {
      EXPECT_EQ(e.message(), std::string("the remote address setting ") + variable + " is not set");
    }
    // An empty Lua table is written as []. The JSON is saved before the missing setting is
    // noticed, the HTML page is not.
    EXPECT_EQ(readFile("parsed-log-Tester-3.json"), "[]");
    EXPECT_FALSE(fs::exists("parsed-log-Tester-3.html"));
  }
  EXPECT_EQ(service_->requests().size(), sent);
  {
    SCOPED_TRACE("no such log");
    EXPECT_THROW(page("Nobody-1"), std::exception);
    // The path is announced before the log is opened, so this line appears even though the page
    // then fails.
    EXPECT_EQ(console_, (std::vector<std::string>{"processing " + raw_.string() +
                                                  "/Nobody-1.ascension-log.sqlite3"}));
    EXPECT_FALSE(fs::exists("parsed-log-Nobody-1.html"));
  }
}

// Through the running program: the listing and the parse of the current
// ascension's log, which its database writer still has open.
TEST(RunLogPagePipeline, ListsAndUploadsTheLogItsWriterHasOpen) {
  using pipeline_testing::FakeGame;
  using pipeline_testing::Proxy;
  testing::FakeServer service(testing::FakeServer::Options{}, [](const testing::FakeRequest&) {
    return testing::FakeReply(httpAnswer("logid: " + kLogId));
  });
  testing::ScopedEnv upload("BRASSVANE_LOG_UPLOAD_URL", service.url("/").c_str());
  testing::ScopedEnv viewer("BRASSVANE_LOG_VIEWER_URL", "http://viewer.example");
  FakeGame game;
  Proxy proxy(game);
  for (const char* script : {"process-page.lua", "printer.lua", "automate.lua"}) {
    // Each of these scripts hands the page text back unchanged, so the answers checked below are
    // what the program itself made.
    proxy.writeScript(script, "return function(t) return t.text end");
  }
  proxy.writeScript("intercept.lua",
                    "return function(t) return submit_page(t.request_type, t.requestpath) end");
  // Counts the log lines by path with the query cut off, so /main.php and /main.php?x=1 both count
  // and give 2.
  proxy.writeScript("parselog.lua",
                    "set_log_info(7, 'Tester', 4, 'k')\n"
                    "local n = 0\n"
                    "for _, i in ipairs(get_log_lines()) do\n"
                    "  local path = get_url_path(get_line_text(i, 'requestedurl'))\n"
                    "  if path == '/main.php' then n = n + 1 end\n"
                    "end\n"
                    "return {pages = n}");
  proxy.start();
  proxy.get("/main.php");
  proxy.get("/main.php?x=1");
  // Rows are written behind the answers, so parsing before both have arrived could count fewer
  // than 2.
  proxy.waitForRows(2);

  const std::string pwd = FakeGame::kPwd;
  pipeline_testing::HttpAnswer listing = proxy.get("/custom-logs?pwd=" + pwd);
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("<tr><td>Tester</td><td><a href=\"custom-logs?which=Tester-4&pwd=" +
                              pwd + "\">4</a></td></tr>"),
            std::string::npos)
      << listing.body;

  pipeline_testing::HttpAnswer parsed = proxy.get("/custom-logs?which=Tester-4&pwd=" + pwd);
  EXPECT_EQ(parsed.status, 200);
  EXPECT_NE(parsed.body.find("<p>Log ID: " + kLogId + "</p>"), std::string::npos) << parsed.body;
  // One request in all: the listing fetched before has sent nothing to the service.
  ASSERT_EQ(service.requests().size(), 1u);
  Params form = decodeFormText(service.requests()[0].body);
  ASSERT_EQ(form.size(), 6u);
  EXPECT_EQ(gunzip(form[5].second), "{\"pages\":2}");

  pipeline_testing::HttpAnswer refused = proxy.get("/custom-logs?which=../Tester-4&pwd=" + pwd);
  // The refusal reaches the browser as an error page that quotes the name, and the count below
  // shows that nothing was uploaded for it.
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("Not the name of a run log: \"../Tester-4\""), std::string::npos)
      << refused.body;
  EXPECT_EQ(service.requests().size(), 1u);
}

}  // namespace
}  // namespace brassvane::server
