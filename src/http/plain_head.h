// A request head in its everyday form, read without Beast's parser. Nearly
// every request a browser or a download tool sends is a head with no body
// and no field the parser must interpret, and the parser's general walk of
// such a head costs several times this one. Anything else is left to the
// parser, which reads it (and refuses what it must) as it always has: a
// folded line, a bare CR or LF, a control character, a Content-Length or
// Transfer-Encoding (a body's framing), a Connection list the parser would
// refuse, a version other than 1.0 and 1.1, a head not yet whole.
//
// What this reader takes, the parser reads alike: the same method, target,
// version and fields, the values trimmed of the same blanks. The head
// reader's fuzz target holds the two to that.
//   readPlainHead("GET /a HTTP/1.1\r\nHost: x\r\n\r\n", ...)
//     -> {method "GET", target "/a", version 11, size 28}, fields {Host: x}
#pragma once
#include <cstddef>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <vector>

#include "http/exchange.h"

namespace mossgate::http {

struct PlainHead {
  std::string_view method;
  std::string_view target;
  unsigned version = 11;
  std::size_t size = 0;  // the header block's bytes, the empty line that ends it included
};

// Reads the head at the start of data. On success the method, the target and
// the fields' texts lie in one copy of the header block taken from arena,
// and the fields are appended to fields; otherwise fields is as it was, and
// nothing is taken from arena.
std::optional<PlainHead> readPlainHead(std::string_view data, std::pmr::memory_resource& arena,
                                       std::pmr::vector<RequestField>& fields);

}  // namespace mossgate::http
