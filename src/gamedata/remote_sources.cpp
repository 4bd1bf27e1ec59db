/*
 * Builds download addresses from environment settings and fixed paths, and runs GETs through one
 * replaceable downloader shared by the whole process. The address functions only fill in a
 * RemoteAddress; the environment is read later, in text(), and the caller turns that text into a
 * Uri for fetchUrlText.
 */
#include "gamedata/remote_sources.h"

#include <memory>
#include <mutex>

#include "core/errors.h"
#include "core/settings.h"

namespace brassvane::gamedata {

namespace {

std::mutex fetcher_mu;
std::shared_ptr<const UrlFetcher> installed_fetcher;  // Guarded by fetcher_mu.

std::string settingValue(const std::string& variable) {
  auto value = getEnvironmentValue(variable);
  if (!value || value->empty()) {
    throw UserError("the remote address setting " + variable + " is not set");
  }
  return *value;
}

// With leading set, "/a/b/" becomes "a/b". Text made of slashes alone is already empty after the
// loop.
std::string trimmedSlashes(std::string text, bool leading) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (leading) {
    size_t start = text.find_first_not_of('/');
    text.erase(0, start == std::string::npos ? text.size() : start);
  }
  return text;
}

}  // namespace

void setUrlFetcher(UrlFetcher fetcher) {
  // An empty fetcher is stored as null, so passing one uninstalls the downloader and fetchUrlText
  // fails again.
  auto shared = fetcher ? std::make_shared<const UrlFetcher>(std::move(fetcher)) : nullptr;
  std::lock_guard lock(fetcher_mu);
  installed_fetcher = std::move(shared);
}

std::string fetchUrlText(const Uri& uri) {
  std::shared_ptr<const UrlFetcher> fetcher;
  {
    // The lock covers only the pointer copy, so a slow download blocks nobody, and the copy keeps
    // a downloader alive if it is replaced during the call.
    std::lock_guard lock(fetcher_mu);
    fetcher = installed_fetcher;
  }
  if (!fetcher) throw UserError("no downloader is installed for " + uri.printed());
  return (*fetcher)(clientIdentification, uri);
}

std::string RemoteAddress::text() const {
  std::string out = trimmedSlashes(settingValue(hostVariable), false) + path;
  // The path already ends in "/" here: a package setting of "/a/b/" adds "a/b/Ledgerkeep.java".
  if (!packageVariable.empty()) {
    out += trimmedSlashes(settingValue(packageVariable), true) + "/" + fileAfterPackage;
  }
  return out;
}

RemoteAddress dataSourceAddress(const std::string& file_name) {
  return {kDataSourceUrlVar, "/viewvc/ledgerkeep/src/data/" + file_name, "", ""};
}

RemoteAddress dataMirrorAddress(const std::string& file_name) {
  return {kDataMirrorUrlVar, "/brassvane/files/data-mirror/" + file_name, "", ""};
}

RemoteAddress mainSourceAddress() {
  return {kDataSourceUrlVar, "/viewvc/ledgerkeep/src/", kMainSourcePackageVar, "Ledgerkeep.java"};
}

RemoteAddress userScriptAddress(const std::string& file_name) {
  return {kUserScriptsUrlVar, "/scripts/source/" + file_name, "", ""};
}

RemoteAddress monsterListAddress() { return {kMonsterListUrlVar, "/faxbot/faxbot.xml", "", ""}; }

RemoteAddress latestVersionAddress() {
  return {kLatestVersionUrlVar, "/brassvane/latest-version", "", ""};
}

}  // namespace brassvane::gamedata
