// A fake of the remote data sources: serves fixture texts by address, fails
// for every other address, and records what was requested.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "gamedata/remote_sources.h"
#include "support/temp_dir.h"

namespace brassvane::gamedata::testing {

// The hosts must match the bases in SourceSettings, because FakeSources looks addresses up as
// exact text: a doubled slash already counts as unserved.
inline const std::string kSource = "http://source.test/viewvc/ledgerkeep/src/data/";
inline const std::string kMirror = "http://mirror.test/brassvane/files/data-mirror/";
inline const std::string kMainSource =
    "http://source.test/viewvc/ledgerkeep/src/org/ledgerkeep/Ledgerkeep.java";
inline const std::string kScripts = "http://scripts.test/scripts/source/";
inline const std::string kMonsters = "http://monsters.test/faxbot/faxbot.xml";
inline const std::string kLatest = "http://www.test/brassvane/latest-version";

// The remote address settings of the tests.
class SourceSettings {
 public:
  // The mirror base ends in a slash and the source base does not, yet kMirror and kSource both
  // have a single slash after the host.
  SourceSettings()
      : source_(kDataSourceUrlVar, "http://source.test"),
        mirror_(kDataMirrorUrlVar, "http://mirror.test/"),
        scripts_(kUserScriptsUrlVar, "http://scripts.test"),
        monsters_(kMonsterListUrlVar, "http://monsters.test"),
        latest_(kLatestVersionUrlVar, "http://www.test"),
        package_(kMainSourcePackageVar, "org/ledgerkeep/") {}

 private:
  brassvane::testing::ScopedEnv source_, mirror_, scripts_, monsters_, latest_, package_;
};

class FakeSources {
 public:
  // The installed function captures this, so the object must stay at one address; copying is
  // deleted below for that reason.
  FakeSources() {
    setUrlFetcher([this](const std::string& user_agent, const Uri& uri) {
      return fetch(user_agent, uri);
    });
  }
  // Takes the fetcher out before the members are destroyed. A fetch still running in another
  // thread would use them, so tests must let it end first.
  ~FakeSources() { setUrlFetcher(nullptr); }
  FakeSources(const FakeSources&) = delete;
  FakeSources& operator=(const FakeSources&) = delete;

  void serve(const std::string& url, const std::string& body) {
    std::lock_guard lock(mu_);
    bodies_[url] = body;
  }
  void drop(const std::string& url) {
    std::lock_guard lock(mu_);
    bodies_.erase(url);
  }
  std::vector<std::string> requested() const {
    std::lock_guard lock(mu_);
    return requested_;
  }
  std::vector<std::string> userAgents() const {
    std::lock_guard lock(mu_);
    return user_agents_;
  }
  // Runs before every fetch, outside the fake's lock (for tests that hold a fetch).
  void onFetch(std::function<void(const std::string& url)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  void clearRequests() {
    std::lock_guard lock(mu_);
    requested_.clear();
  }

 private:
  std::string fetch(const std::string& user_agent, const Uri& uri) {
    std::string url = uri.toString();
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mu_);
      // Copied so that the hook runs with the lock released: a hook that calls serve() or
      // requested() would otherwise lock the same mutex twice.
      hook = hook_;
    }
    if (hook) hook(url);
    // Recording and lookup follow the hook, so a held fetch is not in requested() yet and its hook
    // can still change the body. Unserved addresses are recorded too, before the throw.
    std::lock_guard lock(mu_);
    requested_.push_back(url);
    user_agents_.push_back(user_agent);
    auto it = bodies_.find(url);
    if (it == bodies_.end()) throw std::runtime_error("connection refused: " + url);
    return it->second;
  }

  mutable std::mutex mu_;
  std::map<std::string, std::string> bodies_;  // Guarded by mu_.
  std::vector<std::string> requested_;         // Guarded by mu_.
  std::vector<std::string> user_agents_;       // Guarded by mu_.
  std::function<void(const std::string&)> hook_;  // Guarded by mu_.
};

}  // namespace brassvane::gamedata::testing
