// The program's version and identification texts, environment settings, and the
// directories of each kind under the base directory.
#pragma once

#include <optional>
#include <string>

namespace brassvane {

inline const std::string programVersion = "3.0-release-candidate-3";
inline const std::string programNamePrefix = "brassvane/";
inline const std::string clientIdentification = programNamePrefix + programVersion;

// The environment variable's value, read anew on every call; absent when unset.
std::optional<std::string> getEnvironmentValue(const std::string& name);

// A setting that holds a whole number, and the range it must lie in.
struct NumberSetting {
  const char* name;
  long long min;
  long long max;
  const char* what;  // What the value is, for the refusal: "a whole number".
  // Read as a stored whole number is read back (readValueMaybe: white space
  // before it and one final line feed allowed); otherwise decimal digits only.
  bool printedForm = false;
};

// The port is read as the printed form reads a whole number, so " 18481" and a
// value with a final line break (from a file) both name 18481.
inline constexpr NumberSetting kPortSetting{"BRASSVANE_PORT", 0, 65535, "a whole number", true};
// The upper bound keeps every pause one that a clock can add without overflow,
// and still far longer than any sensible pause.
inline constexpr NumberSetting kCompressionPauseSetting{"BRASSVANE_COMPRESSION_PAUSE_MS", 0, 60000,
                                                        "a whole number of milliseconds"};
inline constexpr NumberSetting kTestHttpsLoginPortSetting{"BRASSVANE_TEST_HTTPS_LOGIN_PORT", 1,
                                                          65535, "a whole number"};
// Descriptors 0 to 2 are the console's, never the key's pipe.
inline constexpr NumberSetting kTestShutdownKeyFdSetting{"BRASSVANE_TEST_SHUTDOWN_KEY_FD", 3,
                                                         2147483647, "a whole number"};

// The text as the setting's number, read as the setting says, within the
// range. Any other text fails with a UserError that names the setting, what it
// expects and the text.
long long numberSettingValue(const NumberSetting& setting, const std::string& text);

// The setting's number, read from the environment; absent when unset.
std::optional<long long> numberSetting(const NumberSetting& setting);

// Refuses, with a UserError naming the variable and what it expects, the
// settings that cannot work, so that they fail at start-up rather than on the
// first page: every number setting above (BRASSVANE_PORT, whose text the caller
// parses, aside), a BRASSVANE_TEST_SHUTDOWN_KEY_FD that is not an open pipe,
// BRASSVANE_SERVER that is not an absolute http: or https: address (the scheme
// in any case) with a host, BRASSVANE_USE_PROXY_SERVER that is not a host,
// host: or host:port, and a base directory whose state/ and logs/ folders
// cannot be made or written (they are made here). Unset settings are not refused.
void checkSettings();

// The directory of a kind ("state", "log", "sqlite3 log", "detailed log") under
// the base directory (BRASSVANE_DIRECTORY, else $HOME/.brassvane), ending in "/".
// Created with its parents when missing. Any other kind: InternalError
// "Invalid directory path type: " + kind.
std::string directoryForKind(const std::string& kind);

// directoryForKind(kind) followed by the file name.
std::string filePathForKind(const std::string& kind, const std::string& file_name);

}  // namespace brassvane
