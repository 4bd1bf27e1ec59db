// The item of the page and chat request queues, and the shape of the two
// request handlers the workers run.
#pragma once

#include <functional>
#include <memory>

#include "core/cells.h"
#include "core/records.h"
#include "server/answer_slot.h"
#include "server/response.h"

namespace brassvane::server {

// (request URI, form fields, request context) -> the answer. A failure becomes
// the 500 answer.
using RequestHandler = std::function<Response(const Uri&, const OptParams&, const RefType&)>;

struct QueuedRequest {
  Uri requestUri;
  OptParams formFields;
  RefType context;
  // Filled exactly once, by the worker that took the item, which also starts
  // sending the answer.
  std::shared_ptr<AnswerSlot> answerSlot;
};

using RequestQueue = BlockingQueue<QueuedRequest>;

}  // namespace brassvane::server
