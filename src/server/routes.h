// The program's route table: "/upload-progress" (that path only) answers
// progress queries from the registry; every other path goes to the request
// handler over baseDir, whose uploads record their progress there.
// In front of it stands the Host check: a request naming a host this server
// does not answer to is refused before any route is looked at.
#pragma once
#include <memory>
#include <string>

#include "http/handler.h"
#include "http/router.h"
#include "server/host_names.h"
#include "upload/progress.h"

namespace mossgate::server {

// A router with "/" (the request handler over baseDir) and then
// "/upload-progress" registered; fixed from here on.
std::shared_ptr<http::Router> makeRouter(std::string baseDir, upload::ProgressRegistry& progress);

// The program's handler: a request whose Host field names no host of hosts
// (answersToHost) gets the plain-text error reply 403 "禁止访问" with
// Connection: close, whatever its method and path; every other request, and
// one without Host, goes to makeRouter(baseDir).
http::Handler makeProgramHandler(std::string baseDir, HostNames hosts, upload::ProgressRegistry& progress);

}  // namespace mossgate::server
