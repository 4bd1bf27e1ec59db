// A game session for the state store's tests: a status the test controls, the
// two database registries in a temporary base directory, and a fake settings
// page served through the context's fetchPage.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/database.h"
#include "core/md5.h"
#include "core/records.h"
#include "core/settings.h"
#include "state/database_writer.h"
#include "state/session_databases.h"
#include "state/state_loading.h"
#include "support/temp_dir.h"

namespace brassvane::state::testing {

using brassvane::testing::ScopedEnv;
using brassvane::testing::TempDir;

struct FetchedRequest {
  Uri uri;
  OptParams fields;
};

class StateWorld {
 public:
  explicit StateWorld(std::optional<std::string> cookie = "PHPSESSID=abc123; other=1")
      : env_("BRASSVANE_DIRECTORY", dir_.path().c_str()) {
    session = std::make_shared<SessionDataType>();
    session->withLogDatabase = logDatabaseFunction(logs);
    DatabaseFunction state_fn = stateDatabaseFunction(states);
    session->withStateDatabase = [this, state_fn](const RefType& r, DbAction a) {
      ++stateSubmissions;
      state_fn(r, std::move(a));
    };
    ref.logStuff.requestLogChannel = std::make_shared<LogChannel>();
    ref.logStuff.mainLogChannel = ref.logStuff.requestLogChannel;
    ref.globalStuff = std::make_shared<GlobalRefStuff>();
    ProcessingRefStuff processing;
    processing.statusGetter = [this](const RefType&, const std::string& label) -> StatusRead {
      return [this, label] {
        std::string text = statusText();
        session->lastStatus.set(text);
        return StatusPair{text, label};
      };
    };
    processing.fetchPage = [this](const RefType&, const Uri& uri, const OptParams& fields) {
      return serve(uri, fields);
    };
    ref.processingStuff = processing;
    ref.otherStuff = OtherRefStuff{ConnectionType{cookie, "test", uriFromString("http://game.test/"), nullptr},
                                   session};
    ref.stateLoaded = true;
  }

  ~StateWorld() { settle(); }

  // The status the game API would give now.
  std::string name = "Hero";
  long long ascensions = 11;  // ascension 12
  long long days = 3;
  long long turns = 5000;
  std::string pwd = "pwd123";

  std::string statusText() const {
    return "{\"status\":{\"name\":\"" + name + "\",\"turnsplayed\":" + std::to_string(turns) +
           ",\"ascensions\":\"" + std::to_string(ascensions) + "\",\"daysthisrun\":" +
           std::to_string(days) + ",\"pwd\":\"" + pwd + "\"}}";
  }

  // Holds the given maps for the current key, as a load would.
  void hold(StateMaps maps) {
    session->lastStatus.set(statusText());
    session->stateVar.set(HeldState{getSessionKey(ref), std::move(maps)});
  }
  StateMaps held() const { return session->stateVar.get().value().second; }

  // Waits until every action queued so far on the state database has run.
  void barrier() {
    withStateDatabaseWaiting(ref, [](Database&) {});
  }
  // Runs the queued actions of every database and stops the writers.
  void settle() {
    states.drainAndStop(std::chrono::seconds(10));
    logs.drainAndStop(std::chrono::seconds(10));
  }

  std::string stateFile() const { return directoryForKind("state") + "character-" + name + ".state.sqlite3"; }

  // The rows of a table of a database file, read on a connection of the test's own.
  static std::map<std::string, std::string> tableRows(const std::string& path, const std::string& table) {
    Database db(path);
    std::map<std::string, std::string> rows;
    for (const auto& row : runDbQuery(db, "SELECT name, value FROM \"" + table + "\";", {})) {
      rows[*row[0].value()] = *row[1].value();
    }
    return rows;
  }
  static std::set<std::string> tableNames(const std::string& path) {
    Database db(path);
    std::set<std::string> names;
    for (const auto& row : runDbQuery(db, "SELECT name FROM sqlite_master WHERE type = 'table';", {})) {
      names.insert(*row[0].value());
    }
    return names;
  }

  // The fake settings page: GET gives `settings`, a POST replaces it with "bar".
  std::string settings = "{}";
  std::vector<FetchedRequest> requests;
  std::string finalPathOverride;  // When set, every answer ends at this path.

  RequestWaits serve(const Uri& uri, const OptParams& fields) {
    std::lock_guard lock(mu_);
    requests.push_back({uri, fields});
    std::string text = "ok";
    if (!fields) {
      text = settings;
    } else {
      for (const auto& [k, v] : *fields) {
        if (k == "bar") settings = v;
      }
    }
    Uri final_uri = resolveUri(uriFromString("http://game.test/"), uri);
    if (!finalPathOverride.empty()) final_uri.path = finalPathOverride;
    PageResult page{text, final_uri, {}};
    return RequestWaits{[page] { return page; }, [] { return std::make_shared<StatusSlot>(std::nullopt); }, nullptr};
  }
  size_t posts() const {
    size_t n = 0;
    for (const auto& r : requests) n += r.fields.has_value();
    return n;
  }

  std::string sessionHash() const { return md5HexString("abc123"); }

 private:
  TempDir dir_;
  ScopedEnv env_;
  std::mutex mu_;

 public:
  DatabaseRegistry logs{DatabaseRegistry::Kind::kRunLog};
  DatabaseRegistry states{DatabaseRegistry::Kind::kState};
  std::atomic<int> stateSubmissions{0};
  std::shared_ptr<SessionDataType> session;
  RefType ref;
};

}  // namespace brassvane::state::testing
