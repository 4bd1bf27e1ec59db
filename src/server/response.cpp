/*
 * Fills in the response records. Every builder ends up in withHeaders, which sets the code, the
 * body and the given pairs in their order; the HTML and redirect builders then append their fixed
 * pairs after those of the caller.
 */
#include "server/response.h"

namespace brassvane::server {

namespace {

Response withHeaders(int code, std::string body, const HeaderPairs& headers) {
  Response r;
  r.code = code;
  for (const auto& [name, value] : headers) r.headers.push_back({name, value});
  r.body = std::move(body);
  return r;
}

// Shared by the plain-text, loading, refusal and error answers, so a change here alters all of
// them.
const HeaderPairs kPlainTextHeaders = {{"Content-Type", "text/plain; charset=UTF-8"},
                                       {"Cache-Control", "no-cache"}};

void addHtmlHeaders(Response& r) {
  r.headers.push_back({"Content-Type", "text/html; charset=UTF-8"});
  r.headers.push_back({"Cache-Control", "no-cache"});
}

}  // namespace

Response makeHtmlResponse(std::string body, const HeaderPairs& headers) {
  Response r = withHeaders(200, std::move(body), headers);
  addHtmlHeaders(r);
  return r;
}

Response makeOkResponse(std::string body, const HeaderPairs& headers) {
  return withHeaders(200, std::move(body), headers);
}

Response makeRedirectResponse(std::string body, const HeaderPairs& headers) {
  Response r = withHeaders(302, std::move(body), headers);
  addHtmlHeaders(r);
  return r;
}

Response plainTextResponse(std::string text) {
  return makeOkResponse(std::move(text), kPlainTextHeaders);
}

Response loadingResponse() {
  // The no-cache header makes a browser ask again rather than show a stored loading text once the
  // files are in.
  return withHeaders(503, "Error: Brassvane is still loading data files. Try again in a minute.",
                     kPlainTextHeaders);
}

Response refusedResponse(int code, std::string text) {
  return withHeaders(code, std::move(text), kPlainTextHeaders);
}

Response errorResponse(const std::string& failure_text) {
  // Sent as text/plain, so the failure text needs no HTML escaping.
  return withHeaders(500, "Error:\n\n" + failure_text, kPlainTextHeaders);
}

}  // namespace brassvane::server
