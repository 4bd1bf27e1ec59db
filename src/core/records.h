// The records every request carries: the request context RefType and what it
// reaches (log channels, per-request functions, the game session's connection and
// data, the process-wide cells), with the accessors and the status readers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cells.h"
#include "core/log_file.h"
#include "core/uri.h"

namespace brassvane {

class Database;  // The SQL helper's open connection.
class ThreadRegistry;  // Owner of short-lived threads (core/thread_registry.h).
namespace client {
class ConnChannel;  // The request channel of a connection manager.
}
namespace bridge {
class LuaInstance;      // A Lua state set up for one script and run level.
class PreparedLuaStates;  // Fresh states made ready ahead of need (bridge/prepared_states.h).
struct ItemDataLookups;  // The parsed item data file, by id and by name.
}  // namespace bridge

struct RefType;

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// Form fields or query pairs, order kept, names may repeat.
using Params = std::vector<std::pair<std::string, std::string>>;
// A POST body that is not a urlencoded form (a multipart upload, JSON, plain
// text): the game server gets it as it came, with its Content-Type.
struct RawBody {
  std::string contentType;
  std::string bytes;

  bool operator==(const RawBody&) const = default;
};

// Absent: a GET request; present (even empty): a POST. Its pairs are the form
// fields; with `rawBody` set the pairs are empty and that body is sent instead,
// so that nothing re-encodes an upload and scripts see no form fields for it.
// Copies share the body.
class OptParams : public std::optional<Params> {
 public:
  using std::optional<Params>::optional;
  OptParams(std::optional<Params> params)  // NOLINT: the pairs alone are such a value.
      : std::optional<Params>(std::move(params)) {}
  static OptParams raw(RawBody body) {
    OptParams out{Params{}};
    out.rawBody = std::make_shared<const RawBody>(std::move(body));
    return out;
  }

  std::shared_ptr<const RawBody> rawBody;

  friend bool operator==(const OptParams& a, const OptParams& b) {
    const std::optional<Params>& pairs_a = a;
    const std::optional<Params>& pairs_b = b;
    if (pairs_a != pairs_b || !a.rawBody != !b.rawBody) return false;
    return !a.rawBody || *a.rawBody == *b.rawBody;
  }
};
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// A log action writes one line to one of the text logs.
using LogAction = std::function<void()>;
using LogChannel = BlockingQueue<LogAction>;
// The bound of the program's log channels: a page queues a few dozen lines, so a
// player never waits on it; a flood waits for the log writer instead of piling
// up lines faster than they are written.
inline constexpr size_t kLogChannelCapacity = 16384;

// A database action runs on the open connection of one database file.
using DbAction = std::function<void(Database&)>;

// The character status and the label of the call that fetched it.
using StatusPair = std::pair<std::string, std::string>;
// One status generation: empty until the first reader fetches the status. A
// refreshing request marks the fetch of its new slot as pending until its status
// thread has finished (succeeded or failed), so that a reader of "the status
// after" this request can wait for that fetch instead of racing it.
class StatusSlot : public LockableCell<std::optional<StatusPair>> {
 public:
  explicit StatusSlot(std::optional<StatusPair> value = std::nullopt)
      : LockableCell(std::move(value)) {}

  void markFetchPending() {
    std::lock_guard lock(fetch_mu_);
    fetch_pending_ = true;
  }
  void markFetchFinished() {
    {
      std::lock_guard lock(fetch_mu_);
      fetch_pending_ = false;
    }
    fetch_cv_.notify_all();
  }
  bool fetchPending() const {
    std::lock_guard lock(fetch_mu_);
    return fetch_pending_;
  }
  // Returns once no fetch of this slot is pending (at once for a slot that
  // never had one).
  void waitFetchFinished() const {
    std::unique_lock lock(fetch_mu_);
    fetch_cv_.wait(lock, [&] { return !fetch_pending_; });
  }
  template <typename Duration>
  bool waitFetchFinishedFor(Duration timeout) const {
    std::unique_lock lock(fetch_mu_);
    return fetch_cv_.wait_for(lock, timeout, [&] { return !fetch_pending_; });
  }

 private:
  mutable std::mutex fetch_mu_;
  mutable std::condition_variable fetch_cv_;
  bool fetch_pending_ = false;  // Guarded by fetch_mu_.
};

using StateMap = std::map<std::string, std::string>;

// The five scope maps of the in-memory character state.
struct StateMaps {
  StateMap request;
  StateMap session;
  StateMap character;
  StateMap ascension;
  StateMap day;
  friend bool operator==(const StateMaps&, const StateMaps&) = default;
};

// Which state is held: character, ascension, day of the run and session id hash.
struct SessionKey {
  std::string characterName;
  long long ascension = 0;
  long long daysThisRun = 0;
  std::string sessionId;
  friend bool operator==(const SessionKey&, const SessionKey&) = default;
};

using HeldState = std::pair<SessionKey, StateMaps>;

// The page triple of a session request.
struct PageResult {
  std::string text;
  Uri finalUri;
  HeaderPairs headers;
};

// Both waits may be run any number of times from any thread; each run gives the
// same value or raises the same failure.
struct RequestWaits {
  std::function<PageResult()> page;
  std::function<std::shared_ptr<StatusSlot>()> status;
  // When present, runs the given function once the result is in (at once when it
  // already is), in the thread that completes it; it must not wait for anything.
  std::function<void(std::function<void()>)> whenDone;
};

// The outcome of fetching and processing one page.
struct ProcessedPage {
  bool isErrorPage = false;
  std::string text;
  Uri finalUri;
};
using ProcessedPageWait = std::function<ProcessedPage()>;
// Reads the status of the slot it was bound to, fetching it when empty.
using StatusRead = std::function<StatusPair()>;

// The four per-request functions installed before any page work. Calling
// processPage starts the fetch and processing and gives the wait for its outcome;
// calling statusGetter binds the session's current status slot and gives the read.
struct ProcessingRefStuff {
  std::function<ProcessedPageWait(const RefType&, const Uri&, const OptParams&)> processPage;
  std::function<RequestWaits(const RefType&, const Uri&, const OptParams&)> fetchPage;
  std::function<RequestWaits(const RefType&, const Uri&, const OptParams&, bool)> rawRequest;
  std::function<StatusRead(const RefType&, const std::string&)> statusGetter;
};

struct GlobalRefStuff {
  std::atomic<long long> timingDepth{0};
  std::atomic<bool> scriptDownloadsBlocked{false};
  std::shared_ptr<LogFile> filesDownloadedLog;
  std::shared_ptr<LogFile> timingLog;
  std::shared_ptr<LogFile> luaLog;
  std::shared_ptr<LogFile> httpLog;
  std::string shutdownSecretKey;
  std::atomic<bool> shutdownRequested{false};
  // The threads the page pipeline starts per page (fetch waiters, processing,
  // page-load loggers, data updates); joined by the server at shutdown.
  std::shared_ptr<ThreadRegistry> pageThreads;
  // Fresh Lua states for the next script runs, made in pageThreads.
  std::shared_ptr<bridge::PreparedLuaStates> preparedLuaStates;
};

struct LogRefStuff {
  std::shared_ptr<LogChannel> requestLogChannel;
  std::shared_ptr<LogChannel> mainLogChannel;
  // Shared by every context; nothing reads or changes it.
  std::shared_ptr<LockableCell<std::vector<std::string>>> logListVar;
};

struct ConnectionType {
  std::optional<std::string> cookie;
  std::string userAgent;
  Uri serverBaseUri;
  std::shared_ptr<client::ConnChannel> connectionHandle;
};

// (script file, run level) -> cached instance; a run keeps its instance alive.
using LuaInstanceMap =
    std::map<std::pair<std::string, std::string>, std::shared_ptr<bridge::LuaInstance>>;

using DatabaseFunction = std::function<void(const RefType&, DbAction)>;

// Keeps a run-log database without a writer while it lives; rows submitted
// meanwhile wait and reach the file once it ends.
class LogFileHold {
 public:
  virtual ~LogFileHold() = default;
  // Removes the file at `path`, unless rows for the held log arrived during the
  // hold: then nothing is removed and the answer is false. The check and the
  // removal are one step, so no row can reach a log that is being replaced.
  // A failed removal is raised.
  virtual bool removeUnlessWritten(const std::string& path) = 0;
};

struct SessionDataType {
  Cell<std::shared_ptr<StatusSlot>> statusCacheVar{std::make_shared<StatusSlot>(std::nullopt)};
  Cell<std::optional<std::string>> lastStatus;
  Cell<TimePoint> lastRequestTime{Clock::now()};
  Cell<std::shared_ptr<const bridge::ItemDataLookups>> itemDataCache;
  DatabaseFunction withLogDatabase;
  DatabaseFunction withStateDatabase;
  // Read-change-replace of the held state happens under this cell's lock.
  Cell<std::optional<HeldState>> stateVar;
  Cell<LuaInstanceMap> luaInstanceCache;
  // Set once the session is closed: its cache stores no instance any more, so
  // that a run still going cannot tie the session to itself through the host
  // functions of the instance it would store. Set before the cache is emptied
  // and read under the cache's lock: a store comes before the emptying or is
  // refused.
  std::atomic<bool> luaInstanceCacheClosed{false};
  Cell<std::optional<std::string>> lastStoredStateJson;
  // Keeps the named run-log database without a writer while the returned hold
  // lives (its rows wait), so that the file can be compressed and removed; null
  // when the log has a writer open (it is still being written), is held, or the
  // writers are stopped.
  std::function<std::unique_ptr<LogFileHold>(const std::string& file_name)> holdLogDatabaseFile;
};

struct OtherRefStuff {
  ConnectionType connection;
  std::shared_ptr<SessionDataType> sessionData;
};

struct ServerSessionType {
  std::shared_ptr<client::ConnChannel> chatConnection;
  std::shared_ptr<client::ConnChannel> pageConnection;
  std::shared_ptr<SessionDataType> sessionData;
};

// The request context. Copies share the cells they refer to.
struct RefType {
  LogRefStuff logStuff;
  std::optional<ProcessingRefStuff> processingStuff;
  std::optional<OtherRefStuff> otherStuff;
  std::optional<bool> stateLoaded;
  std::shared_ptr<GlobalRefStuff> globalStuff;
};

// One page load as written to the pageloads table.
struct LogItem {
  TimePoint time;
  std::string statusBefore;
  std::string statusAfter;
  std::optional<StateMaps> stateBefore;
  std::optional<StateMaps> stateAfter;
  std::string sessionId;
  Uri requestedUrl;
  OptParams parameters;
  Uri retrievedUrl;
  std::string pageText;
};

// Accessors. Reaching a part that the context does not have is a programming
// error and fails with InternalError.
const ConnectionType& refConnection(const RefType& ref);
SessionDataType& refSessionData(const RefType& ref);
const ProcessingRefStuff& refProcessing(const RefType& ref);
const decltype(ProcessingRefStuff::processPage)& refProcessPage(const RefType& ref);
const decltype(ProcessingRefStuff::fetchPage)& refFetchPage(const RefType& ref);
const decltype(ProcessingRefStuff::rawRequest)& refRawRequest(const RefType& ref);
StatusRead refStatusGetter(const RefType& ref, const std::string& label);
std::atomic<long long>& refTimingDepth(const RefType& ref);
std::atomic<bool>& refScriptDownloadsBlocked(const RefType& ref);
const std::string& refShutdownSecretKey(const RefType& ref);
LogChannel& refRequestLogChannel(const RefType& ref);

// The status getter's contract over the session's current status slot, bound
// now: the read gives the slot's pair, or, while the slot is empty, fetches the
// status with `fetch`, stores it in `lastStatus` and in the slot with `label`. A
// failed fetch leaves the slot empty and passes the failure on.
StatusRead statusSlotReader(const RefType& ref, const std::string& label,
                            std::function<std::string(const RefType&)> fetch);
// The same, bound to the given slot.
StatusRead statusSlotReader(const RefType& ref, std::shared_ptr<StatusSlot> slot,
                            const std::string& label,
                            std::function<std::string(const RefType&)> fetch);

// Reads the status of the current generation with the label "readstatus".
std::string readstatus(const RefType& ref);
// Has the status of the current generation fetched (with `label` if it is empty).
void ensureStatusRead(const RefType& ref, const std::string& label);
// The session's state cell; InternalError "Invalid state while trying to read"
// when the context's state was not loaded.
Cell<std::optional<HeldState>>& getStateVar(const RefType& ref);
// Whether the state was loaded for this request (false in the base context).
bool canReadState(const RefType& ref);

}  // namespace brassvane
