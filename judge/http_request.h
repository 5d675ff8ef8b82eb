#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "judging/header_field.h"

namespace judge {

// The judging rules take the parsed headers as they are.
using HttpHeader = judging::HeaderField;

// A request head as the judge understands it. Parsing never fails as a whole: the two flags
// say which part was malformed, and the fields hold what could be read, so that a malformed
// request to the validation path can still be answered as such.
struct HttpRequest {
    std::string requestLine;  // the first line, without its line end
    std::string method;
    std::string target;   // "/showip.php?sk=x" or "http://host/showip.php?sk=x"
    std::string path;     // "/showip.php"; empty when the target names none
    std::string version;  // "HTTP/1.0" or "HTTP/1.1" when the line is valid
    std::vector<HttpHeader> headers;
    bool requestLineValid = false;
    bool headersValid = false;

    bool valid() const { return requestLineValid && headersValid; }
};

// Offset just past the empty line that ends the head in `data`, or npos while it has not
// arrived. Lines end in CRLF or a bare LF; empty lines before the request line are skipped.
std::size_t FindHeadEnd(std::string_view data);

// Parses a head (request line and header lines, the empty line optional).
//
//   GET http://host:80/showip.php?sk=x HTTP/1.0\r\n     absolute form
//   GET /showip.php?sk=x HTTP/1.1\r\n                   origin form
//   Name: value\r\n                                     no blank before the colon, no folding
//   \r\n
HttpRequest ParseRequestHead(std::string_view head);

// Path part of a request target in origin or absolute form ("" for any other form).
std::string PathOfTarget(std::string_view target);

// Value of the first `name`= parameter in the query of a request target, not decoded:
// "x" for "sk" in "/showip.php?a=1&sk=x#top"; empty when there is none.
std::string_view QueryParameter(std::string_view target, std::string_view name);

// `text` without the blanks and tabs at either end.
std::string_view TrimBlanks(std::string_view text);

// Case-insensitive ASCII comparison, as header names and schemes compare.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace judge
