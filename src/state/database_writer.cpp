#include "state/database_writer.h"

#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "core/console.h"
#include "core/io_error.h"

namespace brassvane::state {

const char* const kPageloadsTableSql =
    "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time "
    "TEXT NOT NULL, statusbefore TEXT NOT NULL, statusafter TEXT, statebefore TEXT, stateafter "
    "TEXT, sessionid TEXT NOT NULL, requestedurl TEXT NOT NULL, parameters TEXT, retrievedurl "
    "TEXT, pagetext TEXT);";

namespace {

// Without an explicit stop, a writer still gets this long to run its queue.
constexpr std::chrono::seconds kDestructorDrainBound{10};

}  // namespace

void LockWaitLimit::setAt(std::chrono::steady_clock::time_point limit) {
  const Rep wanted = limit.time_since_epoch().count();
  Rep current = limit_.load();
  while (wanted < current && !limit_.compare_exchange_weak(current, wanted)) {
  }
}

bool LockWaitLimit::passed(std::chrono::steady_clock::time_point now) const {
  return now.time_since_epoch().count() >= limit_.load();
}

DatabaseWriter::DatabaseWriter(std::string file_name, Database db, bool group_commits,
                               size_t capacity,
                               std::shared_ptr<const LockWaitLimit> lock_wait_limit)
    : file_name_(std::move(file_name)),
      db_(std::move(db)),
      group_commits_(group_commits),
      queue_(capacity),
      lock_wait_limit_(std::move(lock_wait_limit)),
      thread_([this] { run(); }) {}

DatabaseWriter::~DatabaseWriter() {
  if (thread_.joinable()) drainAndStop(std::chrono::steady_clock::now() + kDestructorDrainBound);
}

bool DatabaseWriter::submit(DbAction action) { return queue_.push(std::move(action)); }

DatabaseWriter::Offer DatabaseWriter::offer(DbAction& action) {
  if (queue_.tryPush(action)) return Offer::kQueued;
  return queue_.closed() ? Offer::kClosed : Offer::kFull;
}

void DatabaseWriter::waitForRoom() { queue_.waitForRoom(); }

void DatabaseWriter::closeQueue() { queue_.close(); }

void DatabaseWriter::finish() {
  queue_.close();
  if (thread_.joinable()) thread_.join();
}

void DatabaseWriter::run() {
  pthread_setname_np(pthread_self(), "db writer");
  // In place of the connection's busy timeout, after which a row would be lost.
  sqlite3_busy_handler(db_.handle(), &DatabaseWriter::onLocked, this);
  for (;;) {
    std::deque<DbAction> actions = queue_.popAll();
    if (actions.empty()) break;
    if (group_commits_ && actions.size() > 1) {
      runGrouped(actions);
    } else {
      for (DbAction& action : actions) runAction(action);
    }
  }
  finished_.setValue(true);
}

void DatabaseWriter::runAction(DbAction& action) {
  // Each action is released as soon as it has run (or been dropped), so a
  // dropped one tells its waiter at once and a batch holds no finished rows.
  if (!abandon_.load()) {
    try {
      action(db_);
    } catch (...) {
      // The action is abandoned where it failed. SQL failures have printed their
      // lines already; a waiting submitter received the failure through its slot.
    }
    lockWaitEnded();
  }
  action = nullptr;
}

int DatabaseWriter::onLocked(void* writer, int attempts) {
  // A C callback: nothing may leave it. Should the wait fail, the statement
  // fails as a lock failure, reported as any failed statement is.
  try {
    return static_cast<DatabaseWriter*>(writer)->waitForLock(attempts) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

bool DatabaseWriter::waitForLock(int attempts) {
  const auto now = std::chrono::steady_clock::now();
  if (attempts == 0) lock_wait_began_ = now;
  if (abandon_.load() || (lock_wait_limit_ && lock_wait_limit_->passed(now))) {
    if (!abandon_.exchange(true)) {
      consoleLine("database writer of " + file_name_ + " gave up waiting for the lock on " +
                  db_.path() + ": its actions still to run are dropped");
    }
    lock_told_.store(false);
    return false;
  }
  if (!lock_told_.load() && now - lock_wait_began_ >= kLockNoticeAfter) {
    consoleLine("database " + db_.path() + " is locked by another program: waiting until it is free");
    lock_told_.store(true);
  }
  // Short pauses first, as most locks are a reader's moment; then one try every
  // 64 ms, so that the stop is seen soon. SQLite has no way to tell a waiter
  // when another program lets go of its lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(1 << std::min(attempts, 6)));
  return true;
}

void DatabaseWriter::lockWaitEnded() {
  if (lock_told_.exchange(false)) {
    consoleLine("database " + db_.path() + " is free again: writing on");
  }
}

void DatabaseWriter::runGrouped(std::deque<DbAction>& actions) {
  try {
    // The write lock at once: a transaction that has read first (a table made
    // if missing) and then meets another program's write lock fails at once,
    // as SQLite will not wait for it there.
    runDbCommand(db_, "BEGIN IMMEDIATE", {});
  } catch (...) {
    for (DbAction& action : actions) runAction(action);
    return;
  }
  for (DbAction& action : actions) {
    bool open = false;
    try {
      if (!abandon_.load()) {
        runDbCommand(db_, "SAVEPOINT queued_action", {});
        open = true;
      }
    } catch (...) {
      // Reported by the SQL helper; the action is dropped and its waiter told.
    }
    if (!open) {
      action = nullptr;
      continue;
    }
    bool failed = false;
    try {
      action(db_);
    } catch (...) {
      failed = true;  // As in runAction; only its own changes are undone.
    }
    action = nullptr;
    try {
      if (failed) runDbCommand(db_, "ROLLBACK TO queued_action", {});
      runDbCommand(db_, "RELEASE queued_action", {});
    } catch (...) {
      // Reported by the SQL helper; the commit below decides.
    }
    lockWaitEnded();
  }
  try {
    runDbCommand(db_, "COMMIT", {});
    lockWaitEnded();
  } catch (...) {
    // Reported by the SQL helper. Left open, the transaction would swallow every
    // later write to this file.
    if (!sqlite3_get_autocommit(db_.handle())) {
      try {
        runDbCommand(db_, "ROLLBACK", {});
      } catch (...) {
      }
    }
  }
}

void DatabaseWriter::drainAndStop(std::chrono::steady_clock::time_point deadline) {
  if (!thread_.joinable()) return;
  queue_.close();
  auto left = deadline - std::chrono::steady_clock::now();
  if (left < decltype(left)::zero() || !finished_.waitFor(left)) {
    abandon_.store(true);
    consoleLine("database writer of " + file_name_ + " stopped with actions still queued");
  }
  thread_.join();
}

DatabaseRegistry::DatabaseRegistry(Kind kind) : kind_(kind) {}

DatabaseRegistry::~DatabaseRegistry() { drainAndStop(kDestructorDrainBound); }

const std::shared_ptr<DatabaseWriter>& DatabaseRegistry::writerLocked(
    const std::string& file_name) {
  auto it = writers_.find(file_name);
  if (it == writers_.end()) {
    // Opened under the lock, so a file is opened once; a failure leaves no entry.
    bool run_log = kind_ == Kind::kRunLog;
    consoleLine((run_log ? "opening log db: " : "opening state db: ") + file_name);
    Database db = openDatabaseForKind(run_log ? "sqlite3 log" : "state", file_name);
    bool table_made = true;
    if (run_log) {
      // A lock that another program holds is not waited for here, under the
      // registry's lock, where it would hold up every file's producers and the
      // stop: the writer makes the table first, once the lock goes.
      sqlite3_busy_timeout(db.handle(), 0);
      table_made = runDbCommandUnlessLocked(db, kPageloadsTableSql, {});
    }
    // Page-load rows come one per page and are only ever inserted: queued
    // together, they share one commit.
    it = writers_
             .emplace(file_name,
                      std::make_shared<DatabaseWriter>(
                          file_name, std::move(db), run_log,
                          run_log ? DatabaseWriter::kRowQueueCapacity
                                  : DatabaseWriter::kQueueCapacity,
                          lock_wait_limit_))
             .first;
    if (!table_made) {
      it->second->submit([](Database& db) { runDbCommand(db, kPageloadsTableSql, {}); });
    }
  }
  return it->second;
}

void DatabaseRegistry::submit(const std::string& file_name, DbAction action) {
  for (;;) {
    std::shared_ptr<DatabaseWriter> full;
    {
      // Queued under the lock, so that a writer being closed for a hold never
      // receives an action after it was taken out of the table.
      std::lock_guard lock(mu_);
      if (stopped_) throw InternalError("Database writers are stopped: " + file_name);
      if (auto held = held_.find(file_name); held != held_.end()) {
        held->second.push_back(std::move(action));
        return;
      }
      const std::shared_ptr<DatabaseWriter>& writer = writerLocked(file_name);
      switch (writer->offer(action)) {
        case DatabaseWriter::Offer::kQueued:
          return;
        case DatabaseWriter::Offer::kClosed:
          throw InternalError("Database writers are stopped: " + file_name);
        case DatabaseWriter::Offer::kFull:
          full = writer;
          break;
      }
    }
    // The wait for room is outside the lock: other files' producers, holds and
    // the stop go on meanwhile. Then the table is asked again, since the writer
    // may have been closed for a hold or a stop.
    full->waitForRoom();
  }
}

std::unique_ptr<DatabaseRegistry::FileHold> DatabaseRegistry::holdFileIfUnused(
    const std::string& file_name) {
  std::lock_guard lock(mu_);
  if (stopped_ || held_.count(file_name) || writers_.count(file_name)) return nullptr;
  held_.emplace(file_name, std::vector<DbAction>{});
  return std::unique_ptr<FileHold>(new FileHold(this, file_name));
}

void DatabaseRegistry::release(const std::string& file_name) noexcept {
  std::vector<DbAction> waiting;
  {
    std::lock_guard lock(mu_);
    auto held = held_.find(file_name);
    if (held == held_.end()) return;
    waiting = std::move(held->second);
    held_.erase(held);
    if (!stopped_ && !waiting.empty()) {
      try {
        // These waited already: should they pass the queue's bound, the lock is
        // kept until the writer, which never needs it, has made room.
        DatabaseWriter& writer = *writerLocked(file_name);
        for (DbAction& action : waiting) writer.submit(std::move(action));
        waiting.clear();
      } catch (...) {
        consoleLine("database " + file_name + " could not be opened again: " +
                    shownFailure(std::current_exception()));
      }
    }
  }
  // Actions that could not be queued are destroyed here, outside the lock;
  // their waiters receive a failure.
}

DatabaseRegistry::FileHold::~FileHold() { registry_->release(file_name_); }

bool DatabaseRegistry::FileHold::removeUnlessWritten(const std::string& path) {
  int failure = 0;
  {
    // Under the lock that submit takes, so that no action can arrive between
    // the look and the removal.
    std::lock_guard lock(registry_->mu_);
    auto held = registry_->held_.find(file_name_);
    if (held != registry_->held_.end() && !held->second.empty()) return false;
    if (::unlink(path.c_str()) != 0) failure = errno;
  }
  if (failure != 0) throw fileError("removeFile", path, failure);
  return true;
}

bool DatabaseRegistry::waitingForLock(const std::string& file_name) const {
  std::lock_guard lock(mu_);
  auto it = writers_.find(file_name);
  return it != writers_.end() && it->second->waitingForLock();
}

bool DatabaseRegistry::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void DatabaseRegistry::limitLockWaits(std::chrono::milliseconds timeout) {
  lock_wait_limit_->setAt(std::chrono::steady_clock::now() + timeout);
}

void DatabaseRegistry::drainAndStop(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<DatabaseWriter*> writers;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [name, writer] : writers_) writers.push_back(writer.get());
  }
  // Close every queue first, so that all writers drain at the same time.
  for (auto* writer : writers) writer->closeQueue();
  for (auto* writer : writers) writer->drainAndStop(deadline);
}

}  // namespace brassvane::state
