// Reads one head both ways, by our own walk and by Beast's parser, and says
// where the two differ. Whatever the walk takes, the parser must take alike:
// the same method, target and version, the same fields (names, values,
// framing names), the same length, and no body. Shared by the reader's unit
// test and its fuzz target.
#pragma once
#include <algorithm>
#include <limits>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "http/exchange.h"
#include "http/plain_head.h"

namespace mossgate::testing {

struct HeadReadings {
  // Holds the texts of both readings.
  std::unique_ptr<std::pmr::monotonic_buffer_resource> arena = std::make_unique<std::pmr::monotonic_buffer_resource>();
  std::optional<http::PlainHead> plain;
  std::vector<http::RequestField> plainFields;
  // Empty when the two agree, or when the walk declined the head.
  std::string difference;
};

inline HeadReadings readHeadBothWays(std::string_view data) {
  HeadReadings r;
  std::pmr::memory_resource& arena = *r.arena;
  std::pmr::vector<http::RequestField> plainFields(&arena);
  r.plain = http::readPlainHead(data, arena, plainFields);
  r.plainFields.assign(plainFields.begin(), plainFields.end());
  if (!r.plain) {
    if (!plainFields.empty()) r.difference = "a declined head left fields behind";
    return r;
  }

  std::pmr::vector<http::RequestField> beastFields(&arena);
  http::RequestParser parser(std::numeric_limits<std::uint32_t>::max(), arena, beastFields);
  parser.header_limit(std::numeric_limits<std::uint32_t>::max());
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(data.data(), data.size()), ec);
  if (ec) {
    r.difference = "the parser refused it: " + ec.message();
    return r;
  }
  if (!parser.is_done()) {
    r.difference = "the parser did not finish it (a body?)";
    return r;
  }
  const auto& m = parser.get();
  const std::string_view method(m.method_string().data(), m.method_string().size());
  const std::string_view target(m.target().data(), m.target().size());
  if (method != r.plain->method) r.difference += "method; ";
  if (target != r.plain->target) r.difference += "target; ";
  if (m.version() != r.plain->version) r.difference += "version; ";
  if (used != r.plain->size) r.difference += "size " + std::to_string(used) + "; ";
  if (!std::equal(beastFields.begin(), beastFields.end(), plainFields.begin(), plainFields.end()))
    r.difference += "fields; ";
  return r;
}

}  // namespace mossgate::testing
