// Run-log compression: the run logs of a character's earlier ascensions are
// replaced by bzip2 copies with ".bz2" added to their names. A copy is written
// under a temporary name and read back before it gets its final name, and a
// plain log is removed only after that, so a crash or a kill at any moment
// loses nothing and leaves no unchecked copy under the final name.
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
  // Keeps a run log without a database writer while the returned hold lives, so
  // that no writer has the file open while it is read and removed; null when
  // the log is still being written. Unset: no writers to mind.
  std::function<std::unique_ptr<LogFileHold>(const std::string& file_name)> holdRunLog;
  // Called before each step that changes the disk: "create" (the temporary
  // copy), "write" (each piece), "sync", "rename", "sync folder", "remove plain".
  DiskStepObserver beforeStep;
};

// The running program's settings for a pass: the pause from
// BRASSVANE_COMPRESSION_PAUSE_MS (milliseconds, default 100), the page-thread
// registry's stop and the session's run-log writers.
CompressionSettings compressionSettingsFor(const RefType& ref);

// The temporary name of a copy being written: the copy's name with this added.
inline constexpr const char* kUnfinishedCopySuffix = ".tmp";

// Lists the run-log folder once and compresses the character's logs
// "<name>-<n>.ascension-log.sqlite3" that are there with n < ascension, in
// order of n, with their console lines. First it removes the character's
// unfinished copies that a killed pass left. A log that is still being written
// is left for a later pass; one that has a copy already is finished when the
// copy reads back as the log, else both are kept and the difference reported. A
// log, its copy or its journal that is not a regular file (a FIFO, a folder; a
// symbolic link counts as what it leads to) is never read: the console line
// "skipping <path>: not a regular file" names it, and the pass goes on with the
// next log. A pass that finds another one running for the same character
// returns at once. File failures end the pass and are raised; a stop (checked
// between logs and between pieces) leaves the log at hand as it was.
void compressOldLogs(const std::string& name, long long ascension,
                     const CompressionSettings& settings);

}  // namespace brassvane::server
