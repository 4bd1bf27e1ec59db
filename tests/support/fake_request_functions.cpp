/*
 * Builds three request functions on one pattern: the call is recorded at once, and the closure
 * handed back runs the handler later. The status getter instead counts its reads and answers from
 * a stored text. Tests change the answers through the setters while waits may run on other
 * threads, so the changeable state is shared under one mutex.
 */
#include "support/fake_request_functions.h"

#include <stdexcept>

namespace brassvane::testing {

FakeRequestFunctions::FakeRequestFunctions() {
  handler_ = [](const FakeCall& call) {
    return PageResult{"page", uriFromString("http://game.test" + call.uri.path + call.uri.queryPart()),
                      {}};
  };
  ProcessingRefStuff p;
  // The lambdas keep a pointer to this object, so it must outlive each wait made from them.
  p.processPage = [this](const RefType&, const Uri& uri, const OptParams& fields) {
    FakeCall call{"processPage", uri, fields, true};
    record(call);
    return ProcessedPageWait([this, call] {
      PageResult page = run(call);
      // Taken only after run() has returned, because run() locks the same non-recursive mutex.
      std::lock_guard lock(mu_);
      return ProcessedPage{error_page_, page.text, page.finalUri};
    });
  };
  p.fetchPage = [this](const RefType&, const Uri& uri, const OptParams& fields) {
    FakeCall call{"fetchPage", uri, fields, true};
    record(call);
    return RequestWaits{[this, call] { return run(call); }, nullptr, nullptr};
  };
  p.rawRequest = [this](const RefType&, const Uri& uri, const OptParams& fields, bool refresh) {
    FakeCall call{"rawRequest", uri, fields, refresh};
    record(call);
    return RequestWaits{[this, call] { return run(call); }, nullptr, nullptr};
  };
  p.statusGetter = [this](const RefType&, const std::string& label) {
    return StatusRead([this, label] {
      std::lock_guard lock(mu_);
      // Counted before the check, so a read that fails for want of a status counts too.
      ++status_reads_;
      if (!status_) throw std::runtime_error("no status in the fake context");
      return StatusPair(*status_, label);
    });
  };
  ref_.processingStuff = std::move(p);
}

void FakeRequestFunctions::setHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void FakeRequestFunctions::answer(const std::string& text, const std::string& final_uri) {
  Uri uri = uriFromString(final_uri);
  setHandler([text, uri](const FakeCall&) { return PageResult{text, uri, {}}; });
}

void FakeRequestFunctions::setProcessedErrorPage(bool error_page) {
  std::lock_guard lock(mu_);
  error_page_ = error_page;
}

void FakeRequestFunctions::setStatus(std::optional<std::string> status_text) {
  std::lock_guard lock(mu_);
  status_ = std::move(status_text);
}

std::vector<FakeCall> FakeRequestFunctions::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int FakeRequestFunctions::statusReads() const {
  std::lock_guard lock(mu_);
  return status_reads_;
}

PageResult FakeRequestFunctions::run(const FakeCall& call) const {
  Handler handler;
  {
    // The handler is copied under the lock and called outside it, so it may block, or call
    // setHandler() or calls(), without a deadlock.
    std::lock_guard lock(mu_);
    handler = handler_;
  }
  return handler(call);
}

void FakeRequestFunctions::record(const FakeCall& call) {
  std::lock_guard lock(mu_);
  calls_.push_back(call);
}

}  // namespace brassvane::testing
