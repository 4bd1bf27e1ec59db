// The database writers: one owned thread per open SQLite file, which runs the
// actions queued for that file one after another on the file's one connection,
// and the registries (run logs, state) that find or create a file's writer.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/cells.h"
#include "core/database.h"
#include "core/errors.h"
#include "core/records.h"

namespace brassvane::state {

// The moment from which no writer waits any longer for a lock that another
// program holds on its file: set when the program begins to stop, so that a
// lock held for ever cannot hold up the stop. Shared by a registry's writers.
class LockWaitLimit {
 public:
  // Keeps the earlier moment when one is set already.
  void setAt(std::chrono::steady_clock::time_point limit);
  bool passed(std::chrono::steady_clock::time_point now) const;

 private:
  using Rep = std::chrono::steady_clock::rep;
  std::atomic<Rep> limit_{std::numeric_limits<Rep>::max()};
};

// Runs the actions queued for one database file, in queue order, each with the
// file's connection. A failing action is abandoned and the next one runs.
//
// A lock that another program holds on the file (a SQLite shell's BEGIN
// EXCLUSIVE, a database browser's unsaved changes) is temporary: the statement
// that meets it waits until the lock goes, however long, and then runs, so
// nothing is lost and the order stays; the actions behind it wait in the queue,
// whose bound then holds up the producers. A wait of a second or more is told
// on the console once when it begins ("database <path> is locked by another
// program: waiting until it is free") and once when it ends ("database <path>
// is free again: writing on"). Only the stop ends a wait: once the limit has
// passed, or the stop's deadline (drainAndStop), the waiting statement fails as
// a lock failure and every action still to run is dropped. Every other failure
// (a full disk, an input/output failure) fails its action at once, as before.
class DatabaseWriter {
 public:
  // Actions queued at most, besides the batch being run. State writes are
  // small and a script may make thousands in one page: it never waits on them.
  static constexpr size_t kQueueCapacity = 8192;
  // The bound of a run log's writer, whose rows each hold a page text. A
  // player's pages come a few a second and are written in milliseconds, so
  // only a flood fills it; then its producers wait instead of holding page
  // texts by the hundred.
  static constexpr size_t kRowQueueCapacity = 32;

  // A wait for a lock lasting this long is told on the console.
  static constexpr std::chrono::seconds kLockNoticeAfter{1};

  enum class Offer { kQueued, kFull, kClosed };

  // With `group_commits`, actions found queued together run in one transaction,
  // each inside a savepoint of its own (a failing one is rolled back alone), so
  // a burst costs one commit instead of one per action. Grouped actions must not
  // open transactions with BEGIN (a savepoint of their own works). Without a
  // `lock_wait_limit`, only drainAndStop's deadline ends a wait for a lock.
  DatabaseWriter(std::string file_name, Database db, bool group_commits = false,
                 size_t capacity = kQueueCapacity,
                 std::shared_ptr<const LockWaitLimit> lock_wait_limit = nullptr);
  DatabaseWriter(const DatabaseWriter&) = delete;
  DatabaseWriter& operator=(const DatabaseWriter&) = delete;
  // Stops as drainAndStop does, with a short bound.
  ~DatabaseWriter();

  // Queues the action, waiting while the queue is full; false when the writer
  // is stopping (the action is dropped).
  bool submit(DbAction action);
  // Queues the action when there is room, moving from it; otherwise leaves it.
  Offer offer(DbAction& action);
  // Returns once an action would fit or the writer is stopping.
  void waitForRoom();

  // Closes the queue. The actions already queued run until `deadline`; those
  // still queued then are dropped unrun (their waiters receive a failure). Returns
  // once the thread has ended, which is after the action running at the deadline.
  void drainAndStop(std::chrono::steady_clock::time_point deadline);
  // Closes the queue without waiting.
  void closeQueue();
  // Closes the queue and returns once every action queued has run.
  void finish();

  const std::string& fileName() const { return file_name_; }
  // Whether the stop's deadline has passed and queued actions are being dropped.
  bool abandoning() const { return abandon_.load(); }
  // Whether a statement has been waiting for another program's lock long
  // enough to be told on the console, and still waits.
  bool waitingForLock() const { return lock_told_.load(); }

 private:
  void run();
  void runAction(DbAction& action);
  void runGrouped(std::deque<DbAction>& actions);
  // SQLite's busy handler: true to try the locked statement again.
  static int onLocked(void* writer, int attempts);
  bool waitForLock(int attempts);
  // After statements ran: tells the end of a wait that was told.
  void lockWaitEnded();

  std::string file_name_;
  Database db_;  // Used by thread_ only.
  const bool group_commits_;
  BlockingQueue<DbAction> queue_;
  const std::shared_ptr<const LockWaitLimit> lock_wait_limit_;
  std::chrono::steady_clock::time_point lock_wait_began_;  // Used by thread_ only.
  std::atomic<bool> lock_told_{false};  // Written by thread_ only.
  std::atomic<bool> abandon_{false};
  OneShot<bool> finished_;
  std::jthread thread_;  // Last: stops before what it uses goes away.
};

// Finds the writer of a database file by its name, creating it on first use:
// prints "opening log db: " or "opening state db: " and the name, opens the file
// in the registry's directory kind, gives a run-log file its pageloads table and
// starts the writer. Entries stay until the registry is stopped.
class DatabaseRegistry {
 public:
  enum class Kind { kRunLog, kState };

  // While it lives, the file it names has no writer (see holdFileIfUnused).
  class FileHold final : public LogFileHold {
   public:
    FileHold(const FileHold&) = delete;
    FileHold& operator=(const FileHold&) = delete;
    ~FileHold() override;

    bool removeUnlessWritten(const std::string& path) override;

   private:
    friend class DatabaseRegistry;
    FileHold(DatabaseRegistry* registry, std::string file_name)
        : registry_(registry), file_name_(std::move(file_name)) {}
    DatabaseRegistry* registry_;
    std::string file_name_;
  };

  explicit DatabaseRegistry(Kind kind);
  DatabaseRegistry(const DatabaseRegistry&) = delete;
  DatabaseRegistry& operator=(const DatabaseRegistry&) = delete;
  ~DatabaseRegistry();

  // Queues the action for the file and returns without waiting for it to run;
  // while the file's queue is full it waits for room, without holding up the
  // other files. Opening the file (or creating pageloads) fails in the caller
  // and adds no entry, so the next call tries again; only a lock that another
  // program holds does not fail it: the writer then creates pageloads before
  // the first action, once the lock goes. After drainAndStop it fails with
  // InternalError.
  void submit(const std::string& file_name, DbAction action);

  // Closes every queue, runs what is queued and joins every writer, waiting at
  // most `timeout` in all for the queues to empty; actions still queued then are
  // dropped and their waiters receive a failure.
  void drainAndStop(std::chrono::milliseconds timeout);

  // From `timeout` on, no writer of the registry, present or later, waits for a
  // lock that another program holds (see DatabaseWriter). Takes no lock, so it
  // is never held up by a producer or a writer.
  void limitLockWaits(std::chrono::milliseconds timeout);

  // Keeps a file that has no writer open without one while the hold lives, so
  // that the file can be replaced or removed under nobody; null when the file
  // has a writer (it is being written in this run) or is held already. Actions
  // submitted meanwhile wait in order and go to a writer opened anew (the file
  // made again when it is gone) when the hold ends; nothing submitted is lost.
  // Null also once the registry is stopped.
  std::unique_ptr<FileHold> holdFileIfUnused(const std::string& file_name);

  Kind kind() const { return kind_; }
  bool stopped() const;
  // Whether the file's writer is waiting for another program's lock (see
  // DatabaseWriter::waitingForLock).
  bool waitingForLock(const std::string& file_name) const;

 private:
  // The file's writer, opened and started when there is none. Caller holds mu_.
  const std::shared_ptr<DatabaseWriter>& writerLocked(const std::string& file_name);
  void release(const std::string& file_name) noexcept;

  Kind kind_;
  const std::shared_ptr<LockWaitLimit> lock_wait_limit_ = std::make_shared<LockWaitLimit>();
  mutable std::mutex mu_;
  // Shared, so that a producer can wait for room outside mu_. Guarded by mu_.
  std::map<std::string, std::shared_ptr<DatabaseWriter>> writers_;
  // Files held closed, with the actions waiting for them. Guarded by mu_.
  std::map<std::string, std::vector<DbAction>> held_;
  bool stopped_ = false;  // Guarded by mu_.
};

// The statement that gives a run-log database its table of page loads.
extern const char* const kPageloadsTableSql;

namespace detail {

struct Done {};

// Lives inside a queued action; when the action is destroyed without having
// filled the slot (dropped at shutdown), the waiter receives a failure instead
// of waiting for ever.
template <typename T>
struct PendingSlot {
  std::shared_ptr<OneShot<T>> slot = std::make_shared<OneShot<T>>();
  PendingSlot() = default;
  PendingSlot(const PendingSlot&) = delete;
  PendingSlot& operator=(const PendingSlot&) = delete;
  ~PendingSlot() {
    slot->setFailure(std::make_exception_ptr(
        InternalError("The database action was dropped before it ran")));
  }
};

}  // namespace detail

template <typename Fn>
using DbResultOf = std::conditional_t<std::is_void_v<std::invoke_result_t<Fn&, Database&>>,
                                      detail::Done, std::invoke_result_t<Fn&, Database&>>;

// Hands one action to `submit` and returns, once it is queued, the slot that
// receives the action's result or failure; a dropped action fills it with a
// failure too.
template <typename Submit, typename Fn>
std::shared_ptr<OneShot<DbResultOf<Fn>>> queueWithResult(Submit&& submit, Fn fn) {
  using Stored = DbResultOf<Fn>;
  auto pending = std::make_shared<detail::PendingSlot<Stored>>();
  std::shared_ptr<OneShot<Stored>> slot = pending->slot;
  submit(DbAction([pending, fn = std::move(fn)](Database& db) mutable {
    try {
      if constexpr (std::is_same_v<Stored, detail::Done>) {
        fn(db);
        pending->slot->setValue(detail::Done{});
      } else {
        pending->slot->setValue(fn(db));
      }
    } catch (...) {
      pending->slot->setFailure(std::current_exception());
      throw;  // The writer sees the failure too and goes on with the next action.
    }
  }));
  return slot;
}

// Hands one action to `submit` and waits for it to have run on the writer; gives
// the action's result, or raises its failure in the calling thread.
template <typename Submit, typename Fn>
auto submitAndWait(Submit&& submit, Fn fn) {
  using Result = std::invoke_result_t<Fn&, Database&>;
  auto slot = queueWithResult(std::forward<Submit>(submit), std::move(fn));
  if constexpr (std::is_void_v<Result>) {
    slot->get();
  } else {
    return Result(slot->get());
  }
}

}  // namespace brassvane::state
