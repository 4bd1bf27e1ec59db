/*
 * Builds the context a page request runs with and starts the page pipeline's threads.
 * makeRequestRef installs the per-request functions in a copy of the base context, and later steps
 * call them through that copy: fetchPageWithRef goes through refFetchPage, and fetchPageForRequest
 * through refRawRequest. Both thread starters take the registry from globalStuff and turn a
 * refused start into an InternalError.
 */
#include "server/request_context.h"

#include <utility>

#include "client/game_api.h"
#include "client/session_request.h"
#include "core/after_answer.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/text_log.h"
#include "core/thread_registry.h"
#include "server/page_processing.h"
#include "state/state_loading.h"

namespace brassvane::server {

namespace {

ThreadRegistry& pageThreads(const RefType& ref, const std::string& name) {
  // Either level may be unset, so both are checked before the dereference; the name serves only
  // the error text.
  if (!ref.globalStuff || !ref.globalStuff->pageThreads) {
    throw InternalError("No thread registry for " + name);
  }
  return *ref.globalStuff->pageThreads;
}

InternalError notStarting(const std::string& name) {
  return InternalError("Shutting down: not starting " + name);
}

}  // namespace

void startPipelineThread(const RefType& ref, const std::string& name, std::function<void()> work) {
  if (!pageThreads(ref, name).start(name, std::move(work))) throw notStarting(name);
}

void startAfterAnswer(const RefType& ref, const std::string& name, std::function<void()> work) {
  if (!brassvane::startAfterAnswer(pageThreads(ref, name), name, std::move(work))) {
    throw notStarting(name);
  }
}

RefType makeRequestRef(const RefType& base) {
  // processingStuff and stateLoaded are set on the copy, so the outcome of one request does not
  // show in base.
  RefType ref = base;
  ref.processingStuff = ProcessingRefStuff{processPage, fetchPageForRequest, client::httpreq,
                                           getCachedStatus};
  bool loaded = false;
  try {
    ensureStatusRead(ref, "proxy:statecheck");
    state::loadStateFromDatabase(ref);
    loaded = true;
  } catch (...) {
    consoleLine("loadstate exception: " + shownFailure(std::current_exception()));
  }
  ref.stateLoaded = loaded;
  return ref;
}

RequestWaits fetchPageForRequest(const RefType& ref, const Uri& uri, const OptParams& fields) {
  logFileRetrieval(ref, uri, fields);
  RequestWaits waits = refRawRequest(ref)(ref, uri, fields, true);
  // The answer is always taken, so a page that nobody waits for still completes
  // its request (and its failure is reported). A request that completes itself
  // when its answer is delivered needs no thread for that.
  if (!waits.whenDone) startPipelineThread(ref, "page waiter", [page = waits.page] { page(); });
  return waits;
}

StatusRead getCachedStatus(const RefType& ref, const std::string& label) {
  return statusSlotReader(ref, label, client::getStatus);
}

ProcessedPageWait fetchPageWithRef(const RefType& ref, const Uri& uri, const OptParams& fields) {
  // The fetch is started here, before the wait is returned; running the wait takes the answer and
  // lets a fetch failure through to the caller.
  auto page = refFetchPage(ref)(ref, uri, fields).page;
  return [page = std::move(page)] {
    PageResult result = page();
    return ProcessedPage{false, std::move(result.text), std::move(result.finalUri)};
  };
}

}  // namespace brassvane::server
