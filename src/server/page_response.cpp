/*
 * Runs the printer script over a finished page and wraps the text that results, printed or
 * original, into the HTML answer, with both steps timed in the log.
 */
#include "server/page_response.h"

#include <utility>
#include <variant>

#include "bridge/entry_points.h"
#include "bridge/page_notice.h"
#include "core/text_log.h"
#include "server/page_processing.h"

namespace brassvane::server {

Response makePageResponse(const RefType& ref, const Uri& requested, const Uri& retrieved,
                          const HeaderPairs& extra_headers, const OptParams& fields,
                          const std::string& page_text) {
  Params parameters = scriptParameters(requested, retrieved, fields);
  // A script error comes back as a value in the outcome, so it can be handled below; an exception
  // thrown here skips the answer altogether.
  bridge::ScriptOutcome<std::string> printed =
      logTimeInterval(ref, "printing: " + requested.toString(), [&] {
        return bridge::runPrinterScript(ref, requested, retrieved, page_text, parameters);
      });
  std::string body;
  if (auto* error = std::get_if<bridge::ScriptError>(&printed)) {
    body = bridge::addErrorNotice("printer.lua error: " + error->message + error->traceback + "\n",
                                  page_text);
  } else {
    // No error is held here, so the text can be moved out; `printed` is not read again.
    body = std::move(std::get<std::string>(printed));
  }
  return logTimeInterval(ref, "making response",
                         [&] { return makeHtmlResponse(std::move(body), extra_headers); });
}

}  // namespace brassvane::server
