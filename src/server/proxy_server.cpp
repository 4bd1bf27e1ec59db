#include "server/proxy_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include "bridge/prepared_states.h"
#include "client/browser_http.h"
#include "client/socket.h"
#include "core/after_answer.h"
#include "core/brief_spin.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/log_writer.h"
#include "core/printed_form.h"
#include "core/query_params.h"
#include "core/session_id.h"
#include "core/settings.h"
#include "core/text_log.h"
#include "core/thread_registry.h"
#include "scripting/stop_hook.h"
#include "server/browser_request.h"
#include "server/local_origin.h"
#include "server/local_pages.h"
#include "server/read_deadlines.h"
#include "server/request_peek.h"
#include "server/shutdown_secret.h"

namespace brassvane::server {

namespace {

// The wake-up descriptor of the running server, for the signal handler.
std::atomic<int> g_wake_fd{-1};
// Set by the signal handler, read by the accept loop in another thread: an
// atomic that needs no lock is both signal-safe and free of a data race.
std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void onInterruptSignal(int) {
  g_interrupted.store(true);
  // The orderly stop waits for the work in hand (the browsers' answers being
  // written, the database queues). A second interrupt is the user insisting:
  // it ends the process at once, as if no handler were installed.
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  ::sigaction(SIGINT, &plain, nullptr);
  ::sigaction(SIGTERM, &plain, nullptr);
  int fd = g_wake_fd.load();
  if (fd >= 0) {
    uint64_t one = 1;
    ssize_t ignored = ::write(fd, &one, sizeof one);
    (void)ignored;
  }
}

constexpr int kBacklog = 128;
// A request within this many bytes can be read whole by the accepting thread,
// when it has arrived with the connection.
constexpr size_t kArrivedLimit = 16 * 1024;
// The pause before accepting again when the process or the system is out of
// file descriptors.
constexpr std::chrono::milliseconds kDescriptorPause{100};
// The page threads (fetch waiters, processing, page-load loggers) that may be
// busy before the page worker takes the next page. A player's page keeps a few
// of them busy; a flood's loggers wait for room in a full database queue, each
// holding its page, and would otherwise grow in number without end.
constexpr size_t kBusyPageThreadsLimit = 32;
// How often a page worker held back by that limit looks for the stop.
constexpr std::chrono::milliseconds kBusyPagesPoll{50};

void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

std::string failureText(const std::exception_ptr& failure) { return shownFailure(failure); }

// The failure a queued request gets when the server stops before handling it.
std::exception_ptr shuttingDownFailure() {
  return std::make_exception_ptr(UserError("Brassvane is shutting down."));
}

client::Fd openListeningSocket(int port) {
  client::Fd fd = client::newTcpSocket();
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    throw client::IoError(client::systemErrorText("setsockopt SO_REUSEADDR", errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw client::IoError(client::systemErrorText(
        ("bind 127.0.0.1:" + std::to_string(port)).c_str(), errno));
  }
  if (::listen(fd.get(), kBacklog) != 0) {
    throw client::IoError(client::systemErrorText("listen", errno));
  }
  // Accepting never blocks: the loop waits in poll, together with its wake-up.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw client::IoError(client::systemErrorText("fcntl", errno));
  }
  return fd;
}

int boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw client::IoError(client::systemErrorText("getsockname", errno));
  }
  return ntohs(addr.sin_port);
}

constexpr const char* kForeignHostText =
    "Error: Brassvane serves only this computer's browser, at localhost, 127.0.0.1 or [::1].";
constexpr const char* kForeignOriginText =
    "Error: Brassvane's own pages are not served to pages of other sites.";
constexpr const char* kForeignLoginText =
    "Error: Brassvane logs in only from the game's own pages, not for pages of other sites.";

Response overLimitResponse(int status) {
  const client::ReadLimits& limits = client::kBrowserRequestLimits;
  return refusedResponse(
      status, status == 431 ? "Error: the request head is larger than " +
                                  std::to_string(limits.head) + " bytes."
                            : "Error: the request body is larger than " +
                                  std::to_string(limits.body) + " bytes.");
}

const client::Header* firstHeader(const client::HttpRequest& request, const char* name) {
  return client::findHeader(request.headers, name);
}

std::optional<std::string> headerValue(const client::HttpRequest& request, const char* name) {
  if (const client::Header* h = firstHeader(request, name)) return h->value;
  return std::nullopt;
}

// Everything that lives for one run of the server. The members are declared in
// start-up order, so that they are destroyed in the reverse order.
class ProxyServer {
 public:
  ProxyServer(const ServerParts& parts, const std::string& port_text)
      : parts_(parts), port_text_(port_text) {}

  void run();

 private:
  void startUp();
  // Returns the failure that ended the loop, if any.
  std::exception_ptr acceptLoop();
  void shutDown();
  void wake();

  void pageWorker();
  void chatDispatcher();
  void dataUpdate();
  // Answers the connection's request or queues it. The accepting thread gives
  // the request it read from the bytes already there (`arrived`), and leaves a
  // queued request's answer to a connection thread; a connection thread reads
  // the request itself, within the read limit.
  void serveConnection(const std::shared_ptr<client::PlainConn>& stream,
                       std::optional<RequestRead> arrived);
  RequestRead readRequest(client::PlainConn& stream);
  void serveQueued(const std::shared_ptr<client::PlainConn>& stream,
                   const client::HttpRequest& request, Uri forwarded_uri, bool accepting);
  // Waits for the queued request's answer, writes what the worker left of it and
  // closes the connection.
  void deliverAnswer(client::PlainConn& stream, AnswerSlot& slot);

  const ServerParts& parts_;
  std::string port_text_;

  // The log channels, the threads that read them, and the log list.
  std::shared_ptr<LogChannel> main_log_ = std::make_shared<LogChannel>(kLogChannelCapacity);
  std::unique_ptr<LogWriter> log_writer_;
  std::shared_ptr<LogChannel> discard_ = std::make_shared<LogChannel>(kLogChannelCapacity);
  std::unique_ptr<LogDiscarder> discarder_;
  std::shared_ptr<LockableCell<std::vector<std::string>>> log_list_;
  // What every request shares (the text logs, the secret), and the base context.
  std::shared_ptr<GlobalRefStuff> global_;
  RefType base_;
  // The listening socket and the accept loop's wake-up.
  client::Fd listener_;
  int port_ = 0;
  client::Fd wake_fd_;
  // The page worker and the chat dispatcher, and what they take from.
  RequestQueue page_queue_;
  RequestQueue chat_queue_;
  std::atomic<bool> stopping_{false};
  ThreadRegistry chat_workers_;
  // Takes from the page worker what each page started or closes after its
  // answer, so that the worker is free for the next page at once.
  ThreadRegistry after_answer_{kThreadKeepIdle};
  std::jthread page_worker_;
  std::jthread chat_dispatcher_;
  // The game sessions and the database writers.
  std::unique_ptr<SessionTable> sessions_;
  DatabaseRegistries databases_;
  std::atomic<bool> data_files_loaded_{false};
  // The data-file update.
  std::jthread data_update_;
  // The browser connections: the watch over their reads, their order, their threads.
  std::unique_ptr<ReadDeadlines> deadlines_;
  // Taken from the end of a request's read to its queuing, so page requests
  // reach the worker in the order in which they were completely read.
  std::mutex admission_mu_;
  ThreadRegistry connections_{kThreadKeepIdle};
  bool started_workers_ = false;
};

// Reports a failure of serving one browser connection. The browser is never left
// waiting: it gets the 500 answer unless the answer was already being written.
void reportConnectionFailure(client::PlainConn& stream, const std::exception_ptr& failure,
                             bool answering) {
  consoleLine((isIoFailure(failure) ? "proxyError IO: " : "proxyError Some: ") +
              failureText(failure));
  if (answering) return;
  try {
    client::writeResponse(stream, errorResponse(failureText(failure)));
  } catch (const std::exception&) {
  }
}

void ProxyServer::run() {
  std::exception_ptr failure;
  try {
    startUp();
    failure = acceptLoop();
  } catch (...) {
    failure = std::current_exception();
  }
  shutDown();
  if (failure) std::rethrow_exception(failure);
  if (g_interrupted.load() && !global_->shutdownRequested.load()) throw Interrupted();
  consoleLine("Shutting down.");
}

void ProxyServer::startUp() {
  // The log channels' threads first, so that every later step can log.
  log_writer_ = std::make_unique<LogWriter>(main_log_);
  discarder_ = std::make_unique<LogDiscarder>(discard_);
  log_list_ = std::make_shared<LockableCell<std::vector<std::string>>>(std::vector<std::string>{});
  // The text logs in the working directory, then the secret.
  global_ = std::make_shared<GlobalRefStuff>();
  global_->filesDownloadedLog = std::make_shared<LogFile>("files-downloaded.txt");
  global_->timingLog = std::make_shared<LogFile>("timing-log.txt");
  global_->luaLog = std::make_shared<LogFile>("lua-log.txt");
  global_->httpLog = std::make_shared<LogFile>("http-log.txt");
  global_->shutdownSecretKey = makeShutdownSecret();
  global_->pageThreads = std::make_shared<ThreadRegistry>(kThreadKeepIdle);
  global_->preparedLuaStates = std::make_shared<bridge::PreparedLuaStates>();
  // The base context.
  base_.logStuff = LogRefStuff{main_log_, main_log_, log_list_};
  base_.globalStuff = global_;
  // The settings are read where the port is first needed, and a refused one
  // ends the start before the port is taken.
  int port = parsePort(port_text_);
  if (parts_.checkSettings) parts_.checkSettings();
  listener_ = openListeningSocket(port);
  port_ = boundPort(listener_.get());
  wake_fd_ = client::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd_.valid()) throw client::IoError(client::systemErrorText("eventfd", errno));
  g_wake_fd.store(wake_fd_.get());
  // The page worker and the chat dispatcher.
  page_worker_ = std::jthread([this] { pageWorker(); });
  chat_dispatcher_ = std::jthread([this] { chatDispatcher(); });
  started_workers_ = true;
  // The session table and the database writers.
  sessions_ = std::make_unique<SessionTable>(parts_.startConnectionManager, parts_.sessionLimits);
  databases_ = parts_.makeDatabases();
  // The data-file update, then the watch over the browser connections' reads.
  data_files_loaded_.store(false);
  data_update_ = std::jthread([this] { dataUpdate(); });
  deadlines_ = std::make_unique<ReadDeadlines>(parts_.requestReadLimit);
  if (parts_.onListening) parts_.onListening(RunningServer{port_, global_});
}

void ProxyServer::wake() {
  uint64_t one = 1;
  ssize_t ignored = ::write(wake_fd_.get(), &one, sizeof one);
  (void)ignored;
}

std::exception_ptr ProxyServer::acceptLoop() {
  for (;;) {
    if (global_->shutdownRequested.load() || g_interrupted.load()) return nullptr;
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::make_exception_ptr(client::IoError(client::systemErrorText("poll", errno)));
    }
    if (fds[1].revents) {
      uint64_t count;
      ssize_t ignored = ::read(wake_fd_.get(), &count, sizeof count);
      (void)ignored;
      continue;  // The flags are read at the top of the loop.
    }
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EAGAIN || err == EWOULDBLOCK) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        consoleLine("proxyError IO: " + client::systemErrorText("accept", err));
        // Pause, but wake at once for a shutdown.
        pollfd w{wake_fd_.get(), POLLIN, 0};
        ::poll(&w, 1, static_cast<int>(kDescriptorPause.count()));
        continue;
      }
      return std::make_exception_ptr(client::IoError(client::systemErrorText("accept", err)));
    }
    std::shared_ptr<client::PlainConn> stream;
    try {
      // The read limit itself is kept by the deadline watch; the stream's own
      // bound (for writing the answer to a browser that reads nothing) is set
      // beyond it.
      stream = std::make_shared<client::PlainConn>(client::Fd(fd), 2 * parts_.requestReadLimit);
      if (std::optional<RequestRead> arrived = requestAlreadyArrived(*stream, kArrivedLimit)) {
        // Read and queued here, which spares the page a hand-over between
        // threads; only the answer waits in a connection thread.
        serveConnection(stream, std::move(arrived));
      } else {
        // Refused only while stopping; the connection is then just closed.
        connections_.start("browser-conn",
                           [this, stream] { serveConnection(stream, std::nullopt); });
      }
    } catch (const std::exception& e) {
      // As an input/output failure of this connection: reported, closed.
      consoleLine("proxyError IO: " + std::string(e.what()));
    }
  }
}

void ProxyServer::shutDown() {
  // First, so that no script, however it loops, holds up the joins below: the
  // scripts still running fail like any other script, and the stop goes on.
  stop_lua_code();
  // Likewise no game server or download source, however slow or silent: every
  // request still waiting on the network fails now as a network failure, and
  // so does every later one, before it connects or writes.
  client::cutOutgoingConnections();
  // A page, or a page's row, waiting for a lock that another program holds on a
  // database would hold up the joins below for as long as the lock lasts: such
  // a wait ends after the drain limit, and what its writer still has is dropped.
  if (databases_.limitLockWaits) databases_.limitLockWaits(parts_.drainLimit);
  g_wake_fd.store(-1);
  listener_.reset();  // Nothing more is accepted.
  stopping_.store(true);
  if (deadlines_) deadlines_->cutAll();
  page_queue_.close();
  chat_queue_.close();
  if (page_worker_.joinable()) page_worker_.join();
  // Before the page threads stop, so that the last pages' rows still start.
  after_answer_.stopAndJoin();
  if (chat_dispatcher_.joinable()) chat_dispatcher_.join();
  chat_workers_.stopAndJoin();
  connections_.stopAndJoin();
  // Threads of the pages handled (processing, page-load loggers, fetch waiters,
  // data updates) end once their answers are in; the rows they queue are
  // drained with the databases below.
  if (global_ && global_->pageThreads) global_->pageThreads->stopAndJoin();
  // Nothing runs a script any more: the states made ahead are closed now.
  if (global_) global_->preparedLuaStates.reset();
  if (data_update_.joinable()) data_update_.join();
  if (sessions_) sessions_->clear();
  if (databases_.drainAndStop) databases_.drainAndStop(parts_.drainLimit);
  if (discarder_) discarder_->stop();
  if (log_writer_) log_writer_->drainAndStop();
  // Nothing of this server runs Lua code or uses the network any more; the
  // process may (tests do).
  allow_lua_code();
  client::allowOutgoingConnections();
}

void ProxyServer::pageWorker() {
  nameThisThread("page-worker");
  for (;;) {
    if (ThreadRegistry* page_threads = global_->pageThreads.get()) {
      while (!stopping_.load() &&
             !page_threads->waitBusyBelow(kBusyPageThreadsLimit, kBusyPagesPoll)) {
      }
    }
    // The next page often follows within a brief spin: a browser asks for the
    // parts of a page right after it.
    spinBriefly([&] { return page_queue_.ready(); });
    std::optional<QueuedRequest> item = page_queue_.pop();
    if (!item) break;
    if (stopping_.load()) {
      item->answerSlot->fail(shuttingDownFailure());
      continue;
    }
    // What the page starts for later (its row, the data-file check) starts
    // once its answer has gone out.
    AfterAnswer after_answer(&after_answer_);
    try {
      const std::string uri_text = item->requestUri.toString();
      logFileRetrieval(base_, "proxy:" + uri_text, item->formFields);
      logTimeValue(base_, "request", item->requestUri);
      Response response = logTimeInterval(base_, "creating response for: " + uri_text, [&] {
        return parts_.requestHandler(item->requestUri, item->formFields, item->context);
      });
      item->answerSlot->answer(std::move(response));
    } catch (...) {
      item->answerSlot->fail(std::current_exception());
    }
  }
}

void ProxyServer::chatDispatcher() {
  nameThisThread("chat-dispatch");
  while (std::optional<QueuedRequest> item = chat_queue_.pop()) {
    if (stopping_.load()) {
      item->answerSlot->fail(shuttingDownFailure());
      continue;
    }
    auto shared = std::make_shared<QueuedRequest>(std::move(*item));
    try {
      bool started = chat_workers_.start("chat-worker", [this, shared] {
        try {
          shared->answerSlot->answer(
              parts_.chatHandler(shared->requestUri, shared->formFields, shared->context));
        } catch (...) {
          shared->answerSlot->fail(std::current_exception());
        }
      });
      if (!started) shared->answerSlot->fail(shuttingDownFailure());
    } catch (...) {
      shared->answerSlot->fail(std::current_exception());
    }
  }
}

void ProxyServer::dataUpdate() {
  nameThisThread("data-update");
  try {
    parts_.updateDataFiles();
    data_files_loaded_.store(true);
    std::optional<std::string> launch = getEnvironmentValue("BRASSVANE_LAUNCH_BROWSER");
    if (!(launch && *launch == "0") && !stopping_.load()) parts_.launchBrowser(port_);
  } catch (...) {
    consoleErrorLine("brassvane: " + failureText(std::current_exception()));
  }
}

RequestRead ProxyServer::readRequest(client::PlainConn& stream) {
  RequestRead read;
  // The stream keeps the limit itself; the watch cuts it from outside (at
  // shutdown, or should a read not notice the limit), so however late either
  // of them acts, a read that ends at or after the limit is reported as over it.
  const auto read_deadline = std::chrono::steady_clock::now() + parts_.requestReadLimit;
  stream.setReadDeadline(read_deadline);
  ReadDeadlines::Watch watch = deadlines_->watch(stream);
  try {
    read.received = client::receiveHTTP(stream);
  } catch (const std::exception& e) {
    read.failure = e.what();
  }
  const bool read_failed = !read.received || !read.failure.empty() ||
                           std::holds_alternative<client::ConnError>(*read.received);
  const bool cut_for_time = watch.end();
  if (cut_for_time || (read_failed && std::chrono::steady_clock::now() >= read_deadline)) {
    read.failure = "no complete request within " +
                   std::to_string(parts_.requestReadLimit.count()) + " ms";
  }
  stream.setReadDeadline(std::nullopt);
  return read;
}

void ProxyServer::serveConnection(const std::shared_ptr<client::PlainConn>& connection,
                                  std::optional<RequestRead> arrived) {
  client::PlainConn& stream = *connection;
  const bool accepting = arrived.has_value();
  const bool loaded = data_files_loaded_.load();
  RequestRead read = accepting ? std::move(*arrived) : readRequest(stream);
  if (!loaded) {
    // The request, or whatever arrived, is ignored; so are write failures.
    try {
      client::writeResponse(stream, loadingResponse());
    } catch (const std::exception&) {
    }
    client::closeStream(stream);
    return;
  }
  if (read.failure.empty()) {
    if (auto* error = std::get_if<client::ConnError>(&*read.received)) {
      read.failure = error->printed();
      if (error->overLimitStatus) {
        // Answered at once: the rest of the request is never read.
        consoleLine("recverror " + logText(read.failure));
        try {
          client::writeResponse(stream, overLimitResponse(error->overLimitStatus));
        } catch (const std::exception&) {
        }
        client::closeStream(stream);
        return;
      }
    }
  }
  if (!read.failure.empty()) {
    consoleLine("recverror " + logText(read.failure));
    client::closeStream(stream);
    return;
  }
  const client::HttpRequest& request = std::get<client::HttpRequest>(*read.received);
  bool answering = false;
  try {
    if (!hostAllowed(request, port_)) {
      answering = true;
      client::writeResponse(stream, refusedResponse(403, kForeignHostText));
      client::closeStream(stream);
      return;
    }
    // The own paths are decided on the path that would be forwarded, so that
    // no spelling of them reaches the game server.
    Uri forwarded = forwardedRequestUri(request.uri);
    const std::string& path = forwarded.path;
    const bool shutdown_path = isServerPath(path, "/brassvane-shutdown");
    // A login post switches the character and hands its cookie to the browser:
    // a page of another site must not be able to make one. Any body counts here,
    // whatever the method and Content-Type, and any path that the game may take
    // for its login page, so that no login slips past. The body is looked at
    // first: most requests have none, and then the path need not be taken apart.
    const bool login_post = !request.body.empty() && mayReachLoginPage(path);
    if ((shutdown_path || findLocalPage(path) || login_post) && !originAllowed(request, port_)) {
      answering = true;
      const char* text = login_post ? kForeignLoginText : kForeignOriginText;
      client::writeResponse(stream, refusedResponse(403, text));
    } else if (shutdown_path) {
      std::optional<Params> params = uriQueryParams(forwarded);
      const std::string* key = params ? firstParamValue(*params, "secretkey") : nullptr;
      const bool right_key = key && secretMatches(*key, global_->shutdownSecretKey);
      if (right_key) {
        global_->shutdownRequested.store(true);
        wake();
      }
      answering = true;
      client::writeResponse(stream, plainTextResponse(right_key ? "Closing." : "Denied."));
    } else if (isServerPath(path, "/brassvane-test")) {
      answering = true;
      client::writeResponse(stream, plainTextResponse("Brassvane is alive."));
    } else {
      serveQueued(connection, request, std::move(forwarded), accepting);
      return;
    }
  } catch (...) {
    reportConnectionFailure(stream, std::current_exception(), answering);
  }
  client::closeStream(stream);
}

void ProxyServer::serveQueued(const std::shared_ptr<client::PlainConn>& connection,
                              const client::HttpRequest& request, Uri forwarded_uri,
                              bool accepting) {
  client::PlainConn& stream = *connection;
  std::shared_ptr<AnswerSlot> slot;
  try {
    const std::string base_text = serverBaseUrlText();
    const std::string address = connectionAddress(base_text);
    const std::optional<std::string> cookie = headerValue(request, "Cookie");
    Uri forwarded = withoutSecretKey(forwarded_uri);
    const bool chat = isChatPath(forwarded.path);
    OptParams fields =
        withoutSecretKey(formFieldsOf(request.body, headerValue(request, "Content-Type")));
    std::string user_agent = gameServerUserAgent(headerValue(request, "User-Agent"));
    Uri base_uri = uriFromString(base_text);
    // The worker starts writing the answer while a thread waits for it below.
    slot = std::make_shared<AnswerSlot>(stream.socket());
    bool queued;
    {
      std::lock_guard lock(admission_mu_);
      ServerSessionType session =
          sessions_->getServerSession(sessionIdHash(cookie), address, databases_.makeSubmitters);
      ContextParts parts{main_log_, discard_, log_list_, global_};
      RefType context = makeRequestContext(parts, session, chat, cookie, std::move(user_agent),
                                           std::move(base_uri));
      queued = (chat ? chat_queue_ : page_queue_)
                   .push(QueuedRequest{std::move(forwarded), std::move(fields),
                                       std::move(context), slot});
    }
    if (!queued) slot->fail(shuttingDownFailure());
  } catch (...) {
    reportConnectionFailure(stream, std::current_exception(), false);
    client::closeStream(stream);
    return;
  }
  if (accepting) {
    try {
      if (connections_.start("browser-conn",
                             [this, connection, slot] { deliverAnswer(*connection, *slot); })) {
        return;
      }
    } catch (const std::exception&) {
    }
    // No thread to be had (the server is stopping): the answer is awaited here.
  }
  deliverAnswer(stream, *slot);
}

void ProxyServer::deliverAnswer(client::PlainConn& stream, AnswerSlot& slot) {
  bool answering = false;
  try {
    AnswerSlot::Sent answer = slot.wait();
    answering = true;
    if (answer.error != 0) {
      throw client::IoError(client::systemErrorText("send", answer.error));
    }
    if (answer.sent < answer.size()) {
      stream.connPut(answer.headLeft());
      stream.connPut(answer.bodyLeft());
      stream.connFlush();
    }
  } catch (...) {
    reportConnectionFailure(stream, std::current_exception(), answering);
  }
  client::closeStream(stream);
}

}  // namespace

int parsePort(const std::string& text) {
  return static_cast<int>(numberSettingValue(kPortSetting, text));
}

void runproxyserver(const ServerParts& parts, const std::string& port_text) {
  ProxyServer server(parts, port_text);
  server.run();
}

void installInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = onInterruptSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

bool isIoFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const client::IoError&) {
    return true;
  } catch (const UserError&) {
    return true;
  } catch (const std::system_error&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace brassvane::server
