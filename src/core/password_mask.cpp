#include "core/password_mask.h"

#include <cctype>
#include <vector>

#include "core/ascii_case.h"
#include "core/multipart_form.h"
#include "core/query_params.h"

namespace brassvane {

namespace {

constexpr std::string_view kMask = "...";

// Where a value ends, in URLs, form and text/plain bodies and the printed forms
// that logs write them in. Not at ";", "?" or "'": a form value (a query's too)
// keeps them as its own characters, so the rest of a password would be written.
bool endsValue(char c) {
  return c == '&' || c == '#' || c == '"' || c == '<' || c == '>' || c == '\\' ||
         std::isspace(static_cast<unsigned char>(c));
}

// Where a "name=" item may begin: where a value may end, and after the "?" of a
// query, a ";" that some texts put between their items, or a quote.
bool isItemBoundary(char c) { return c == '?' || c == ';' || c == '\'' || endsValue(c); }

// Multipart parts: `name="password"` in a part's headers masks the part's
// content, which runs from the empty line after the headers to the next
// boundary line.
void maskMultipartParts(std::string& text) {
  for (size_t at = 0; (at = text.find("name=", at)) != std::string::npos; at += 5) {
    if (at > 0 && !std::isspace(static_cast<unsigned char>(text[at - 1])) && text[at - 1] != ';') {
      continue;  // "filename=" and the like.
    }
    size_t name_start = at + 5;
    bool quoted = name_start < text.size() && text[name_start] == '"';
    if (quoted) ++name_start;
    size_t name_end = name_start;
    while (name_end < text.size() && text[name_end] != (quoted ? '"' : ';') &&
           text[name_end] != '\r' && text[name_end] != '\n') {
      ++name_end;
    }
    if (!isSecretFieldName(std::string_view(text).substr(name_start, name_end - name_start))) {
      continue;
    }
    // The line must be a part header, not text that happens to say name=.
    size_t line_start = text.rfind('\n', at);
    line_start = line_start == std::string::npos ? 0 : line_start + 1;
    constexpr std::string_view kDisposition = "content-disposition:";
    if (!equalsIgnoringCase(std::string_view(text).substr(line_start, kDisposition.size()),
                            kDisposition)) {
      continue;
    }
    size_t headers_end = text.find("\n\r\n", name_end);
    size_t bare = text.find("\n\n", name_end);
    size_t content;
    if (headers_end != std::string::npos && (bare == std::string::npos || headers_end < bare)) {
      content = headers_end + 3;
    } else if (bare != std::string::npos) {
      content = bare + 2;
    } else {
      continue;
    }
    size_t next = text.find("\n--", content);
    size_t content_end = next == std::string::npos ? text.size() : next;
    if (content_end > content && text[content_end - 1] == '\r') --content_end;
    text.replace(content, content_end - content, kMask);
    at = content;
  }
}

// A body as a text/plain form holds it: one "name=value" a line, the value
// running to the end of its line. Each secret field's value is replaced to that
// end, since the text masking ends a value at a blank or an "&", which such a
// value keeps as its own.
std::string withSecretLinesMasked(const std::string& body) {
  std::string masked;
  masked.reserve(body.size());
  for (size_t start = 0; start < body.size();) {
    size_t end = body.find('\n', start);
    end = end == std::string::npos ? body.size() : end + 1;
    std::string_view line = std::string_view(body).substr(start, end - start);
    size_t content_end = line.size();
    while (content_end > 0 && (line[content_end - 1] == '\n' || line[content_end - 1] == '\r')) {
      --content_end;
    }
    const size_t eq = line.find('=');
    if (eq < content_end && isSecretFieldName(decodeFormComponent(line.substr(0, eq)))) {
      masked.append(line.substr(0, eq + 1)).append(kMask).append(line.substr(content_end));
    } else {
      masked.append(line);
    }
    start = end;
  }
  return masked;
}

// A body kept as it came with the value of each secret field replaced, before
// the text masking and the form read. A multipart/form-data body by its parts,
// exactly as the login's reader sees them: the text masking, which knows no
// boundary, could miss a part that the login reads as a password (a body that
// reader refuses is left to the text masking). Any other body by its lines, as
// a text/plain form holds its fields.
std::string withSecretFieldsMasked(const RawBody& body) {
  if (!isMultipartFormType(body.contentType)) return withSecretLinesMasked(body.bytes);
  MultipartRead read = readMultipartForm(body.bytes, body.contentType);
  std::string masked = body.bytes;
  for (auto part = read.parts.rbegin(); part != read.parts.rend(); ++part) {
    if (isSecretFieldName(part->name)) masked.replace(part->contentStart, part->contentSize, kMask);
  }
  return masked;
}

}  // namespace

bool isSecretFieldName(std::string_view name) { return name == "password" || name == "secretkey"; }

std::string maskPasswordsInText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
    if (eq < copied) continue;
    size_t name_start = eq;
    while (name_start > copied && !isItemBoundary(text[name_start - 1]) &&
           text[name_start - 1] != '=') {
      --name_start;
    }
    if (name_start == eq || !isSecretFieldName(decodeFormComponent(text.substr(name_start, eq - name_start)))) {
      continue;
    }
    size_t value_end = eq + 1;
    while (value_end < text.size() && !endsValue(text[value_end])) ++value_end;
    out.append(text, copied, eq + 1 - copied);
    out.append(kMask);
    copied = value_end;
    eq = value_end > 0 ? value_end - 1 : 0;
  }
  out.append(text, copied, std::string_view::npos);
  if (out.find("name=") != std::string::npos) maskMultipartParts(out);
  return out;
}

Params maskPasswords(const Params& params) {
  Params masked = params;
  for (auto& [name, value] : masked) {
    if (isSecretFieldName(name)) {
      value = kMask;
      continue;
    }
    // A whole body read as one pair: the name ends at its first "=", so only
    // the value part can change.
    if (name.find('=') == std::string::npos && value.find('=') == std::string::npos &&
        value.find('\n') == std::string::npos) {
      continue;
    }
    std::string whole = maskPasswordsInText(name + "=" + value);
    if (whole.size() > name.size() && whole.compare(0, name.size() + 1, name + "=") == 0) {
      value = whole.substr(name.size() + 1);
    } else {
      value = kMask;  // A decoded name with "=" inside it: nothing is risked.
    }
  }
  return masked;
}

OptParams maskPasswords(const OptParams& params) {
  if (!params) return std::nullopt;
  // A body forwarded as it came is written as a form read of it would be, so
  // that its log form and masking are those of any other body. It is masked as
  // the text it is before that read: a multipart value is not form-encoded, and
  // the read would cut a password at an "&" or "=" of its own.
  if (params.rawBody) {
    return maskPasswords(
        decodeFormText(maskPasswordsInText(withSecretFieldsMasked(*params.rawBody))));
  }
  return maskPasswords(*params);
}

Uri maskPasswords(const Uri& uri) {
  if (!uri.query) return uri;
  std::vector<std::string> masked_items;  // Owns the masked texts the views point at.
  std::vector<RawFormItem> items = rawFormItems(*uri.query);
  masked_items.reserve(items.size());
  std::vector<std::string_view> texts;
  for (const RawFormItem& item : items) {
    size_t eq = item.text.find('=');
    if (eq != std::string_view::npos && isSecretFieldName(item.name)) {
      masked_items.push_back(std::string(item.text.substr(0, eq + 1)) + std::string(kMask));
      texts.push_back(masked_items.back());
    } else {
      texts.push_back(item.text);
    }
  }
  Uri masked = uri;
  masked.query = joinFormItems(texts);
  return masked;
}

}  // namespace brassvane
