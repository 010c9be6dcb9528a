// The program's route table: "/upload-progress" (that path only) answers
// progress queries; every other path goes to the request handler over baseDir.
#pragma once
#include <memory>
#include <string>

#include "http/router.h"

namespace mossgate::server {

// A router with "/" (the request handler over baseDir) and then
// "/upload-progress" registered; fixed from here on.
std::shared_ptr<http::Router> makeRouter(std::string baseDir);

}  // namespace mossgate::server
