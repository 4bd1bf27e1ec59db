#include "server/page_processing.h"

#include <memory>
#include <utility>
#include <variant>

#include "bridge/entry_points.h"
#include "bridge/page_notice.h"
#include "client/socket.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/query_params.h"
#include "core/run_once.h"
#include "core/text_log.h"
#include "server/request_context.h"
#include "state/page_load_log.h"

namespace brassvane::server {

namespace {

using OutcomeSlot = OneShot<ProcessedPage>;

// Everything the logger needs, gathered by the caller and the processing thread.
struct PageLoad {
  RefType ref;
  Uri requested;
  OptParams fields;
  StatusRead statusBefore;
  TimePoint start;
  std::optional<StateMaps> stateBefore;
  RequestWaits waits;
  // The status slot of the fetch, taken from its waits once the page is in.
  std::shared_ptr<StatusSlot> statusAfter;
};

// The status of the slot that this fetch opened, once its status fetch is over.
// The slot's pending mark is cleared by the fetch thread whether it succeeds or
// fails, so the row never takes a status that is not this load's own. Nothing
// when the shutdown has cut that fetch.
std::optional<std::string> statusAfterLoad(const PageLoad& load) {
  StatusSlot& slot = *load.statusAfter;
  slot.waitFetchFinished();
  std::optional<StatusPair> entry = slot.read();
  if (!entry) {
    if (client::outgoingConnectionsCut()) return std::nullopt;
    throw InternalError("Error getting after-page-load status");
  }
  return entry->first;
}

void logPageLoad(const PageLoad& load, PageResult page,
                 const std::optional<StateMaps>& state_after) {
  try {
    std::string before = load.statusBefore().first;
    std::optional<std::string> after = statusAfterLoad(load);
    if (!after) {
      // The page was answered: its row is kept, with the last status known,
      // rather than lost because the stop would not wait for the game.
      consoleLine("processpage logging: the shutdown cut the status after " +
                  logText(load.requested.toString()) + "; its row keeps the status before");
      after = before;
    }
    state::log_page_result(load.ref, before, load.start, load.stateBefore, load.requested,
                           load.fields, page.finalUri, std::move(page.text), *after, state_after);
  } catch (const ConnectionException& e) {
    consoleLine(std::string("processpage logging error: ") + e.what());
  }
}

void processFetchedPage(const std::shared_ptr<PageLoad>& load,
                        const std::shared_ptr<OutcomeSlot>& slot) {
  const RefType& ref = load->ref;
  const std::string uri_text = load->requested.toString();
  ProcessedPage outcome;
  try {
    PageResult page = logTimeInterval(ref, "fetchpage: " + uri_text, [&] {
      return load->waits.page();
    });
    // The waits hold the fetched page for as long as they live: once the status
    // slot is taken from them they go, and this copy, which ends in the row, is
    // the page's only one.
    load->statusAfter = load->waits.status();
    load->waits = RequestWaits{};
    Params parameters = scriptParameters(load->requested, page.finalUri, load->fields);
    bridge::ScriptOutcome<std::string> processed =
        logTimeInterval(ref, "processing: " + uri_text, [&] {
          return bridge::runProcessPageScript(ref, load->requested, page.finalUri, page.text,
                                              parameters);
        });
    std::optional<StateMaps> state_after = stateSnapshot(ref);
    if (auto* error = std::get_if<bridge::ScriptError>(&processed)) {
      std::string text = error->message + error->traceback + "\n";
      consoleLine("Error processing page[" + logText(uri_text) + "]: " + text);
      outcome = ProcessedPage{true, bridge::addErrorNotice("process-page.lua error: " + text, page.text),
                              page.finalUri};
    } else {
      outcome = ProcessedPage{false, std::move(std::get<std::string>(processed)), page.finalUri};
    }
    // The fetched page goes to its row; the answer has what it needs of it.
    startAfterAnswer(ref, "page logger",
                     [load, page = std::move(page), state_after = std::move(state_after)]() mutable {
                       logPageLoad(*load, std::move(page), state_after);
                     });
  } catch (...) {
    std::string failure = shownFailure(std::current_exception());
    consoleLine("Exception while processing page[" + logText(uri_text) + "]: " + failure);
    outcome = ProcessedPage{true,
                            bridge::addErrorNotice("process-page.lua exception: " + failure,
                                                   "{ Brassvane page processing. }"),
                            uriFromString("/error")};
  }
  slot->setValue(std::move(outcome));
}

// Runs in the thread that completed the page's request, which must not wait:
// nothing is started when the caller has already taken the work. Should no
// thread be had (the server is stopping), the work runs here, so that the page
// is still processed and logged.
void startProcessingThread(const RefType& ref, const std::shared_ptr<RunOnce>& processing) {
  if (processing->taken()) return;
  try {
    startPipelineThread(ref, "page process", [processing] { processing->runHere(); });
    return;
  } catch (...) {
  }
  processing->runHere();
}

void appendPairs(Params& out, const std::optional<Params>& pairs) {
  if (pairs) out.insert(out.end(), pairs->begin(), pairs->end());
}

}  // namespace

Params scriptParameters(const Uri& requested, const Uri& retrieved, const OptParams& fields) {
  Params out;
  appendPairs(out, uriQueryParams(requested));
  appendPairs(out, uriQueryParams(retrieved));
  appendPairs(out, fields);
  return out;
}

std::optional<StateMaps> stateSnapshot(const RefType& ref) {
  if (!canReadState(ref)) return std::nullopt;
  std::optional<HeldState> held = getStateVar(ref).get();
  if (!held) return std::nullopt;
  return held->second;
}

ProcessedPageWait processPage(const RefType& ref, const Uri& requested, const OptParams& fields) {
  auto load = std::make_shared<PageLoad>();
  load->ref = ref;
  load->requested = requested;
  load->fields = fields;
  load->statusBefore = refStatusGetter(ref, "process");
  load->start = clockReading();
  load->stateBefore = stateSnapshot(ref);
  load->waits = refFetchPage(ref)(ref, requested, fields);

  auto slot = std::make_shared<OutcomeSlot>();
  // The processing runs in the caller when it asks for the outcome before the
  // page is in, as the page pipeline does at once; otherwise in a processing
  // thread, started once the page is in (or at once when the fetch cannot say).
  auto processing = std::make_shared<RunOnce>([load, slot] { processFetchedPage(load, slot); });
  if (load->waits.whenDone) {
    // Called through a copy: the processing, started from within the call,
    // lets go of the load's waits once it has the page.
    auto when_done = load->waits.whenDone;
    when_done([ref, processing] { startProcessingThread(ref, processing); });
  } else {
    startPipelineThread(ref, "page process", [processing] { processing->runHere(); });
  }
  return [slot, processing] {
    processing->runHere();
    return slot->get();
  };
}

}  // namespace brassvane::server
