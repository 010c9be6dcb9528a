// Helpers for the fault and load tests: counting a process's descriptors and
// resident memory, building multipart upload requests, reading progress
// documents, hashing large byte streams, and running the built program as a
// child process with its own descriptor limit.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/sanitized.h"

namespace mossgate::testing {

// Under AddressSanitizer (kSanitized) freed memory sits in quarantine and
// every block carries red zones, so resident-memory figures say nothing about
// the program; such builds print them but do not judge them, and move less data.

// Entries in /proc/<pid>/fd (pid 0: this process); -1 when unreadable.
int descriptorCount(pid_t pid = 0);
// VmRSS of /proc/<pid>/status in KiB (pid 0: this process); -1 when unreadable.
long residentKiB(pid_t pid = 0);

// Raises this process's soft (and if need be hard) RLIMIT_NOFILE to at least
// want. False when the system refuses.
bool raiseDescriptorLimit(std::uint64_t want);

// A multipart/form-data upload of one "file" part named fileName, split into
// the request head (with Content-Length of the whole body), the bytes before
// the file's content and the bytes after it, so a caller can stream the
// content itself.
struct UploadRequest {
  std::string head;      // request line and header block, ending in CRLF CRLF
  std::string preamble;  // body bytes before the content
  std::string epilogue;  // body bytes after the content
};
UploadRequest makeUploadRequest(std::string_view path, std::string_view progressId, std::string_view fileName,
                                std::uint64_t contentLength);
// The whole request with content in place.
std::string uploadRequestBytes(std::string_view path, std::string_view progressId, std::string_view fileName,
                               std::string_view content);

class RawConnection;
class PatternStream;
class StreamDigest;

// Sends r with contentLength bytes of pattern as the file's content, in
// pieces of 256 KiB, feeding digest (when given) with the content. Stops
// after stopAfter bytes of the whole request when given. False when the
// server stopped taking bytes.
bool streamUpload(RawConnection& c, const UploadRequest& r, std::uint64_t contentLength, PatternStream& pattern,
                  StreamDigest* digest = nullptr, std::optional<std::uint64_t> stopAfter = std::nullopt);

// The fields of one progress document; nullopt when the text is not one.
struct ProgressDocument {
  std::string filename;
  std::int64_t total = 0, current = 0, percent = 0;
  bool complete = false;
  std::string error;  // JSON escapes resolved for \\ \" \n \r \t \/ only
};
std::optional<ProgressDocument> parseProgress(std::string_view json);

// A reproducible byte stream (xorshift64*), so a large upload needs no copy
// in memory: fill(buf) continues where the last call ended.
class PatternStream {
 public:
  explicit PatternStream(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  void fill(char* data, std::size_t n);

 private:
  std::uint64_t state_;
};

// An order-sensitive 64-bit digest of a byte stream, fed in pieces of any size.
class StreamDigest {
 public:
  void add(std::string_view bytes);
  std::uint64_t value() const;

 private:
  std::uint64_t h_ = 0xcbf29ce484222325ull;
  std::uint64_t length_ = 0;
  unsigned char pending_[8] = {};
  unsigned pendingSize_ = 0;
};
// The digest of a whole file; nullopt when it cannot be read.
std::optional<std::uint64_t> fileDigest(const std::string& path);

// Every path below root (relative, sorted), directories included; links are
// not followed.
std::vector<std::string> treeListing(const std::string& root);
// A file's bytes; nullopt when it cannot be read.
std::optional<std::string> readFileBytes(const std::string& path);

// The built program run as a child process serving baseDir on a free port,
// with standard output and error written to files. Stopped with SIGKILL when
// the object goes.
class ChildServer {
 public:
  struct Options {
    std::string baseDir;
    std::string logDir;                          // where stdout.txt and stderr.txt go
    std::optional<std::uint64_t> descriptorLimit = std::nullopt;  // soft RLIMIT_NOFILE set in the child before exec
    // The hard limit beside it; by default the test's own (or descriptorLimit
    // when that is higher). The program raises its soft limit to the hard one.
    std::optional<std::uint64_t> descriptorHardLimit = std::nullopt;
    std::optional<int> cpu = std::nullopt;  // the one CPU the program may run on
  };
  ChildServer() = default;
  ~ChildServer();
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  // Starts the program and waits until it accepts connections. Empty on
  // success, else why not.
  std::string start(Options options, std::chrono::milliseconds readyWithin = std::chrono::seconds(15));
  void stop();

  bool running() const;
  pid_t pid() const { return pid_; }
  unsigned short port() const { return port_; }
  std::string standardError() const;
  std::string standardOutput() const;

 private:
  pid_t pid_ = -1;
  mutable bool exited_ = false;  // reaped by running()
  unsigned short port_ = 0;
  std::string stdoutPath_, stderrPath_;
};

// GET /upload-progress?id=<id> on a fresh connection; the document, or
// nullopt (with the status in status when given) when there is none.
std::optional<ProgressDocument> queryProgress(unsigned short port, std::string_view id, int* status = nullptr);

// The text as the pages show it: & < > " ' escaped.
std::string htmlEscaped(std::string_view text);

// A plain blocking client socket to 127.0.0.1:port for tests that need to
// read an exact number of bytes, read slowly, or leave abruptly.
class ClientSocket {
 public:
  // receiveBuffer > 0 sets SO_RCVBUF before connecting (a slow reader's window).
  explicit ClientSocket(unsigned short port, int receiveBuffer = 0);
  ~ClientSocket();
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;
  ClientSocket(ClientSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Sends all of bytes; false on any failure.
  bool sendAll(std::string_view bytes);
  // Reads up to max bytes, waiting at most timeout: the bytes, empty on time-out;
  // nullopt once the peer has closed or reset the connection.
  std::optional<std::string> receiveSome(std::size_t max, std::chrono::milliseconds timeout);
  // Reads until n bytes have arrived, the peer closes, or the time is up.
  std::string receiveExactly(std::size_t n, std::chrono::milliseconds timeout);
  // True when the peer closes (end of stream or reset) within timeout;
  // bytes arriving meanwhile are dropped.
  bool closedWithin(std::chrono::milliseconds timeout);
  // Closes; with reset the peer gets RST instead of FIN.
  void close(bool reset = false);

 private:
  int fd_ = -1;
};

// Lines of text that match pattern (ECMAScript), in order.
std::vector<std::string> matchingLines(const std::string& text, const std::string& pattern);

// Polls predicate every 20 ms until it holds or the time is up; its last value.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds within);

}  // namespace mossgate::testing

#include <thread>

namespace mossgate::testing {
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
}  // namespace mossgate::testing
