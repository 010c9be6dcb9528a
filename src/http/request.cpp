#include "http/request.h"

namespace mossgate::http {

std::string_view Request::header(std::string_view name) const {
  auto it = fields_->find(name);
  if (it == fields_->end()) return {};
  return {it->value().data(), it->value().size()};
}

bool Request::hasHeader(std::string_view name) const { return fields_->find(name) != fields_->end(); }

}  // namespace mossgate::http
