/*
 * Splits the joined Connection value at commas to find a token, and lets any single objection end
 * the connection.
 */
#include "http/connection_reuse.h"

#include "base/ascii.h"

namespace mossgate::http {

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view item = base::trimBlanks(list.substr(0, comma), base::kOws);
    // Without a comma, substr(0, npos) took the whole rest, so the list is emptied to end the
    // loop.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (base::equalsIgnoreCase(item, token)) return true;
  }
  return false;
}

bool requestKeepsAlive(unsigned version, std::string_view connection) {
  // Tested first so that close wins: "keep-alive, close" gives false, even for version 11.
  if (hasToken(connection, "close")) return false;
  return version >= 11 || hasToken(connection, "keep-alive");
}

bool keepsConnection(const RequestLine& req, BodyLeft left, bool replyClose, bool failed) {
  // Body bytes left unread would otherwise be taken for the start of the next request.
  return !failed && !replyClose && left == BodyLeft::Read && requestKeepsAlive(req.version, req.connection);
}

}  // namespace mossgate::http
