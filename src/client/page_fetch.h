// The page-fetch family: how every part of the program that needs one game page
// for its own use asks for it. Each member hands a game path to one of the
// request functions of the context (processPage, fetchPage or rawRequest), waits
// for the answer and, for most members, checks that the server delivered the
// page that was asked for.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "core/records.h"
#include "core/uri.h"

namespace brassvane::client {

// Page text and final URI.
using PageAndUri = std::pair<std::string, Uri>;

// Fetched and processed through the context's processPage (which refreshes the
// status and writes the retrieved-file line). The processed page or the error
// page, whichever it is; no address check.
PageAndUri getProcessedPage(const std::string& path, const RefType& ref);
PageAndUri postProcessedPage(const std::string& path, const Params& fields, const RefType& ref);

// Through the context's fetchPage (status refresh, retrieved-file line), with
// the final-address check.
std::string getPageText(const std::string& path, const RefType& ref);
std::string postPageText(const std::string& path, const Params& fields, const RefType& ref);

// Through the context's rawRequest without a status refresh and without a
// retrieved-file line, with the final-address check.
std::string rawGetPageText(const std::string& path, const RefType& ref);
// The request is queued before this returns; the action waits for the page,
// checks it and gives its text. It raises nothing until it is run.
std::function<std::string()> rawGetPageTextAsync(const std::string& path, const RefType& ref);

// The final-address check of a requested path against the page delivered: the
// page text when the paths are equal (queries take no part);
// NotLoggedInException, printing nothing, when the server ended at "/login.php"
// or "/maint.php"; otherwise the console line "got uri: <final> when
// raw-getting <path>" and UrlMismatchException.
std::string checkFinalAddress(const std::string& path, const std::string& text,
                              const Uri& final_uri);

}  // namespace brassvane::client
