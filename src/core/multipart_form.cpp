#include "core/multipart_form.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/ascii_case.h"

namespace brassvane {

namespace {

constexpr std::string_view kCrlf = "\r\n";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// A header value of the form `type; name=value; name="value"`.
struct HeaderValue {
  std::string_view type;
  std::vector<std::pair<std::string_view, std::string_view>> parameters;

  // The value of the first parameter of that name (in any case), or nothing.
  std::optional<std::string_view> parameter(std::string_view name) const {
    for (const auto& [n, v] : parameters) {
      if (equalsIgnoringCase(n, name)) return v;
    }
    return std::nullopt;
  }
};

// Nothing for a value whose parameters cannot be told apart: a quoted value
// without its closing quote, text after a closing quote, or an unquoted value
// with blanks or quotes inside it. An item without "=" is no parameter and is
// passed over.
std::optional<HeaderValue> readHeaderValue(std::string_view text) {
  HeaderValue out;
  size_t at = text.find(';');
  out.type = trimmed(text.substr(0, at));
  while (at < text.size()) {
    ++at;  // The ";".
    while (at < text.size() && isBlank(text[at])) ++at;
    const size_t item_end = text.find_first_of(";=\"", at);
    if (item_end == std::string_view::npos || text[item_end] != '=') {
      if (item_end != std::string_view::npos && text[item_end] == '"') return std::nullopt;
      at = item_end;
      continue;
    }
    const std::string_view name = trimmed(text.substr(at, item_end - at));
    at = item_end + 1;
    // Blanks may stand around the "=", as between any two parts of a MIME
    // header value.
    while (at < text.size() && isBlank(text[at])) ++at;
    std::string_view value;
    if (at < text.size() && text[at] == '"') {
      const size_t close = text.find('"', at + 1);
      if (close == std::string_view::npos) return std::nullopt;
      value = text.substr(at + 1, close - at - 1);
      at = close + 1;
      while (at < text.size() && isBlank(text[at])) ++at;
      if (at < text.size() && text[at] != ';') return std::nullopt;
    } else {
      const size_t end = std::min(text.find(';', at), text.size());
      value = trimmed(text.substr(at, end - at));
      if (value.find_first_of(" \t\"") != std::string_view::npos) return std::nullopt;
      at = end;
    }
    out.parameters.emplace_back(name, value);
  }
  return out;
}

// One part, the text between the CRLF after a boundary line and the CRLF before
// the next one; `offset` is its place in the body. Gives the failure, or "".
std::string readPart(std::string_view part, size_t offset, MultipartPart& out) {
  std::optional<std::string_view> name;
  bool disposition_seen = false;
  size_t at = 0;
  while (at < part.size() && part.substr(at, kCrlf.size()) != kCrlf) {
    size_t line_end = part.find(kCrlf, at);
    if (line_end == std::string_view::npos) line_end = part.size();
    const std::string_view line = part.substr(at, line_end - at);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return "a part header has no colon";
    if (!disposition_seen && equalsIgnoringCase(line.substr(0, colon), "Content-Disposition")) {
      disposition_seen = true;
      std::optional<HeaderValue> disposition = readHeaderValue(line.substr(colon + 1));
      if (!disposition) return "a part's Content-Disposition cannot be read";
      if (equalsIgnoringCase(disposition->type, "form-data")) name = disposition->parameter("name");
    }
    at = line_end == part.size() ? line_end : line_end + kCrlf.size();
  }
  if (!name) return "a part has no form-data Content-Disposition with a name";
  if (at < part.size()) at += kCrlf.size();  // The empty line after the headers.
  out = MultipartPart{std::string(*name), offset + at, part.size() - at};
  return "";
}

}  // namespace

bool isMultipartFormType(std::string_view content_type) {
  return equalsIgnoringCase(trimmed(content_type.substr(0, content_type.find(';'))),
                      "multipart/form-data");
}

MultipartRead readMultipartForm(std::string_view body, std::string_view content_type) {
  MultipartRead out;
  auto failed = [&out](std::string why) {
    out.parts.clear();
    out.failure = std::move(why);
    return out;
  };
  std::optional<HeaderValue> type = readHeaderValue(content_type);
  if (!type) return failed("its Content-Type cannot be read");
  const std::optional<std::string_view> boundary = type->parameter("boundary");
  if (!boundary || boundary->empty()) return failed("its Content-Type names no boundary");
  const std::string dash_boundary = "--" + std::string(*boundary);
  const std::string delimiter = std::string(kCrlf) + dash_boundary;

  size_t at;  // Just after a boundary.
  if (body.substr(0, dash_boundary.size()) == dash_boundary) {
    at = dash_boundary.size();
  } else {
    const size_t first = body.find(delimiter);
    if (first == std::string_view::npos) return failed("the body has no boundary line");
    at = first + delimiter.size();
  }
  while (body.substr(at, 2) != "--") {
    while (at < body.size() && isBlank(body[at])) ++at;
    if (body.substr(at, kCrlf.size()) != kCrlf) {
      return failed("a boundary line goes on after the boundary");
    }
    const size_t start = at + kCrlf.size();
    const size_t end = body.find(delimiter, start);
    if (end == std::string_view::npos) return failed("the body ends before its closing boundary");
    MultipartPart part;
    std::string why = readPart(body.substr(start, end - start), start, part);
    if (!why.empty()) return failed(std::move(why));
    out.parts.push_back(std::move(part));
    at = end + delimiter.size();
  }
  return out;
}

}  // namespace brassvane
