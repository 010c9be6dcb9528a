#include "http/request.h"

#include "base/ascii.h"

namespace mossgate::http {

Request::Request(const Headers& fields, BodyReader& body)
    : Request(
          &fields,
          [](const void* f, std::string_view name) -> std::optional<std::string_view> {
            const auto& headers = *static_cast<const Headers*>(f);
            if (!headers.has(name)) return std::nullopt;
            return headers.get(name);
          },
          [](const void* f, std::string_view name) {
            std::string joined;
            for (const auto& [k, v] : static_cast<const Headers*>(f)->all()) {
              if (!base::equalsIgnoreCase(k, name)) continue;
              if (!joined.empty()) joined += ',';
              joined += v;
            }
            return joined;
          },
          body) {}

std::string_view Request::header(std::string_view name) const { return find_(fields_, name).value_or(std::string_view{}); }

bool Request::hasHeader(std::string_view name) const { return find_(fields_, name).has_value(); }

}  // namespace mossgate::http
