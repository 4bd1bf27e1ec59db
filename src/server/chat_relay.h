// The chat relay: chat polls, outgoing chat messages and the favicon bypass the
// page pipeline. They run in the chat workers over the session's chat
// connection, so they never queue behind a page, and they fetch without page
// processing, page logging or a new status slot.
#pragma once

#include "core/records.h"
#include "server/response.h"

namespace brassvane::server {

// The request context's copy for chat work: fetches go through fetchChatPage,
// page processing is the plain fetch, the status reader is the session's slots
// (but never one whose fetch a page request has under way).
RefType chatContext(const RefType& ref);

// The raw request without a status refresh; no log line, no waiter thread.
RequestWaits fetchChatPage(const RefType& ref, const Uri& uri, const OptParams& fields);

// "/submitnewchat.php" asks "scripts/sendchat.lua" first and goes to the game
// server only when it answers nothing (or fails); "/newchatmessages.php" is
// fetched and rewritten by "scripts/chat.lua"; every other chat path is relayed.
// Answers status 200 as JSON. Script failures are printed and fall back; a
// failed fetch is raised.
Response handleChatRequest(const Uri& request_uri, const OptParams& form_fields,
                           const RefType& context);

}  // namespace brassvane::server
