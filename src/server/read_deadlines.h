// Time limits on reading browser requests: a connection whose request has not
// been read completely in time is cut (both directions shut down), so the read
// that waits on it ends as a read failure. At shutdown every read still waiting
// is cut at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "client/conn_stream.h"

namespace brassvane::server {

class ReadDeadlines {
 public:
  using SteadyClock = std::chrono::steady_clock;

  explicit ReadDeadlines(std::chrono::milliseconds limit);
  ReadDeadlines(const ReadDeadlines&) = delete;
  ReadDeadlines& operator=(const ReadDeadlines&) = delete;
  ~ReadDeadlines();

  // Watches one stream while it is read. The stream must outlive the watch.
  class Watch {
   public:
    Watch(ReadDeadlines& owner, uint64_t id) : owner_(&owner), id_(id) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { end(); }
    // Stops watching; true when the stream was cut because time ran out.
    bool end();

   private:
    ReadDeadlines* owner_;
    uint64_t id_;
    bool ended_ = false;
    bool expired_ = false;
  };

  Watch watch(client::PlainConn& stream);
  // Cuts every watched stream now, and every stream watched from now on.
  void cutAll();
  std::chrono::milliseconds limit() const { return limit_; }

 private:
  struct Entry {
    client::PlainConn* stream;
    SteadyClock::time_point deadline;
    bool expired = false;
  };
  bool finish(uint64_t id);
  void run(std::stop_token stop);

  std::chrono::milliseconds limit_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<uint64_t, Entry> watched_;  // Guarded by mu_.
  uint64_t next_id_ = 1;               // Guarded by mu_.
  bool cut_all_ = false;               // Guarded by mu_.
  // When the watching thread wakes next by itself. Every deadline is the limit
  // from its watch's start, so a new one is later than this unless the thread
  // is waiting on an earlier, idle wake; only then is it woken.
  SteadyClock::time_point wake_at_ = SteadyClock::time_point::min();  // Guarded by mu_.
  std::jthread thread_;
};

}  // namespace brassvane::server
