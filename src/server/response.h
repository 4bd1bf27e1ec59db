// The answers the program gives to the browser: the response record and its
// builders, including the program's own plain-text, loading and error answers.
#pragma once

#include <string>

#include "client/http_message.h"
#include "core/records.h"

namespace brassvane::server {

// Status code, empty reason phrase, header pairs in order, body bytes.
using Response = client::HttpResponse;

// 200; the given pairs, then Content-Type text/html and Cache-Control no-cache.
Response makeHtmlResponse(std::string body, const HeaderPairs& headers);
// 200; exactly the given pairs.
Response makeOkResponse(std::string body, const HeaderPairs& headers);
// 302; the given pairs, then Content-Type text/html and Cache-Control no-cache.
Response makeRedirectResponse(std::string body, const HeaderPairs& headers);

// The program's own plain-text answers ("Brassvane is alive.", "Closing.", ...).
Response plainTextResponse(std::string text);
// The answer while the data files are still loading (503).
Response loadingResponse();
// A request refused (403, 413, 431 before any handling; 400 for a login form
// that cannot be read): the text, plain.
Response refusedResponse(int code, std::string text);
// The answer to a request whose handling failed (500): "Error:\n\n" + the text.
Response errorResponse(const std::string& failure_text);

}  // namespace brassvane::server
