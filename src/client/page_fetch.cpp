/*
 * Fetches game pages through the request functions that the caller's context supplies. Reading and
 * posting share one helper per route, told apart by whether form fields are present. The processed
 * route returns whatever page arrives, while the others pass the result through checkFinalAddress
 * before giving out its text.
 */
#include "client/page_fetch.h"

#include "core/console.h"
#include "core/text_log.h"
#include "core/errors.h"

namespace brassvane::client {

namespace {

PageAndUri processed(const std::string& path, const OptParams& fields, const RefType& ref) {
  const Uri uri = uriFromString(path);
  // The last pair of parentheses runs the action that the context's function returned, which
  // yields the page.
  ProcessedPage page = refProcessPage(ref)(ref, uri, fields)();
  return {std::move(page.text), std::move(page.finalUri)};
}

std::string fetched(const std::string& path, const OptParams& fields, const RefType& ref) {
  const Uri uri = uriFromString(path);
  PageResult page = refFetchPage(ref)(ref, uri, fields).page();
  return checkFinalAddress(path, page.text, page.finalUri);
}

}  // namespace

std::string checkFinalAddress(const std::string& path, const std::string& text,
                              const Uri& final_uri) {
  // This test comes first, so a caller that asks for "/login.php" itself gets its text and no
  // exception.
  if (uriFromString(path).path == final_uri.path) return text;
  if (final_uri.path == "/login.php" || final_uri.path == "/maint.php") {
    throw NotLoggedInException();
  }
  consoleLine("got uri: " + logText(final_uri.printed()) + " when raw-getting " + logText(path));
  throw UrlMismatchException(path, final_uri);
}

PageAndUri getProcessedPage(const std::string& path, const RefType& ref) {
  return processed(path, std::nullopt, ref);
}

PageAndUri postProcessedPage(const std::string& path, const Params& fields, const RefType& ref) {
  return processed(path, fields, ref);
}

std::string getPageText(const std::string& path, const RefType& ref) {
  return fetched(path, std::nullopt, ref);
}

std::string postPageText(const std::string& path, const Params& fields, const RefType& ref) {
  return fetched(path, fields, ref);
}

std::string rawGetPageText(const std::string& path, const RefType& ref) {
  return rawGetPageTextAsync(path, ref)();
}

std::function<std::string()> rawGetPageTextAsync(const std::string& path, const RefType& ref) {
  const Uri uri = uriFromString(path);
  RequestWaits waits = refRawRequest(ref)(ref, uri, std::nullopt, false);
  // The action keeps its own copy of the path, since the caller's string may be gone by the time
  // it runs.
  return [path, page = std::move(waits.page)] {
    PageResult result = page();
    return checkFinalAddress(path, result.text, result.finalUri);
  };
}

}  // namespace brassvane::client
