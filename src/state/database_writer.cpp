#include "state/database_writer.h"

#include <pthread.h>

#include <vector>

#include "core/console.h"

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

DatabaseWriter::DatabaseWriter(std::string file_name, Database db)
    : file_name_(std::move(file_name)), db_(std::move(db)), thread_([this] { run(); }) {}

DatabaseWriter::~DatabaseWriter() {
  if (thread_.joinable()) drainAndStop(std::chrono::steady_clock::now() + kDestructorDrainBound);
}

bool DatabaseWriter::submit(DbAction action) { return queue_.push(std::move(action)); }

void DatabaseWriter::closeQueue() { queue_.close(); }

void DatabaseWriter::finish() {
  queue_.close();
  if (thread_.joinable()) thread_.join();
}

void DatabaseWriter::run() {
  pthread_setname_np(pthread_self(), "db writer");
  while (auto action = queue_.pop()) {
    if (abandon_.load()) continue;  // Dropped unrun: a waiter learns of it.
    try {
      (*action)(db_);
    } catch (...) {
      // The action is abandoned where it failed. SQL failures have printed their
      // lines already; a waiting submitter received the failure through its slot.
    }
  }
  finished_.setValue(true);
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

DatabaseWriter& DatabaseRegistry::writerLocked(const std::string& file_name) {
  auto it = writers_.find(file_name);
  if (it == writers_.end()) {
    // Opened under the lock, so a file is opened once; a failure leaves no entry.
    bool run_log = kind_ == Kind::kRunLog;
    consoleLine((run_log ? "opening log db: " : "opening state db: ") + file_name);
    Database db = openDatabaseForKind(run_log ? "sqlite3 log" : "state", file_name);
    if (run_log) runDbQuery(db, kPageloadsTableSql, {});
    it = writers_.emplace(file_name, std::make_unique<DatabaseWriter>(file_name, std::move(db)))
             .first;
  }
  return *it->second;
}

void DatabaseRegistry::submit(const std::string& file_name, DbAction action) {
  // Queued under the lock, so that a writer being closed for a hold never
  // receives an action after it was taken out of the table.
  std::lock_guard lock(mu_);
  if (stopped_) throw InternalError("Database writers are stopped: " + file_name);
  if (auto held = held_.find(file_name); held != held_.end()) {
    held->second.push_back(std::move(action));
    return;
  }
  if (!writerLocked(file_name).submit(std::move(action))) {
    throw InternalError("Database writers are stopped: " + file_name);
  }
}

DatabaseRegistry::FileHold DatabaseRegistry::holdFileClosed(const std::string& file_name) {
  std::unique_ptr<DatabaseWriter> writer;
  {
    std::lock_guard lock(mu_);
    if (stopped_) throw InternalError("Database writers are stopped: " + file_name);
    if (held_.count(file_name)) throw InternalError("Database file is held already: " + file_name);
    held_.emplace(file_name, std::vector<DbAction>{});
    if (auto it = writers_.find(file_name); it != writers_.end()) {
      writer = std::move(it->second);
      writers_.erase(it);
    }
  }
  FileHold hold(this, file_name);
  // Outside the lock: other files' writers go on meanwhile.
  if (writer) writer->finish();
  return hold;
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
        DatabaseWriter& writer = writerLocked(file_name);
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

DatabaseRegistry::FileHold::FileHold(FileHold&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), file_name_(std::move(other.file_name_)) {}

DatabaseRegistry::FileHold::~FileHold() {
  if (registry_) registry_->release(file_name_);
}

bool DatabaseRegistry::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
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
