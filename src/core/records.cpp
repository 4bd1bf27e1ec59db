/*
 * Gives checked access to the parts a request context may lack, and builds the function that reads
 * the character status at most once per slot while fetches succeed. The accessors turn an absent
 * part or an empty function into an InternalError naming it. A status read goes through the
 * installed getter; statusSlotReader supplies such a read, sharing its result through a StatusSlot
 * that is taken, filled and put back.
 */
#include "core/records.h"

#include "core/brief_spin.h"
#include "core/errors.h"

namespace brassvane {

namespace {

// The result refers into the optional itself, so it is valid only while the context that holds it
// lives and keeps that part.
template <typename T>
const T& required(const std::optional<T>& part, const char* what) {
  if (!part) throw InternalError(std::string("Context has no ") + what);
  return *part;
}

// Checked here because calling an empty std::function would raise std::bad_function_call, which
// does not say which function was missing.
template <typename F>
const F& installed(const F& fn, const char* name) {
  if (!fn) throw InternalError(std::string("Function not installed: ") + name);
  return fn;
}

}  // namespace

const ConnectionType& refConnection(const RefType& ref) {
  return required(ref.otherStuff, "otherStuff").connection;
}

// A const context still gives changeable session data, because it holds only a shared pointer to
// it. The reference does not extend the data's lifetime.
SessionDataType& refSessionData(const RefType& ref) {
  const auto& data = required(ref.otherStuff, "otherStuff").sessionData;
  if (!data) throw InternalError("Context has no sessionData");
  return *data;
}

const ProcessingRefStuff& refProcessing(const RefType& ref) {
  return required(ref.processingStuff, "processingStuff");
}

const decltype(ProcessingRefStuff::processPage)& refProcessPage(const RefType& ref) {
  return installed(refProcessing(ref).processPage, "processPage");
}

const decltype(ProcessingRefStuff::fetchPage)& refFetchPage(const RefType& ref) {
  return installed(refProcessing(ref).fetchPage, "fetchPage");
}

const decltype(ProcessingRefStuff::rawRequest)& refRawRequest(const RefType& ref) {
  return installed(refProcessing(ref).rawRequest, "rawRequest");
}

StatusRead refStatusGetter(const RefType& ref, const std::string& label) {
  return installed(refProcessing(ref).statusGetter, "statusGetter")(ref, label);
}

std::atomic<long long>& refTimingDepth(const RefType& ref) {
  if (!ref.globalStuff) throw InternalError("Context has no globalStuff");
  return ref.globalStuff->timingDepth;
}

std::atomic<bool>& refScriptDownloadsBlocked(const RefType& ref) {
  if (!ref.globalStuff) throw InternalError("Context has no globalStuff");
  return ref.globalStuff->scriptDownloadsBlocked;
}

const std::string& refShutdownSecretKey(const RefType& ref) {
  if (!ref.globalStuff) throw InternalError("Context has no globalStuff");
  return ref.globalStuff->shutdownSecretKey;
}

LogChannel& refRequestLogChannel(const RefType& ref) {
  if (!ref.logStuff.requestLogChannel) throw InternalError("Context has no requestLogChannel");
  return *ref.logStuff.requestLogChannel;
}

// The slot is looked up now, not when the read runs, so a slot put into statusCacheVar later does
// not affect this read.
StatusRead statusSlotReader(const RefType& ref, const std::string& label,
                            std::function<std::string(const RefType&)> fetch) {
  return statusSlotReader(ref, refSessionData(ref).statusCacheVar.get(), label, std::move(fetch));
}

StatusRead statusSlotReader(const RefType& ref, std::shared_ptr<StatusSlot> slot,
                            const std::string& label,
                            std::function<std::string(const RefType&)> fetch) {
  // The read owns copies of the context and the slot pointer, so it may outlive the caller's.
  // `fetch` must not read this same slot, as it would wait for itself.
  return [ref, label, slot = std::move(slot), fetch = std::move(fetch)]() -> StatusPair {
    // The slot stays taken for the whole fetch, so readers of the same
    // generation wait for it instead of fetching again; on a nearby server
    // that fetch mostly ends within a brief spin.
    spinBriefly([&] { return slot->ready(); });
    std::optional<StatusPair> entry = slot->take();
    if (entry) {
      // Put back even when nothing changed, since other readers wait while the slot is taken.
      slot->put(entry);
      return *entry;
    }
    try {
      std::string status = fetch(ref);
      // Must precede the next line, which moves the text out of `status`.
      refSessionData(ref).lastStatus.set(status);
      entry = StatusPair{std::move(status), label};
    } catch (...) {
      // Returning the slot empty lets waiting readers go on, and the next one tries its own fetch.
      slot->put(std::nullopt);
      throw;
    }
    slot->put(entry);
    return *entry;
  };
}

std::string readstatus(const RefType& ref) { return refStatusGetter(ref, "readstatus")().first; }

void ensureStatusRead(const RefType& ref, const std::string& label) {
  refStatusGetter(ref, label)();
}

// An unset stateLoaded counts as not loaded, just like false.
Cell<std::optional<HeldState>>& getStateVar(const RefType& ref) {
  if (!ref.stateLoaded.value_or(false)) throw InternalError("Invalid state while trying to read");
  return refSessionData(ref).stateVar;
}

bool canReadState(const RefType& ref) { return ref.stateLoaded.value_or(false); }

}  // namespace brassvane
