// The six script entry points of the request pipeline: each fixes the script file
// and the run level, builds the named values the script gets, calls it and checks
// the shape of what it returned.
#pragma once

#include <string>
#include <utility>

#include "bridge/script_error.h"
#include "core/records.h"
#include "core/uri.h"

namespace brassvane::bridge {

// "scripts/process-page.lua" at "process".
ScriptOutcome<std::string> runProcessPageScript(const RefType& ref, const Uri& requested,
                                                const Uri& retrieved, const std::string& page_text,
                                                const Params& parameters);
// "scripts/printer.lua" at "printer".
ScriptOutcome<std::string> runPrinterScript(const RefType& ref, const Uri& requested,
                                            const Uri& retrieved, const std::string& page_text,
                                            const Params& parameters);
// "scripts/chat.lua" at "whenever".
ScriptOutcome<std::string> runChatScript(const RefType& ref, const Uri& requested,
                                         const Uri& retrieved, const std::string& page_text,
                                         const Params& parameters);
// "scripts/sendchat.lua" at "whenever", with an empty page text.
ScriptOutcome<std::string> runSendChatScript(const RefType& ref, const Uri& requested,
                                             const Params& parameters);
// "scripts/automate.lua" at "automate".
ScriptOutcome<std::string> runAutomateScript(const RefType& ref, const Uri& requested,
                                             const Uri& retrieved, const std::string& page_text,
                                             const Params& parameters);

// The page text and the retrieved URI that the intercept script gives.
struct InterceptedPage {
  std::string text;
  Uri retrievedUri;
};

// "scripts/intercept.lua" at "intercept", with an empty page text; the script
// returns the page text and an absolute URI. A second value that is not an
// absolute URI fails with InternalError.
ScriptOutcome<InterceptedPage> runInterceptScript(const RefType& ref, const Uri& requested,
                                                  const Params& parameters,
                                                  const std::string& request_type);

}  // namespace brassvane::bridge
