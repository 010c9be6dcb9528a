// Helpers shared by the tests: a temporary directory tree, an in-process
// server on a free loopback port, and a raw HTTP/1.x client that sends bytes
// exactly as given and reads replies byte for byte.
//
//   TempTree tree;  tree.write("docs/a.txt", "hello");
//   TestServer server;  server.start(settings, appHandler(tree.path()));
//   RawResponse r = rawExchange(server.port(), "GET /docs/a.txt HTTP/1.1\r\nHost: x\r\n\r\n");
//   EXPECT_EQ(r.status, 200);  EXPECT_EQ(r.body, "hello");
#pragma once
#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http/handler.h"
#include "http/server.h"
#include "upload/progress.h"

namespace mossgate::testing {

using namespace std::chrono_literals;

// A directory made with mkdtemp, removed with everything in it (permissions
// restored first) when the object goes.
class TempTree {
 public:
  TempTree();
  // Made under parent instead of $TMPDIR or /tmp.
  explicit TempTree(const std::string& parent);
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // The absolute path of the directory, without a trailing slash.
  const std::string& path() const { return root_; }
  // root + "/" + relPath.
  std::string path(std::string_view relPath) const;

  // Creates or truncates relPath with bytes, making missing parent directories.
  void write(std::string_view relPath, std::string_view bytes) const;
  // Makes relPath and any missing parents.
  void mkdir(std::string_view relPath) const;
  // A symbolic link at relPath pointing to target (stored as given).
  void symlink(std::string_view target, std::string_view relPath) const;

 private:
  std::string root_;
};

// An http::Server on 127.0.0.1 / [::1] at a port the system picks, served on a
// background thread; stopped and joined when the object goes.
class TestServer {
 public:
  TestServer() = default;
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Binds port 0 (settings.port is overridden) and starts serving. Fails the
  // current test when listening fails.
  void start(http::Settings settings, http::Handler handler);
  unsigned short port() const { return port_; }
  // Stops and joins now; the text serve() returned (empty after a stop).
  std::string stop();

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  std::string serveResult_;
  unsigned short port_ = 0;
};

// One reply as read off the wire.
struct RawResponse {
  int status = 0;              // 0 when nothing (or no valid status line) arrived
  std::string statusLine;      // "HTTP/1.1 200 OK", without CR LF
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;
  std::string raw;             // every byte of this reply, head and body

  // First value of a field, the name compared without case; empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // How many times a field occurs.
  int headerCount(std::string_view name) const;
};

// A blocking client connection to 127.0.0.1:port. Every wait gives up after
// the time-out and fails the current test (except waitClosed, which reports).
class RawConnection {
 public:
  explicit RawConnection(unsigned short port, std::chrono::milliseconds timeout = 5s);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all bytes; false when the peer refused them (reset, closed).
  bool send(std::string_view bytes);
  // Reads one reply: head, then a body by Content-Length, none for HEAD, 1xx,
  // 204 and 304, or everything up to the close when there is no length.
  // Bytes after the reply stay for the next call (pipelining).
  RawResponse readResponse(bool headRequest = false);
  // True when the server closes the connection (end of stream or reset)
  // within the time given; bytes arriving meanwhile are kept in unread().
  bool waitClosed(std::chrono::milliseconds timeout);
  // Reads until marker has arrived; returns everything up to and including
  // it and keeps the rest. Empty (and the test failed) on close or time-out.
  std::string readUntil(std::string_view marker);
  // Reads everything until the peer closes (or the time-out); returns it,
  // including bytes already buffered.
  std::string readUntilClose();
  // Half-closes: the server sees the end of the request stream.
  void shutdownWrite();
  // Bytes received but not yet handed out.
  const std::string& unread() const { return buffer_; }

 private:
  // Reads more bytes into buffer_; false on close, error or time-out.
  bool fill(std::chrono::steady_clock::time_point deadline, bool quiet);

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
  bool closed_ = false;
};

// A port on 127.0.0.1 and [::] that nothing listens on at the moment of the call.
unsigned short freePort();
// Whether something on 127.0.0.1 takes a connection on port now.
bool canConnect(unsigned short port);
// Waits until something on 127.0.0.1 takes connections on port; false when
// nothing does within timeout. A started program prints its banner before it
// listens.
bool waitForListener(unsigned short port, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Connects, sends bytes, reads one reply, closes.
RawResponse rawExchange(unsigned short port, std::string_view bytes, bool headRequest = false);

// Takes every descriptor this process may still open, for tests of a server
// that runs out of them: the soft limit goes down to a few above the highest
// descriptor open now, and the rest are filled with copies of standard input.
// giveBack() (or the destructor) closes them and restores the limit. Make
// the sockets the test needs afterwards before taking them.
class DescriptorsTaken {
 public:
  DescriptorsTaken();
  ~DescriptorsTaken() { giveBack(); }
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;
  // Whether the limit could be read and lowered.
  bool taken() const { return taken_; }
  void giveBack();

 private:
  rlimit saved_{};
  bool taken_ = false;
  std::vector<int> filler_;
};

// Connects a socket made earlier to 127.0.0.1:port (blocking).
bool connectToLoopback(int socket, unsigned short port);

// Captures what is written to standard error (file descriptor 2) while the
// object lives; text() gives it so far.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string text() const;

 private:
  int saved_ = -1;
  int file_ = -1;
};

// The made-up host the tests' requests name ("Host: t"), as the built program
// is told to answer it: a setting for its environment.
inline constexpr std::string_view kTestHostsSetting = "HTTP_HOSTS=t";
// This process's environment with kTestHostsSetting in place of any
// HTTP_HOSTS, for starting the built program (execve). Build it before fork.
std::vector<std::string> programEnvironment();

// Names in a directory, hidden ones included (not "." or ".."), sorted.
std::vector<std::string> directoryNames(const std::string& path);

// A multipart/form-data body as a browser writes it, for upload requests.
// A part is its head (the boundary line, header lines, a blank line), its
// content, and the line end before the next boundary line:
//   form.part(fileDisposition("a.txt"), "x") + form.closing()
//   form.filePartHead("a.txt") + "x" + form.ending()     (the same file part, typed)
class MultipartForm {
 public:
  explicit MultipartForm(std::string_view boundary) : boundary_(boundary) {}
  // "multipart/form-data; boundary=..."
  std::string contentType() const;
  // The boundary line, Content-Disposition, then extraHeaders (whole lines,
  // each ending in CRLF), then the blank line.
  std::string partHead(std::string_view disposition, std::string_view extraHeaders = "") const;
  std::string part(std::string_view disposition, std::string_view content, std::string_view extraHeaders = "") const;
  // The closing boundary line, after the last part.
  std::string closing() const;
  // The head of the "file" part sending fileName, typed as a browser types a
  // file of no known type (application/octet-stream).
  std::string filePartHead(std::string_view fileName) const;
  // What follows the last part's content: its line end, then closing().
  std::string ending() const;

 private:
  std::string boundary_;
};

// The Content-Disposition of the form's "file" part, sending fileName.
std::string fileDisposition(std::string_view fileName);

// The head of a POST to target with a body of bodyLength bytes ("Host: t");
// no Content-Type line when contentType is empty.
enum class ConnectionHeader { Close, None };
std::string postHead(std::string_view target, std::string_view contentType, std::size_t bodyLength,
                     ConnectionHeader connection);

// Settings with millisecond time-outs fit for loopback tests.
http::Settings fastSettings();

// The program's real handler over baseDir: the Host check, answering
// addresses, localhost and the made-up names "t" and "x", then the router
// (defined in app_handler.cpp, so only tests that use it need the program's
// folders).
http::Handler appHandler(std::string baseDir);

// The upload progress registry the handlers of this test program record into
// (appHandler's among them).
upload::ProgressRegistry& progressRegistry();

}  // namespace mossgate::testing
