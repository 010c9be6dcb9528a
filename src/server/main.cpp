// mossgate: publishes one directory tree over HTTP for browsing, download and
// upload. Start-up runs in a fixed order on this thread, which then stays in
// serve() until a failure to listen or accept ends the process, or SIGINT or
// SIGTERM stops the server.
#include <malloc.h>
#include <signal.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/log.h"
#include "base/sys_file.h"
#include "config/arguments.h"
#include "config/directory.h"
#include "http/asio.h"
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
  // A heap trimmed on a free keeps no pad above what is in use. A loop
  // thread's heap is trimmed only so (malloc_trim leaves the tops of those
  // heaps alone), and with the default 128 KiB pad each loop kept that much
  // after a burst: measured against ten thousand connections that came and
  // went, 4.0-4.6 MiB stayed, 2.3-2.9 MiB without the pad.
  mallopt(M_TOP_PAD, 0);

  const config::Configuration configuration = config::parseArguments(argc, argv);
  const std::string baseDir = config::validateDirectory(configuration.serveDirectory);
  // The host names the server answers to, read once before serving (no
  // request waits on /etc/hosts); HTTP_HOSTS adds the owner's own names and
  // has no command-line form, so the help text knows nothing of it.
  const char* ownerHosts = std::getenv("HTTP_HOSTS");
  // What the requests share for the life of the process: the record of
  // uploads in progress.
  upload::ProgressRegistry progress;
  const http::Handler handler =
      server::makeProgramHandler(baseDir, server::readHostNames(ownerHosts != nullptr ? ownerHosts : ""), progress);
  const std::string address = server::getLocalIP();
  base::printOut(server::bannerText(configuration.serverPort, baseDir, address));

  // Before listening: every client held needs a descriptor.
  server::raiseDescriptorLimit();
  http::Settings settings;
  settings.port = configuration.serverPort;
  int stoppedBy = 0;
  {
    http::Server httpServer(settings, handler);
    if (auto listening = httpServer.listen(); !listening) base::logFatal(base::describe(listening.error()));
    // Housekeeping, on the server's first loop while it serves.
    server::MemoryTrimmer trimmer;
    httpServer.every(server::TrimSettings{}.interval, [&trimmer] { trimmer.look(); });
    httpServer.every(upload::kSweepInterval, [&progress] { progress.sweep(); });
    // Ctrl+C and SIGTERM stop the server instead of ending the process where
    // it stands: serving ends, and uploads still running are abandoned below
    // (their files removed, their records failed). A second signal, should
    // that take too long, ends the process at once. A signal that the
    // program was started with ignored (a script's background job is started
    // with SIGINT ignored) stays ignored.
    asio::io_context signalContext{1};
    asio::signal_set stopSignals(signalContext);
    for (const int signal : {SIGINT, SIGTERM}) {
      struct sigaction inherited {};
      if (::sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
      stopSignals.add(signal);
    }
    stopSignals.async_wait([&](const error_code& ec, int signal) {
      if (ec) return;
      stoppedBy = signal;
      error_code ignored;
      stopSignals.clear(ignored);
      httpServer.stop();
    });
    std::thread signalThread([&] { signalContext.run(); });
    const auto served = httpServer.serve();
    signalContext.stop();
    signalThread.join();
    if (!served) base::logFatal(base::describe(served.error()));
  }  // the server goes: the frames of unfinished requests are destroyed with it
  // Ended as it would have been without the stop, so that whoever started the
  // program (a shell, a service manager) sees the signal.
  if (stoppedBy != 0) {
    std::signal(stoppedBy, SIG_DFL);
    std::raise(stoppedBy);
  }
}
