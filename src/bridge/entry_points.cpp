/*
 * Runs the pipeline's scripts through run_lua_code and turns the list of values each one returns
 * into a single typed outcome. Runs that have a retrieved page share one path: pageParameters
 * builds the named values, run_lua_code makes the call, and singleText accepts exactly one text.
 * The send-chat and intercept runs have no retrieved address to report, so they build their own
 * values and pass an empty page text. A ScriptError from the call is handed on, and a result of
 * the wrong shape becomes a ScriptError as well, so callers handle both alike.
 */
#include "bridge/entry_points.h"

#include "bridge/script_call.h"
#include "core/errors.h"
#include "core/printed_form.h"

namespace brassvane::bridge {
namespace {

// The values of the scripts that see a fetched page: where it came from, the
// caller's parameters in printed form, and what was asked for.
Params pageParameters(const Uri& requested, const Uri& retrieved, const Params& parameters) {
  // When a request for first.php ends at second.php, "path" names second.php and "requestpath"
  // first.php, so a script can tell the two apart.
  return {{"path", retrieved.path},
          {"query", retrieved.queryPart()},
          {"raw_input_params", printedForm(parameters)},
          {"requestpath", requested.path},
          {"requestquery", requested.queryPart()}};
}

// The second field, which holds the traceback when a main chunk fails, stays empty: the script
// returned normally, so there is no failing frame.
ScriptError shapeError(const std::string& kind, const ScriptValues& values) {
  return ScriptError{"Lua " + kind + " call error, return values = " + printedResults(values), ""};
}

// One text back, or the shape error.
ScriptOutcome<std::string> singleText(ScriptOutcome<ScriptValues> outcome,
                                      const std::string& kind) {
  if (auto* error = std::get_if<ScriptError>(&outcome)) return std::move(*error);
  ScriptValues& values = std::get<ScriptValues>(outcome);
  // No values, two values or one absent value all fall through to the shape error. The text is
  // moved out only on success, so the values are still whole when shapeError prints them.
  if (values.size() == 1 && values[0]) return std::move(*values[0]);
  return shapeError(kind, values);
}

// The level selects how the script is run, while kind only names it in the shape error; for chat
// the two differ.
ScriptOutcome<std::string> runPageScript(const char* level, const char* script_file,
                                         const char* kind, const RefType& ref, const Uri& requested,
                                         const Uri& retrieved, const std::string& page_text,
                                         const Params& parameters) {
  return singleText(run_lua_code(level, script_file, ref,
                                 pageParameters(requested, retrieved, parameters), page_text),
                    kind);
}

}  // namespace

ScriptOutcome<std::string> runProcessPageScript(const RefType& ref, const Uri& requested,
                                                const Uri& retrieved, const std::string& page_text,
                                                const Params& parameters) {
  return runPageScript("process", "scripts/process-page.lua", "process", ref, requested, retrieved,
                       page_text, parameters);
}

ScriptOutcome<std::string> runPrinterScript(const RefType& ref, const Uri& requested,
                                            const Uri& retrieved, const std::string& page_text,
                                            const Params& parameters) {
  return runPageScript("printer", "scripts/printer.lua", "printer", ref, requested, retrieved,
                       page_text, parameters);
}

ScriptOutcome<std::string> runChatScript(const RefType& ref, const Uri& requested,
                                         const Uri& retrieved, const std::string& page_text,
                                         const Params& parameters) {
  // At "whenever", instanceIsCached holds even when no character state is loaded.
  return runPageScript("whenever", "scripts/chat.lua", "chat", ref, requested, retrieved,
                       page_text, parameters);
}

ScriptOutcome<std::string> runSendChatScript(const RefType& ref, const Uri& requested,
                                             const Params& parameters) {
  Params values = {{"raw_input_params", printedForm(parameters)},
                   {"requestpath", requested.path},
                   {"requestquery", requested.queryPart()}};
  // Shares the kind "chat" with runChatScript, so a shape error of either reads "Lua chat call
  // error".
  return singleText(run_lua_code("whenever", "scripts/sendchat.lua", ref, values, ""), "chat");
}

ScriptOutcome<std::string> runAutomateScript(const RefType& ref, const Uri& requested,
                                             const Uri& retrieved, const std::string& page_text,
                                             const Params& parameters) {
  return runPageScript("automate", "scripts/automate.lua", "automate", ref, requested, retrieved,
                       page_text, parameters);
}

ScriptOutcome<InterceptedPage> runInterceptScript(const RefType& ref, const Uri& requested,
                                                  const Params& parameters,
                                                  const std::string& request_type) {
  Params values = {{"requestpath", requested.path},
                   {"requestquery", requested.queryPart()},
                   {"raw_input_params", printedForm(parameters)},
                   {"request_type", request_type}};
  ScriptOutcome<ScriptValues> outcome =
      run_lua_code("intercept", "scripts/intercept.lua", ref, values, "");
  if (auto* error = std::get_if<ScriptError>(&outcome)) return std::move(*error);
  ScriptValues& results = std::get<ScriptValues>(outcome);
  // Both values must be present before either is dereferenced: the page text first, its address
  // second.
  if (results.size() != 2 || !results[0] || !results[1]) return shapeError("intercept", results);
  std::optional<Uri> uri = parseUri(*results[1]);
  if (!uri || !uri->isAbsolute()) {
    // A malformed address is raised as an exception, unlike a wrong count of values, which comes
    // back as a ScriptError.
    throw InternalError("Intercept script returned an address that is not an absolute URI: " +
                        *results[1]);
  }
  return InterceptedPage{std::move(*results[0]), std::move(*uri)};
}

}  // namespace brassvane::bridge
