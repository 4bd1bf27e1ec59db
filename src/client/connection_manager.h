// The connection manager: one kept-open connection to the game server (TLS for
// an "https:" address) or the outgoing proxy per manager, carrying a game session's requests pipelined,
// answers handed back in the order the requests were taken, and the connection
// replaced when it is used up, told to close, broken or too old.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "client/conn_stream.h"
#include "client/http_message.h"
#include "client/response_reader.h"
#include "client/socket.h"
#include "core/cells.h"
#include "core/records.h"
#include "core/thread_registry.h"

namespace brassvane::client {

// What the manager hands back for one request.
struct ConnReply {
  Uri uri;  // The request URI of the ConnRequest.
  std::string body;
  HeaderPairs headers;
  int code = 0;
};

// Filled exactly once by the manager: a ConnReply or the failure of the request.
using ReplySlot = OneShot<ConnReply>;

struct ConnRequest {
  Uri uri;  // Copied into the reply; used for nothing else.
  HttpRequest request;
  std::shared_ptr<ReplySlot> reply;
  RefType ref;  // The requester's context, for the log wrappers only.
};

// Requests written on one connection before it is replaced; the last one goes
// out unchanged.
inline constexpr int kRequestsPerConnection = 80;

struct ConnectionManagerOptions {
  // Connect limit, and the limit on waiting for the next byte of an answer (or
  // room to write); a request that receives nothing for that long fails and the
  // connection is replaced.
  Timeouts timeouts;
  // A connection unused for longer than this (since it was opened or last
  // delivered a kept answer) is replaced before the next request is written on
  // it; exactly this long keeps it.
  std::chrono::microseconds maxIdle = std::chrono::seconds(60);
  // The UTC clock of the rule above; the system clock when empty.
  std::function<TimePoint()> clock;
  // Bounds on each answer; one over them fails its request and the connection
  // is replaced.
  ReadLimits answerLimits;
  // Opens a connection to the address; openServerConnection when empty.
  std::function<std::unique_ptr<DuplexConn>(const std::string&, const Timeouts&)> open;
};

class ConnectionManager;

// The request channel of a connection manager, and its owner: the manager's
// threads (sender, one reader per open connection) and the request threads
// registered with it are stopped and joined by stop() or when the channel is
// destroyed. A channel whose last reference goes on one of those threads (a
// reply's continuation, a request thread's function) hands its stopping and
// joining to a reaper thread, since that thread cannot join itself.
class ConnChannel {
 public:
  ConnChannel(std::string address, ConnectionManagerOptions options);
  ~ConnChannel();
  ConnChannel(const ConnChannel&) = delete;
  ConnChannel& operator=(const ConnChannel&) = delete;

  // Hands the request over and returns without waiting for a connection, for
  // room to write or for an answer. A small request with nothing waiting ahead
  // of it is written on the current connection in the calling thread, after
  // another caller's small write when one is going on and ends within a brief
  // spin; what the socket does not take at once the sender writes next. Any
  // other request is queued for the sender. On a stopped manager the reply
  // slot gets a failure at once. Reply slots are never filled under the
  // manager's lock: their continuations may put requests, start threads or
  // let go of the channel.
  void put(ConnRequest request);

  // Fails every request not yet answered, closes the connections and joins the
  // manager's threads, then the request threads. Idempotent. Must not be called
  // from a thread of this manager or of its registry.
  void stop();

  // The owner of the threads started for requests on this channel (answer
  // followers, status fetches); joined by stop().
  ThreadRegistry& requestThreads() { return *request_threads_; }

  // Connections opened so far (for diagnostics and tests).
  int connectionsOpened() const;

 private:
  std::unique_ptr<ConnectionManager> manager_;
  std::unique_ptr<ThreadRegistry> request_threads_ = std::make_unique<ThreadRegistry>(kThreadKeepIdle);
};

// Makes a manager for the connection address and returns its channel at once;
// the first connection is opened in the background. "https://host:port/" is
// reached over TLS (port 443 when none); "http://host:port/" and
// "proxy://host:port/" in plain TCP (port 80 when none).
std::shared_ptr<ConnChannel> startConnectionManager(const std::string& address,
                                                    ConnectionManagerOptions options = {});

// The failure given to requests that a stopped manager will never send.
std::exception_ptr managerStoppedFailure();

// Waits until every channel let go of on one of its own threads is stopped
// and its threads are joined: the last step of a shutdown, once nothing uses a
// channel any more. Must not be called from a thread of a channel.
void finishReleasedChannels();

}  // namespace brassvane::client
