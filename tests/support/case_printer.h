// A table case names itself in a failure message and in --gtest_list_tests
// ("GetParam() = MissingFile", not "48-byte object <08-00 ...>"). GoogleTest
// prints a parameter through a PrintTo found beside the parameter's type, so
// a test file whose cases have a `name` brings this one into the unnamed
// namespace that holds them:
//   using ::mossgate::testing::PrintTo;
#pragma once
#include <ostream>
#include <string_view>

namespace mossgate::testing {

template <class Case>
  requires requires(const Case& c) { std::string_view(c.name); }
void PrintTo(const Case& c, std::ostream* os) {
  *os << std::string_view(c.name);
}

}  // namespace mossgate::testing
