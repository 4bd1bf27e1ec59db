#include "server/chat_relay.h"

#include <utility>
#include <variant>

#include "bridge/entry_points.h"
#include "client/game_api.h"
#include "client/session_request.h"
#include "core/console.h"
#include "server/page_processing.h"
#include "server/page_request_handler.h"
#include "server/request_context.h"

namespace brassvane::server {

namespace {

const HeaderPairs kChatHeaders = {{"Content-Type", "application/json; charset=UTF-8"},
                                  {"Cache-Control", "no-cache"}};

// The chat scripts' failures end in an empty line: the message and traceback
// are joined and followed by a line break of their own.
void reportChatScriptError(const char* script, const bridge::ScriptError& error) {
  consoleLine(std::string(script) + " error: " + error.message + error.traceback + "\n");
}

// The status is asked for over the chat connection. A slot whose fetch a page
// request has under way gets its status over the page connection, after that
// page: chat neither waits for it (a slow page would hold every chat script
// that needs the character) nor fills it first (the page's "status after" would
// then predate the page). It reads the status last fetched instead.
StatusRead chatStatusGetter(const RefType& ref, const std::string& label) {
  std::shared_ptr<StatusSlot> slot = refSessionData(ref).statusCacheVar.get();
  StatusRead shared = statusSlotReader(ref, slot, label, client::getStatus);
  return [ref, label, slot, shared = std::move(shared)]() -> StatusPair {
    if (!slot->fetchPending()) return shared();
    SessionDataType& session = refSessionData(ref);
    if (std::optional<std::string> last = session.lastStatus.get()) return {*last, label};
    std::string status = client::getStatus(ref);
    session.lastStatus.set(status);
    return {std::move(status), label};
  };
}

ProcessedPage fetchOverChat(const RefType& chat, const Uri& requested, const OptParams& fields) {
  return refProcessPage(chat)(chat, requested, fields)();
}

}  // namespace

RefType chatContext(const RefType& ref) {
  RefType chat = ref;
  chat.processingStuff =
      ProcessingRefStuff{fetchPageWithRef, fetchChatPage, client::httpreq, chatStatusGetter};
  return chat;
}

RequestWaits fetchChatPage(const RefType& ref, const Uri& uri, const OptParams& fields) {
  return client::httpreq(ref, uri, fields, false);
}

Response handleChatRequest(const Uri& request_uri, const OptParams& form_fields,
                           const RefType& context) {
  const RefType chat = chatContext(context);
  const std::string& path = request_uri.path;

  std::optional<ProcessedPage> page;
  if (path == "/submitnewchat.php") {
    auto sent = bridge::runSendChatScript(chat, request_uri,
                                          combinedParameters(request_uri, form_fields));
    if (auto* error = std::get_if<bridge::ScriptError>(&sent)) {
      reportChatScriptError("sendchat", *error);
    } else if (std::string& text = std::get<std::string>(sent); !text.empty()) {
      // The script answered the message itself: the game server never sees it.
      page = ProcessedPage{false, std::move(text), request_uri};
    }
  }
  if (!page) page = fetchOverChat(chat, request_uri, form_fields);

  std::string body = std::move(page->text);
  if (path == "/newchatmessages.php") {
    auto rewritten =
        bridge::runChatScript(chat, request_uri, page->finalUri, body,
                              scriptParameters(request_uri, page->finalUri, form_fields));
    if (auto* error = std::get_if<bridge::ScriptError>(&rewritten)) {
      reportChatScriptError("chat", *error);
    } else {
      body = std::move(std::get<std::string>(rewritten));
    }
  }
  return makeOkResponse(std::move(body), kChatHeaders);
}

}  // namespace brassvane::server
