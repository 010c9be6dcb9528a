// mossgate: publishes one directory tree over HTTP for browsing, download and
// upload. Start-up runs in a fixed order on this thread, which then stays in
// serve() for the life of the process; only a failure to listen or accept
// (or a signal) ends it.
#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "base/log.h"
#include "config/arguments.h"
#include "config/directory.h"
#include "http/server.h"
#include "server/banner.h"
#include "server/descriptor_limit.h"
#include "server/host_names.h"
#include "server/local_ip.h"
#include "server/memory_trim.h"
#include "server/routes.h"
#include "upload/progress.h"

using namespace mossgate;

int main(int argc, char** argv) {
  // Set aside before anything is written: a peer that goes away mid-reply
  // (sendfile cannot be told not to raise SIGPIPE), or a standard output
  // whose reader is gone, is an error value on the write, not the end of the
  // process. Set here, by the program, for the whole process; embedders of
  // http::Server (the tests) set it themselves.
  std::signal(SIGPIPE, SIG_IGN);
  // Large page buffers come from and go back to the system at once, instead
  // of the allocator's threshold creeping up and keeping them after use.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  upload::startProgressSweeper();
  const config::Configuration configuration = config::parseArguments(argc, argv);
  const std::string baseDir = config::validateDirectory(configuration.serveDirectory);
  // The host names the server answers to, read once before serving (no
  // request waits on /etc/hosts); HTTP_HOSTS adds the owner's own names and
  // has no command-line form, so the help text knows nothing of it.
  const char* ownerHosts = std::getenv("HTTP_HOSTS");
  const http::Handler handler =
      server::makeProgramHandler(baseDir, server::readHostNames(ownerHosts != nullptr ? ownerHosts : ""));
  const std::string address = server::getLocalIP();
  base::printOut(server::bannerText(configuration.serverPort, baseDir, address));

  // Before listening: every client held needs a descriptor.
  server::raiseDescriptorLimit();
  http::Settings settings;
  settings.port = configuration.serverPort;
  http::Server httpServer(settings, handler);
  if (auto listening = httpServer.listen(); !listening) base::logFatal(listening.error());
  server::startMemoryTrimmer();
  if (auto served = httpServer.serve(); !served) base::logFatal(served.error());
}
