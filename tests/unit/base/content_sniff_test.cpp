// The Content-Type given to a reply whose handler set none, from its first bytes.
#include "base/content_sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mossgate::base {
namespace {

struct SniffCase {
  std::string in, want;
};

TEST(SniffContentType, DoctypeOrPlain) {
  const std::string html = "text/html; charset=utf-8", text = "text/plain; charset=utf-8";
  const std::vector<SniffCase> table = {
      {"<!DOCTYPE HTML>", html}, {"<!doctype html><p>", html}, {" \t\r\n\f<!DoCtYpE hTmL", html},
      {"<!DOCTYPE HTM", text}, {"<html><body>", text}, {"hello", text}, {"x<!DOCTYPE HTML", text},
      {std::string("\0<!DOCTYPE HTML", 15), text}, {"\xef\xbb\xbf<!DOCTYPE HTML", text}};
  for (const auto& c : table) EXPECT_EQ(sniffContentType(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace mossgate::base
