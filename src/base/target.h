// Splits a request-target into its decoded URL path and raw query. No I/O.
//   parseTarget("/a%20b?x=1")         -> path "/a b", rawQuery "x=1"
//   parseTarget("http://h/p?q")       -> path "/p", rawQuery "q"
//   parseTarget("example.com:443")    -> path "" (authority form, for CONNECT)
//   parseTarget("/bad%zz")            -> nothing (answered 400)
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace mossgate::base {

struct Target {
  std::string path;      // percent escapes resolved; any byte, NUL included
  std::string rawQuery;  // after the first "?", undecoded
};

// connect: the request's method is CONNECT, so a target that is neither a
// path nor an absolute URL is read as an authority.
std::optional<Target> parseTarget(std::string_view target, bool connect);

}  // namespace mossgate::base
