#include "client/session_request.h"

#include <algorithm>

#include "client/connection_manager.h"
#include "client/direct_requests.h"
#include "client/response_reader.h"
#include "core/brief_spin.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/password_mask.h"
#include "core/printed_form.h"
#include "core/query_params.h"
#include "core/text_log.h"

namespace brassvane::client {

namespace {

using RequestResult = std::pair<PageResult, std::shared_ptr<StatusSlot>>;
using ResultSlot = OneShot<RequestResult>;

// The wait of the thread that asked: the answer mostly comes within a brief spin.
const RequestResult& answerOf(const ResultSlot& result) {
  spinBriefly([&] { return result.ready(); });
  return result.get();
}

// A copy of the context whose connection handle does not own the channel. The
// threads of a channel (and the requests queued on it) hold this form, so that
// the last owner of a channel is never one of its own threads; the channel
// joins them all before it goes away, so the handle stays valid while they run.
RefType threadContext(const RefType& ref) {
  RefType copy = ref;
  if (copy.otherStuff) {
    auto& handle = copy.otherStuff->connection.connectionHandle;
    handle = std::shared_ptr<ConnChannel>(std::shared_ptr<ConnChannel>(), handle.get());
  }
  return copy;
}

void reportThreadFailure(const char* what, const std::exception_ptr& failure) {
  consoleErrorLine(std::string(what) + ": " + shownFailure(failure));
}

struct FollowerArgs {
  RefType ref;
  Uri uri;  // As passed in.
  Uri absolute;
  OptParams fields;
  bool refresh = false;
  int redirects = 0;  // Followed before this request.
  TimePoint start;
  std::shared_ptr<ReplySlot> reply;
  std::shared_ptr<StatusSlot> slot;
  std::shared_ptr<ResultSlot> result;
};

RequestWaits sessionRequest(const RefType& ref, const Uri& uri, const OptParams& fields,
                            bool refresh, int redirects);

// Where an answer leads: nowhere (the result is made), to a request within the
// session whose answer completes this one, or out of the session.
struct NextStep {
  std::optional<RequestResult> done;
  std::optional<Uri> withinSession;  // Requested on the session's connection.
  HeaderPairs kept;                  // The redirect's headers that the result keeps.
  std::optional<Uri> leaving;        // Followed with one-shot requests.
  std::optional<std::string> cookie;
};

// The part of following an answer that never waits: its time logged, its
// cookie noted, and where it leads.
NextStep inspect(const FollowerArgs& a) {
  // This is the reply's only reader: its page is moved into the result.
  std::optional<ConnReply> taken;
  try {
    taken = a.reply->take();
  } catch (...) {
    throw HttpRequestException(a.absolute, std::current_exception());
  }
  ConnReply* reply = &*taken;
  const ConnectionType& connection = refConnection(a.ref);
  SessionDataType& session = refSessionData(a.ref);
  TimePoint arrived = Clock::now();
  TimePoint previous = session.lastRequestTime.exchange(arrived);
  // A pipelined request counts only from the moment the answer before it came.
  std::string message = printedForm(a.uri);
  if (a.fields) message += " " + printedForm(*maskPasswords(a.fields));
  logHttpTime(a.ref, message, std::max(a.start, previous), arrived);

  NextStep step;
  step.cookie = connection.cookie;
  if (const std::string* set_cookie = firstParamValue(reply->headers, "Set-Cookie")) {
    step.cookie = cookieOfSetCookie(*set_cookie);
    consoleLine("set-cookie_pipe: " + cookieName(*step.cookie));
  }
  if (reply->code / 100 != 3) {
    step.done = RequestResult{
        PageResult{std::move(reply->body), reply->uri, std::move(reply->headers)}, a.slot};
    return step;
  }
  const std::string* location = firstParamValue(reply->headers, "Location");
  if (!location) throw InternalError("Error parsing redirect: No location header");
  if (a.redirects >= kMaxRedirects) failTooManyRedirects();
  std::optional<Uri> absolute_target = parseUri(*location);
  if (!absolute_target || !absolute_target->isAbsolute()) {
    Uri target = redirectTarget(*location, "parse failure, invalid URL from server: ");
    // A reference with an authority of its own ("//host/path") names another
    // server: it leaves the session connection like an absolute address, so the
    // cookie rule of the one-shot path decides whether the cookie goes along.
    if (!target.isAbsolute() && !target.host) {
      for (const auto& pair : reply->headers) {
        if (pair.first == "Set-Cookie" || pair.first == "Location") step.kept.push_back(pair);
      }
      step.withinSession = std::move(target);
      return step;
    }
    // Made absolute by the space replacement, or naming its own host: it
    // leaves the session too.
    absolute_target = target;
  }
  checkRedirectScheme(resolveUri(connection.serverBaseUri, *absolute_target), *location);
  step.leaving = std::move(absolute_target);
  return step;
}

// The result of a redirect within the session, once its own request is answered.
RequestResult chainedResult(HeaderPairs kept, const RequestWaits& nested) {
  PageResult page = nested.page();
  std::shared_ptr<StatusSlot> slot = nested.status();
  kept.insert(kept.end(), page.headers.begin(), page.headers.end());
  page.headers = std::move(kept);
  return {std::move(page), std::move(slot)};
}

// Sets the result to what `make` returns, or to its failure.
template <typename Make>
void settle(ResultSlot& result, Make&& make) {
  try {
    result.setValue(make());
  } catch (...) {
    result.setFailure(std::current_exception());
  }
}

// Runs in the thread that delivered the answer (or the failure), which must not
// wait. An answer that needs no further request completes the result right
// there; a redirect within the session sends its request and completes the
// result when that one's answer is delivered in turn. Only a redirect that
// leaves the session waits for answers, in a thread of the channel.
void completeRequest(const FollowerArgs& a) {
  NextStep step;
  try {
    step = inspect(a);
  } catch (...) {
    a.result->setFailure(std::current_exception());
    return;
  }
  if (step.done) {
    a.result->setValue(std::move(*step.done));
    return;
  }
  if (step.withinSession) {
    try {
      RequestWaits nested =
          sessionRequest(a.ref, *step.withinSession, std::nullopt, a.refresh, a.redirects + 1);
      // The nested result holds this continuation until it runs; nothing holds
      // it afterwards.
      nested.whenDone([result = a.result, kept = std::move(step.kept), nested]() mutable {
        settle(*result, [&] { return chainedResult(std::move(kept), nested); });
      });
    } catch (...) {
      a.result->setFailure(std::current_exception());
    }
    return;
  }
  auto leaving = std::make_shared<NextStep>(std::move(step));
  bool started = refConnection(a.ref).connectionHandle->requestThreads().start(
      "bv-follower", [a, leaving] {
        settle(*a.result, [&] {
          const ConnectionType& connection = refConnection(a.ref);
          PageResult page = requestFollowingRedirect(
              *leaving->leaving, std::nullopt,
              RequestIdentity{leaving->cookie, connection.userAgent, connection.serverBaseUri},
              kMaxRedirects - a.redirects - 1);
          return RequestResult{std::move(page), a.slot};
        });
      });
  if (!started) {
    a.result->setFailure(
        std::make_exception_ptr(HttpRequestException(a.absolute, managerStoppedFailure())));
  }
}

// Binds the status read to the request's own slot now, in the caller's thread,
// and runs it in a thread of the channel. The getter reads the session's
// current slot once; since the slot was just stored and a replaced slot never
// comes back, finding it still current afterwards proves that the read is
// bound to it.
void startStatusFetch(const RefType& ref, ConnChannel& channel,
                      const std::shared_ptr<StatusSlot>& slot, const Uri& uri) {
  StatusRead read;
  try {
    read = refStatusGetter(ref, "dl:" + printedForm(uri));
  } catch (...) {
    reportThreadFailure("status retrieval", std::current_exception());
    slot->markFetchFinished();
    return;
  }
  if (refSessionData(ref).statusCacheVar.get() != slot) {
    // A later request replaced the slot first; the read belongs to that later
    // slot, whose own fetch fills it.
    slot->markFetchFinished();
    return;
  }
  bool started = channel.requestThreads().start("bv-status", [read, slot] {
    struct Finished {
      StatusSlot& slot;
      ~Finished() { slot.markFetchFinished(); }
    } finished{*slot};
    try {
      read();
    } catch (const ConnectionException& e) {
      consoleLine(std::string("status retrieval connection error: ") + e.what());
    }
  });
  if (!started) slot->markFetchFinished();
}

RequestWaits sessionRequest(const RefType& ref, const Uri& uri, const OptParams& fields,
                            bool refresh, int redirects) {
  auto result = std::make_shared<ResultSlot>();
  RequestWaits waits{[result] { return answerOf(*result).first; },
                     [result] { return answerOf(*result).second; },
                     [result](std::function<void()> then) { result->whenFilled(std::move(then)); }};
  try {
    const ConnectionType& connection = refConnection(ref);
    SessionDataType& session = refSessionData(ref);
    ConnChannel* channel = connection.connectionHandle.get();
    if (!channel) throw InternalError("Context has no connection");
    RefType thread_ref = threadContext(ref);

    std::shared_ptr<StatusSlot> slot;
    if (refresh) {
      slot = std::make_shared<StatusSlot>();
      slot->markFetchPending();
      session.statusCacheVar.set(slot);
    } else {
      slot = session.statusCacheVar.get();
    }
    TimePoint start = Clock::now();
    Uri absolute = resolveUri(connection.serverBaseUri, uri);
    auto built = buildRequest(connection.userAgent, connection.cookie, absolute, fields, true);
    auto reply = std::make_shared<ReplySlot>();
    FollowerArgs args{thread_ref, uri,   absolute, fields, refresh, redirects,
                      start,      reply, slot,     result};
    // Set before the request is queued, so that no answer can come first.
    reply->whenFilled([args = std::move(args)] { completeRequest(args); });
    channel->put(ConnRequest{absolute, std::move(built.second), reply, thread_ref});
    if (refresh) startStatusFetch(thread_ref, *channel, slot, uri);
  } catch (...) {
    result->setFailure(std::current_exception());
  }
  return waits;
}

}  // namespace

RequestWaits httpreq(const RefType& ref, const Uri& uri, const OptParams& fields,
                     bool refresh_status) {
  return sessionRequest(ref, uri, fields, refresh_status, 0);
}

}  // namespace brassvane::client
