// The answer to one browser request of the page queue: the request context, the
// program's own local pages behind their form-token guard, the login flow for a
// "/login.php" form, and the page pipeline
// (state stored before a logout, intercept or fetch-and-process, a second context
// where the state changed, automate, printer).
#pragma once

#include <functional>
#include <string>

#include "bridge/script_error.h"
#include "core/records.h"
#include "server/response.h"

namespace brassvane::server {

// Builds the request context and dispatches on the path. Catches nothing: script
// failures end as red notices in the page, every other failure leaves here.
Response handleRequest(const Uri& requested, const OptParams& fields, const RefType& incoming);

// True when the state is readable for the context and the character variable
// "run automation scripts" is not exactly "no".
bool automationEnabled(const RefType& ref);

// The query pairs of the requested URI, then the form fields.
Params combinedParameters(const Uri& requested, const OptParams& fields);

// The notice and console text of a failed intercept or automate run:
// script + " error: " + message, a line break, then the traceback.
std::string scriptFailureText(const std::string& script, const bridge::ScriptError& error);

using PageAction = std::function<Response()>;

// Runs the page only when the first "pwd" of the parameters equals the
// character's form token; otherwise "Invalid pwd field" as an HTML page.
Response requirePwd(const RefType& ref, const Params& parameters, const PageAction& page);

}  // namespace brassvane::server
