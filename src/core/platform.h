// Small operating-system helpers: the platform word of the User-Agent, the
// broken-pipe guard, the browser launch, writing a file through a temporary file,
// and the working copy of a run-log database for the log parser.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brassvane {

// "linux".
std::string platformName();

// Sets the process's SIGPIPE disposition to ignore, so that writing to a closed
// socket or pipe fails with EPIPE in the writing thread instead of ending the
// process.
void ignoreSigPipe();

// Keeps the memory of page-sized buffers (a few hundred KB each, several per
// page) in the allocator between pages instead of mapping it anew for each
// buffer and handing it back after: a fresh mapping costs a page fault for
// every 4 KB the page touches. Buffers of a megabyte and more are still
// mapped on their own, and free memory beyond a few megabytes is returned.
// The buffers are kept in a few shared arenas: with an arena per busy thread
// (the allocator's default, up to eight per core), each arena keeps the peak
// of the buffers freed in it, and a flood's resident memory grows with the
// number of threads it keeps busy instead of with the pages in flight.
void keepPageBuffersMapped();

// Ignores SIGPIPE, then runs the action and returns its result; a failure of the
// action passes through unchanged.
template <typename Action>
decltype(auto) runIgnoringSigPipe(Action&& action) {
  ignoreSigPipe();
  return std::forward<Action>(action)();
}

// Starts "xdg-open" with the one argument "http://localhost:<port>/" (no shell in
// between), sharing standard input, output and error, and returns at once. The
// process is reaped in the background when it ends. A failure to start it is
// raised, except that a missing xdg-open is reported on standard error only, as
// a failing xdg-open is not the caller's concern.
void launchBrowser(int port);

// The whole file as bytes, or nothing when it does not exist (also when a
// directory on its path is a plain file); other failures raise IoError
// "openFile: <path>: <reason>" or "read: <path>: <reason>".
std::optional<std::string> readFileIfExists(const std::string& path);

// Called with the name of each step that changes the disk, before it runs, so
// that a test can stop the process at any of them.
using DiskStepObserver = std::function<void(std::string_view step)>;

// Writes the contents to a new file "temp-file<N>.tmp" in `directory` (N from the
// process id up, the first name not taken), syncs and closes it, renames it over
// `target` and syncs the directory, so that a reader, and the disk after a crash,
// hold either the old or the whole new file. Steps: "create", "write", "sync",
// "rename", "sync folder". On failure before the rename the temporary file is
// removed, the target is unchanged and the failure is raised.
void writeFileViaTemp(const std::string& target, const std::string& directory,
                      const std::string& contents, const DiskStepObserver& before_step = {});

// Makes the directory's entries (a rename, a removal) durable.
void syncDirectory(const std::string& directory);

// The working copy "temp-logparse-file.sqlite3" in the working directory, made
// from the run-log database at `path`: decompressed from bzip2 when `compressed`,
// else copied with SQLite's online backup (the log may be open in its writer).
// A `path` that is not a regular file (a FIFO, a folder) is never read: it
// fails with IoError "openFile: <path>: not a regular file".
// Returns the working copy's path. Missing, unreadable or corrupt input is
// raised, and so is a copy that would leave too little free disk (see
// leavesEnoughFreeDisk; checked before each decompressed chunk is written, on
// the disk of the working copy's folder); the partial working copy is then
// removed.
std::string unpackCompressedLog(const std::string& path, bool compressed);

// The working copy's name, and its removal with SQLite's files beside it.
inline constexpr const char* kLogParseWorkingCopy = "temp-logparse-file.sqlite3";
void removeLogParseWorkingCopy();

// Whether writing `to_write` more bytes on a disk of `disk_size` bytes with
// `free_bytes` free still leaves free the smaller of 1 GB and 5 % of the disk.
bool leavesEnoughFreeDisk(unsigned long long free_bytes, unsigned long long disk_size,
                          unsigned long long to_write);

}  // namespace brassvane
