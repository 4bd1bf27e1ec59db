// Run-log compression: the run logs of a character's earlier ascensions are
// replaced by bzip2 copies with ".bz2" added to their names. A plain log is
// removed only once its copy is on disk under its final name and reads back
// identical, so a crash or a kill at any moment loses nothing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/platform.h"
#include "core/records.h"

namespace brassvane::server {

// Compressed data is made, and read back for the check, in pieces of these sizes.
inline constexpr size_t kCompressedChunk = 16376;
inline constexpr size_t kReadBackChunk = 32760;

struct CompressionSettings {
  // Slept after each compressed piece and each piece read back, so that a pass
  // does not take the disk from the game.
  std::chrono::milliseconds pause{100};
  // Sleeps for the pause; true when the pass has to stop (the program is
  // shutting down). Unset: a plain sleep.
  std::function<bool(std::chrono::milliseconds)> pauseOrStop;
  // Keeps a run log's database writer closed while the returned hold lives, so
  // that no writer has the file open while it is read and removed. Unset: no
  // writers to mind.
  std::function<std::shared_ptr<void>(const std::string& file_name)> holdRunLog;
  // Called before each step that changes the disk (those of writeFileViaTemp,
  // then "remove plain").
  DiskStepObserver beforeStep;
};

// The running program's settings for a pass: the pause from
// BRASSVANE_COMPRESSION_PAUSE_MS (milliseconds, default 100), the page-thread
// registry's stop and the session's run-log writers.
CompressionSettings compressionSettingsFor(const RefType& ref);

// Compresses the run logs "<name>-<n>.ascension-log.sqlite3" of n = 1 ..
// ascension - 1, in that order, with their console lines. A pass that finds
// another one running for the same character returns at once. File failures
// end the pass and are raised; a stop leaves the log that was being compressed
// as it was.
void compressOldLogs(const std::string& name, long long ascension,
                     const CompressionSettings& settings);

}  // namespace brassvane::server
