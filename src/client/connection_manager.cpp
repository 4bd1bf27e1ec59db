#include "client/connection_manager.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "client/one_shot.h"
#include "core/brief_spin.h"
#include "core/console.h"
#include "core/password_mask.h"
#include "core/text_log.h"
#include "client/response_reader.h"
#include "core/errors.h"
#include "core/reaper.h"

namespace brassvane::client {

namespace {

// A request whose head and body together stay within this is written in the
// thread that puts it, when nothing waits ahead of it. That write never waits
// for room in the socket's send buffer: what the buffer does not take (a
// server that reads slowly, many requests pipelined) the sender writes.
constexpr size_t kInlineWriteLimit = 16 * 1024;

enum class WriteState {
  kWriting,     // Being written now (by the sender or a putter); its reader waits.
  kWritten,     // On the wire; its answer will be read.
  kFailed,      // Writing it failed; its requester gets that failure.
  kNotWritten,  // Handed over past the 80th, or behind a failed write: it is
                // moved to the next connection before its turn comes.
};

// A request handed to one connection. `seq` is the order in which the sender
// first took it; a request moved to a new connection keeps it.
struct PendingItem {
  uint64_t seq = 0;
  ConnRequest request;
  WriteState state = WriteState::kWriting;
  std::exception_ptr failure;
  bool last = false;  // The 80th request written on its connection.
};

using Latch = OneShot<bool>;

// The connection manager whose sender the calling thread is, if any.
thread_local const ConnectionManager* t_sender_of = nullptr;

// Fills each request's reply slot with the failure. Called without the
// manager's lock: a reply's continuation may put a request, start threads or
// let go of the channel.
void failAll(std::vector<ConnRequest>& requests, const std::exception_ptr& failure) {
  for (ConnRequest& request : requests) request.reply->setFailure(failure);
  requests.clear();
}

// The first "Connection" header says exactly "close".
bool closeRequested(const HeaderPairs& headers) {
  for (const auto& [name, value] : headers) {
    if (name == "Connection") return value == "close";
  }
  return false;
}

// An answer with neither length nor chunking was read to the end of the stream:
// nothing more can come on that connection.
bool readToEnd(const HttpRequest& request, const HttpResponse& response) {
  if (findHeader(response.headers, "Transfer-Encoding") ||
      findHeader(response.headers, "Content-Length")) {
    return false;
  }
  NextStep step = classifyStatus(request.method, response.code).step;
  return step == NextStep::kExpectBody || step == NextStep::kRetry;
}

ConnReply readAnswer(DuplexConn& stream, const ConnRequest& request, const ReadLimits& limits,
                     bool& ended) {
  ConnResult<ResponseHead> head = logHttpAtLevel(
      request.ref, 500, "HTTP head", [&] { return readResponseHead(stream, limits); });
  ConnResult<HttpResponse> result = logHttpAtLevel(request.ref, 1000, "HTTP body", [&] {
    return switchResponse(stream, head, request.request, limits);
  });
  if (auto* failure = std::get_if<ConnError>(&result)) {
    throw UserError("switchResponse [" + printedRequestFailure(*failure) + "]");
  }
  HttpResponse& response = std::get<HttpResponse>(result);
  ended = readToEnd(request.request, response);
  ConnReply reply;
  reply.uri = request.uri;
  reply.body = std::move(response.body);
  reply.headers = headerPairs(std::move(response.headers));
  reply.code = response.code;
  return reply;
}

}  // namespace

// One kept-open connection and its own bookkeeping: what was handed to it, what
// it still owes, when it last proved itself. Guarded by the manager's mu_ except
// the stream, which one writer at a time (the sender, or a putter writing its
// own request, marked `writing`) writes and the reader reads.
struct ManagedConnection {
  std::unique_ptr<DuplexConn> stream;
  std::deque<std::shared_ptr<PendingItem>> pending;  // Handed over, not yet taken by the reader.
  std::condition_variable cv;                        // The reader waits on it.
  int handed = 0;       // Requests handed to it, written or not.
  int outstanding = 0;  // Handed and not yet answered.
  TimePoint stamp;      // Opened (taken before connecting) or last kept answer.
  bool retired = false;       // No request is handed to it any more.
  bool write_broken = false;  // A write failed; later ones are not tried.
  bool writing = false;       // A request is being written on the stream now.
  // Set once this connection will deliver nothing more; the next connection
  // waits for it before delivering, so answers keep the order of the requests.
  std::shared_ptr<Latch> delivered = std::make_shared<Latch>();
  std::shared_ptr<Latch> predecessor;
};

// The rest of a request that a putter began to write and the socket did not
// take whole; the sender writes it before anything else goes on its connection,
// which stays `writing` meanwhile.
struct UnfinishedWrite {
  std::shared_ptr<ManagedConnection> connection;
  std::shared_ptr<PendingItem> item;
  std::string rest;
};

class ConnectionManager {
 public:
  ConnectionManager(std::string address, ConnectionManagerOptions options)
      : address_(std::move(address)), options_(std::move(options)) {
    if (!options_.clock) options_.clock = [] { return Clock::now(); };
    if (!options_.open) {
      options_.open = [](const std::string& address, const Timeouts& timeouts) {
        return openServerConnection(address, timeouts);
      };
    }
    sender_ = std::jthread([this] {
      ::pthread_setname_np(::pthread_self(), "bv-conn-sender");
      t_sender_of = this;
      senderLoop();
    });
  }
  ~ConnectionManager() { stop(); }

  void put(ConnRequest request) {
    if (!request.reply) throw InternalError("Connection request without a reply slot");
    // Built before the lock is taken; only a request small enough to be
    // written here needs it.
    std::optional<std::string> text;
    if (request.request.body.size() < kInlineWriteLimit) {
      text = requestHeadText(request.request);
      if (text->size() + request.request.body.size() > kInlineWriteLimit) {
        text.reset();
      } else {
        *text += request.request.body;
      }
    }
    std::unique_lock lock(mu_);
    if (text && behindAnInlineWriteLocked()) {
      // Another putter is writing its own small request, which takes a few
      // tens of microseconds; this one follows it on the wire from here rather
      // than waking the sender for it.
      lock.unlock();
      spinBriefly([&] { return inline_writers_.load(std::memory_order_acquire) == 0; });
      lock.lock();
    }
    if (stopping_) {
      lock.unlock();
      request.reply->setFailure(managerStoppedFailure());
      return;
    }
    if (text && inlineWritableLocked()) {
      // Taken and written here as the sender would, without waking it: the
      // checks above make sure nothing taken earlier is still to be written,
      // and `writing` keeps everyone else off the stream meanwhile.
      ++inline_writers_;
      handLocked(lock, current_, next_seq_++, std::move(request), std::move(text));
      --inline_writers_;
      if (stopping_) stop_cv_.notify_all();
      return;
    }
    incoming_.push_back(std::move(request));
    sender_cv_.notify_one();
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto& c : live_) {
        c->stream->shutdown();  // A reader or writer waiting on the socket returns.
        c->cv.notify_all();
      }
      sender_cv_.notify_all();
    }
    if (sender_.joinable()) sender_.join();
    std::vector<ConnRequest> waiting;
    {
      std::unique_lock lock(mu_);
      // Rests the sender will not write any more: their readers stop waiting.
      for (UnfinishedWrite& w : unfinished_) {
        finishWriteLocked(*w.connection, *w.item, managerStoppedFailure());
      }
      unfinished_.clear();
    }
    readers_.stopAndJoin();
    {
      std::unique_lock lock(mu_);
      // A putter still finishing its write uses the manager until it returns.
      stop_cv_.wait(lock, [&] { return inline_writers_ == 0; });
      waiting = takeWaitingLocked();
    }
    failAll(waiting, managerStoppedFailure());
  }

  int connectionsOpened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }

  // The calling thread is the sender or a reader of this manager.
  bool ownsCurrentThread() const { return t_sender_of == this || readers_.ownsCurrentThread(); }

 private:
  TimePoint now() const { return options_.clock(); }

  // Nothing taken or to be taken by the sender is still unwritten.
  bool senderIdleLocked() const {
    return !sender_busy_ && moved_.empty() && incoming_.empty() && unfinished_.empty();
  }

  // A put may write its request at once: nothing is ahead of it, and the
  // current connection is young enough and will write it (it is not past its
  // count, not broken, not being written on).
  bool inlineWritableLocked() const {
    return senderIdleLocked() && current_ && !current_->writing && !current_->write_broken &&
           current_->handed < kRequestsPerConnection &&
           now() - current_->stamp <= options_.maxIdle;
  }

  // Only a putter's write on the current connection keeps a put from writing
  // inline: the sender has nothing ahead of it either.
  bool behindAnInlineWriteLocked() const {
    return inline_writers_ > 0 && !stopping_ && senderIdleLocked() && current_ &&
           current_->writing;
  }

  // Opens a connection; called without the lock, so that requesters and readers
  // never wait for a connect.
  std::shared_ptr<ManagedConnection> openConnection() {
    auto c = std::make_shared<ManagedConnection>();
    c->stamp = now();
    c->stream = options_.open(address_, options_.timeouts);
    // Each request leaves in one flush; waiting to merge it with the next one
    // (while the server delays its acknowledgement) would stall the pipeline.
    int on = 1;
    ::setsockopt(c->stream->socket(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    c->stream->awaitAnswersPromptly();
    return c;
  }

  void installLocked(const std::shared_ptr<ManagedConnection>& c) {
    c->predecessor = newest_delivered_;
    newest_delivered_ = c->delivered;
    current_ = c;
    live_.push_back(c);
    ++opened_;
    readers_.start("bv-conn-reader", [this, c] { readerLoop(c); });
  }

  // Every request that was waiting for a connection, taken out of the
  // manager, in order, to be failed once the lock is let go.
  std::vector<ConnRequest> takeWaitingLocked() {
    std::vector<ConnRequest> taken;
    for (auto& [seq, request] : moved_) taken.push_back(std::move(request));
    moved_.clear();
    for (auto& request : incoming_) taken.push_back(std::move(request));
    incoming_.clear();
    return taken;
  }

  // Fails what `taken` holds with the lock let go for the while.
  void failUnlocked(std::unique_lock<std::mutex>& lock, std::vector<ConnRequest> taken,
                    const std::exception_ptr& failure) {
    lock.unlock();
    failAll(taken, failure);
    lock.lock();
  }

  void retireLocked(ManagedConnection& c) {
    c.retired = true;
    c.cv.notify_all();  // A reader that owes nothing ends now.
  }

  // Opens a connection with the lock released, since connecting can take long;
  // nothing, with `failure` set, when it cannot be opened.
  std::shared_ptr<ManagedConnection> openUnlocked(std::unique_lock<std::mutex>& lock,
                                                  std::exception_ptr& failure) {
    lock.unlock();
    std::shared_ptr<ManagedConnection> c;
    try {
      c = openConnection();
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    return c;
  }

  // Writes the rests putters handed over, each on its own connection, in the
  // order they were handed.
  void writeUnfinishedLocked(std::unique_lock<std::mutex>& lock) {
    while (!unfinished_.empty() && !stopping_) {
      UnfinishedWrite w = std::move(unfinished_.front());
      unfinished_.pop_front();
      lock.unlock();
      std::exception_ptr failure;
      try {
        w.connection->stream->connPut(w.rest);
        w.connection->stream->connFlush();
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      finishWriteLocked(*w.connection, *w.item, failure);
    }
  }

  void senderLoop() {
    std::unique_lock lock(mu_);
    // The first connection is opened at once, so that it is ready for the first
    // request; requests put meanwhile wait in the channel.
    {
      std::exception_ptr failure;
      std::shared_ptr<ManagedConnection> c = openUnlocked(lock, failure);
      if (stopping_) return;
      if (c) {
        installLocked(c);
      } else {
        failUnlocked(lock, takeWaitingLocked(), failure);
      }
    }
    for (;;) {
      sender_busy_ = false;
      sender_cv_.wait(lock, [&] {
        return stopping_ || !unfinished_.empty() || !moved_.empty() || !incoming_.empty();
      });
      if (stopping_) return;
      // Until this request is handed over and written, puts queue behind it.
      sender_busy_ = true;
      writeUnfinishedLocked(lock);
      if (stopping_) return;
      if (moved_.empty() && incoming_.empty()) continue;
      uint64_t seq;
      ConnRequest request;
      if (!moved_.empty()) {
        // Requests of a replaced or failed connection go first, in their order.
        auto it = moved_.begin();
        seq = it->first;
        request = std::move(it->second);
        moved_.erase(it);
      } else {
        seq = next_seq_++;
        request = std::move(incoming_.front());
        incoming_.pop_front();
      }
      if (std::shared_ptr<ManagedConnection> c = current_; c && c->writing) {
        // A putter is writing its own request on it; this one follows once
        // that write is done (nobody starts another meanwhile), and the rest
        // of it when the putter hands that over.
        while (!stopping_ && c->writing) {
          c->cv.wait(lock, [&] { return stopping_ || !c->writing || !unfinished_.empty(); });
          writeUnfinishedLocked(lock);
        }
        if (stopping_) {
          lock.unlock();
          request.reply->setFailure(managerStoppedFailure());
          return;
        }
      }
      if (current_ && now() - current_->stamp > options_.maxIdle) {
        retireLocked(*current_);
        current_.reset();
      }
      if (!current_) {
        std::exception_ptr failure;
        std::shared_ptr<ManagedConnection> c = openUnlocked(lock, failure);
        if (stopping_) {
          if (c) c->stream->close();
          lock.unlock();
          request.reply->setFailure(managerStoppedFailure());
          return;
        }
        if (!c) {
          // Nobody waits for a connection that could not be made: the request
          // and everything queued behind it fail now; the next request tries again.
          std::vector<ConnRequest> failed;
          failed.push_back(std::move(request));
          for (ConnRequest& r : takeWaitingLocked()) failed.push_back(std::move(r));
          failUnlocked(lock, std::move(failed), failure);
          continue;
        }
        installLocked(c);
        if (!moved_.empty() && moved_.begin()->first < seq) {
          // A connection failed while this one was being opened: its requests
          // were taken earlier and go first.
          moved_.emplace(seq, std::move(request));
          continue;
        }
      }
      handLocked(lock, current_, seq, std::move(request), std::nullopt);
    }
  }

  // The end of a request's write: its reader may take it now.
  void finishWriteLocked(ManagedConnection& c, PendingItem& item,
                         const std::exception_ptr& failure) {
    c.writing = false;
    if (failure) {
      item.state = WriteState::kFailed;
      item.failure = failure;
      item.last = false;
      c.write_broken = true;
    } else {
      item.state = WriteState::kWritten;
    }
    c.cv.notify_all();
  }

  // The send operation: counts the request on the connection and writes it
  // unless it is past the 80th or behind a failed write. The write happens
  // without the lock, so that readers can deliver while a large request goes out.
  // `text`: the whole request (head and body) for a putter, who writes only
  // what the socket takes at once and hands the rest to the sender; nothing for
  // the sender, who writes all of it.
  void handLocked(std::unique_lock<std::mutex>& lock, std::shared_ptr<ManagedConnection> c,
                  uint64_t seq, ConnRequest request, std::optional<std::string> text) {
    auto item = std::make_shared<PendingItem>();
    item->seq = seq;
    item->request = std::move(request);
    int k = ++c->handed;
    ++c->outstanding;
    bool write = k <= kRequestsPerConnection && !c->write_broken;
    item->state = write ? WriteState::kWriting : WriteState::kNotWritten;
    item->last = write && k == kRequestsPerConnection;
    c->pending.push_back(item);
    if (!write) {
      c->cv.notify_all();
      return;
    }
    c->writing = true;
    lock.unlock();
    std::exception_ptr failure;
    size_t taken = 0;
    try {
      if (text) {
        taken = c->stream->connTryWrite(*text);
      } else {
        c->stream->connPut(requestHeadText(item->request.request));
        c->stream->connPut(item->request.request.body);
        c->stream->connFlush();
      }
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    if (text && !failure && taken < text->size()) {
      if (stopping_) {
        failure = managerStoppedFailure();  // Nobody would write the rest.
      } else {
        // The rest must be next on the wire: the connection stays `writing`
        // until the sender has written it.
        text->erase(0, taken);
        unfinished_.push_back(UnfinishedWrite{c, item, std::move(*text)});
        sender_cv_.notify_one();
        c->cv.notify_all();  // The sender may be waiting for this connection.
        return;
      }
    }
    finishWriteLocked(*c, *item, failure);
  }

  void readerLoop(const std::shared_ptr<ManagedConnection>& c) {
    bool predecessor_done = false;
    std::unique_lock lock(mu_);
    for (;;) {
      c->cv.wait(lock, [&] {
        return stopping_ || (c->retired && c->pending.empty()) ||
               (!c->pending.empty() && c->pending.front()->state != WriteState::kWriting);
      });
      if (stopping_ || c->pending.empty()) break;
      std::shared_ptr<PendingItem> item = c->pending.front();
      c->pending.pop_front();
      lock.unlock();

      std::optional<ConnReply> reply;
      std::exception_ptr failure;
      bool last = false;
      bool ended = false;
      switch (item->state) {
        case WriteState::kFailed:
          failure = item->failure;
          break;
        case WriteState::kNotWritten:
          failure = std::make_exception_ptr(InternalError("Request was not written"));
          break;
        default:
          last = item->last;
          try {
            reply = readAnswer(*c->stream, item->request, options_.answerLimits, ended);
          } catch (...) {
            failure = std::current_exception();
          }
      }
      if (!predecessor_done) {
        if (c->predecessor) c->predecessor->get();
        predecessor_done = true;
      }
      bool close_requested = reply && closeRequested(reply->headers);
      const bool replace = last || failure || close_requested || ended;
      if (replace) {
        // Retired before the requester sees the answer, so that a request it
        // sends in return goes to the next connection and never reaches the
        // game server twice (once here, once again on the next connection).
        lock.lock();
        c->retired = true;
        if (current_ == c) current_.reset();
        lock.unlock();
      }
      // Taken before the requester can see the answer, so that a request it
      // sends in return is measured from this answer, never from an older one.
      TimePoint delivered_at = now();
      if (reply) {
        item->request.reply->setValue(std::move(*reply));
      } else {
        item->request.reply->setFailure(failure);
      }

      lock.lock();
      --c->outstanding;
      if (stopping_) break;
      if (!replace) {
        c->stamp = delivered_at;
        continue;  // Kept; a retired connection ends once it owes nothing.
      }
      // Reconnect: whatever was handed to this connection before it was
      // retired, written or not, is written again on the next one, in order.
      c->cv.wait(lock, [&] { return !c->writing; });
      for (auto& p : c->pending) moved_.emplace(p->seq, std::move(p->request));
      c->pending.clear();
      sender_cv_.notify_one();
      break;
    }
    // Lock held.
    std::vector<ConnRequest> stopped;
    if (stopping_) {
      for (auto& p : c->pending) stopped.push_back(std::move(p->request));
      c->pending.clear();
    }
    c->retired = true;
    if (current_ == c) current_.reset();
    c->cv.wait(lock, [&] { return !c->writing; });
    live_.remove(c);
    lock.unlock();
    c->stream->close();
    failAll(stopped, managerStoppedFailure());
    c->delivered->setValue(true);
  }

  const std::string address_;
  ConnectionManagerOptions options_;

  mutable std::mutex mu_;  // The manager's one lock; never held during I/O.
  std::condition_variable sender_cv_;
  std::condition_variable stop_cv_;               // stop() waits on it for putters.
  bool stopping_ = false;                         // Guarded by mu_.
  // The sender holds a request it has taken and not yet handed and written.
  bool sender_busy_ = false;                      // Guarded by mu_.
  // Putters writing. Changed under mu_; read without it by a putter waiting to
  // follow them.
  std::atomic<int> inline_writers_{0};
  std::deque<ConnRequest> incoming_;              // Guarded by mu_. The channel.
  std::map<uint64_t, ConnRequest> moved_;         // Guarded by mu_. By first-taken order.
  std::deque<UnfinishedWrite> unfinished_;        // Guarded by mu_. For the sender, first.
  uint64_t next_seq_ = 0;                         // Guarded by mu_.
  std::shared_ptr<ManagedConnection> current_;    // Guarded by mu_. May be none.
  std::list<std::shared_ptr<ManagedConnection>> live_;  // Guarded by mu_. Readers running.
  std::shared_ptr<Latch> newest_delivered_;       // Guarded by mu_.
  int opened_ = 0;                                // Guarded by mu_.

  ThreadRegistry readers_;
  std::jthread sender_;  // Last: it starts using everything above at once.
};

ConnChannel::ConnChannel(std::string address, ConnectionManagerOptions options)
    : manager_(std::make_unique<ConnectionManager>(std::move(address), std::move(options))) {}

namespace {

Reaper& channelReaper() {
  static Reaper reaper;
  return reaper;
}

}  // namespace

ConnChannel::~ConnChannel() {
  if (manager_->ownsCurrentThread() || request_threads_->ownsCurrentThread()) {
    // Joining here would make this thread join itself; the reaper stops the
    // channel once this thread has returned to its loop and can end.
    std::shared_ptr<ConnectionManager> manager(std::move(manager_));
    std::shared_ptr<ThreadRegistry> threads(std::move(request_threads_));
    channelReaper().hand([manager, threads] {
      manager->stop();
      threads->stopAndJoin();
    });
    return;
  }
  stop();
}

void finishReleasedChannels() { channelReaper().drain(); }

void ConnChannel::put(ConnRequest request) { manager_->put(std::move(request)); }

void ConnChannel::stop() {
  // The manager first: every request still waiting fails, so the followers
  // waiting for them finish and can be joined.
  manager_->stop();
  request_threads_->stopAndJoin();
}

int ConnChannel::connectionsOpened() const { return manager_->connectionsOpened(); }

std::shared_ptr<ConnChannel> startConnectionManager(const std::string& address,
                                                    ConnectionManagerOptions options) {
  return std::make_shared<ConnChannel>(address, std::move(options));
}

std::exception_ptr managerStoppedFailure() {
  return std::make_exception_ptr(UserError("connection manager stopped"));
}

}  // namespace brassvane::client
