// Reading a multipart/form-data body (RFC 7578) into its fields: the boundary
// from the Content-Type, each part's name from its Content-Disposition, its
// content as it came. For the login, which must know every field of the form it
// posts, and for the masking of passwords in such a body.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brassvane {

// Whether the media type of this Content-Type value is multipart/form-data
// (without regard to case and parameters).
bool isMultipartFormType(std::string_view content_type);

struct MultipartPart {
  std::string name;     // The Content-Disposition's name, as written.
  size_t contentStart;  // The part's content: its place in the body.
  size_t contentSize;
};

// The parts in body order, or why the body is no multipart/form-data body.
struct MultipartRead {
  std::vector<MultipartPart> parts;
  std::string failure;  // Empty when the body was read.
};

// Lines end in CRLF, as RFC 2046 has them. Text before the first boundary line
// and after the closing one is ignored. A part's content runs from the empty
// line after its headers to the CRLF before the next boundary line; a part
// without that empty line has an empty content. Every part needs a
// "Content-Disposition: form-data" with a name (names and the type in any case,
// blanks allowed around the "=", the value quoted or not; a quoted value is
// taken as written, as browsers write it, with no backslash escapes). A file
// part is read like any other.
MultipartRead readMultipartForm(std::string_view body, std::string_view content_type);

}  // namespace brassvane
