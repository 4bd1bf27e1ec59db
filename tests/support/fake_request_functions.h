// A request context whose per-request functions (processPage, fetchPage,
// rawRequest, statusGetter) are fakes: each call is recorded when it is made,
// and its answer is worked out by a handler when the returned wait is run.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/records.h"

namespace brassvane::testing {

struct FakeCall {
  std::string function;  // "processPage", "fetchPage" or "rawRequest".
  Uri uri;
  OptParams fields;
  bool refreshStatus = false;  // rawRequest only; fetchPage and processPage refresh.
};

class FakeRequestFunctions {
 public:
  // Gives the answer to a request (or raises its failure); run by the waits.
  using Handler = std::function<PageResult(const FakeCall&)>;

  FakeRequestFunctions();
  FakeRequestFunctions(const FakeRequestFunctions&) = delete;
  FakeRequestFunctions& operator=(const FakeRequestFunctions&) = delete;

  // Every request is answered by the handler. Default: the text "page" at
  // "http://game.test" + the requested path and query.
  void setHandler(Handler handler);
  // Every request is answered with `text`, delivered at `final_uri`.
  void answer(const std::string& text, const std::string& final_uri);
  // processPage answers with an error page when set.
  void setProcessedErrorPage(bool error_page);
  // What the status getter gives; without it the status read fails.
  void setStatus(std::optional<std::string> status_text);

  // The context that uses these functions.
  const RefType& ref() const { return ref_; }
  std::vector<FakeCall> calls() const;
  int statusReads() const;

 private:
  PageResult run(const FakeCall& call) const;
  void record(const FakeCall& call);

  mutable std::mutex mu_;
  Handler handler_;                    // Guarded by mu_.
  bool error_page_ = false;            // Guarded by mu_.
  std::optional<std::string> status_;  // Guarded by mu_.
  std::vector<FakeCall> calls_;        // Guarded by mu_.
  int status_reads_ = 0;               // Guarded by mu_.
  RefType ref_;
};

}  // namespace brassvane::testing
