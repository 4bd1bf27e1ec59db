// Where the game data files come from: the remote addresses (hosts from
// environment settings, fixed paths) and the replaceable downloader that fetches
// them, so that the client's one-shot request can be plugged in and tests can
// serve fixture texts.
#pragma once

#include <functional>
#include <string>

#include "core/uri.h"

namespace brassvane::gamedata {

// A one-shot GET: (User-Agent, absolute address) -> the body, one character per
// byte. Fails with an exception when the exchange fails.
using UrlFetcher = std::function<std::string(const std::string& user_agent, const Uri& uri)>;

// Installs the process-wide downloader used by the data files and the latest
// version text. Until one is installed, every download fails.
void setUrlFetcher(UrlFetcher fetcher);

// GETs the address with the installed downloader and clientIdentification as
// the User-Agent.
std::string fetchUrlText(const Uri& uri);

// Names of the environment settings that hold the remote hosts.
inline constexpr const char* kDataSourceUrlVar = "BRASSVANE_DATA_SOURCE_URL";
inline constexpr const char* kDataMirrorUrlVar = "BRASSVANE_DATA_MIRROR_URL";
inline constexpr const char* kUserScriptsUrlVar = "BRASSVANE_USER_SCRIPTS_URL";
inline constexpr const char* kMonsterListUrlVar = "BRASSVANE_MONSTER_LIST_URL";
inline constexpr const char* kLatestVersionUrlVar = "BRASSVANE_LATEST_VERSION_URL";
// The directory of the other client's main package inside its source tree, for
// its main source file.
inline constexpr const char* kMainSourcePackageVar = "BRASSVANE_LEDGERKEEP_PACKAGE_PATH";

// A remote address whose host is an environment setting. The setting is read
// only when the address is used, so that a missing one fails that request
// (which then takes the ordinary failure path) rather than the program.
struct RemoteAddress {
  std::string hostVariable;  // e.g. BRASSVANE_DATA_SOURCE_URL
  std::string path;          // fixed path, beginning with "/"
  // Set for the main source file, whose path holds a package directory.
  std::string packageVariable;
  std::string fileAfterPackage;

  // The address text: the setting's value without trailing "/", then the path.
  // An unset or empty setting fails with UserError naming the variable.
  std::string text() const;
};

// The addresses of the data sources, by file.
RemoteAddress dataSourceAddress(const std::string& file_name);  // other client's data files
RemoteAddress dataMirrorAddress(const std::string& file_name);  // the program's mirror
RemoteAddress mainSourceAddress();                               // "Ledgerkeep.java"
RemoteAddress userScriptAddress(const std::string& file_name);   // "68727.user.js", ...
RemoteAddress monsterListAddress();                              // "faxbot.xml"
RemoteAddress latestVersionAddress();

}  // namespace brassvane::gamedata
