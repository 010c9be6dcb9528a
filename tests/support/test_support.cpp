/*
 * Runs a server inside the test process and talks to it over loopback sockets, with scratch files,
 * descriptor limits and standard error under the test's control. TestServer::start listens and
 * learns its port before its thread begins to serve. RawConnection::fill is the one place that
 * receives bytes: it appends them to a buffer, and the readers cut a reply or a marker off the
 * front and leave the rest. Time-outs and broken replies are reported through ADD_FAILURE, while a
 * scratch file or directory that cannot be made throws.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

namespace mossgate::testing {
namespace {

namespace fs = std::filesystem;

// Folds only ASCII A to Z, whatever the locale, which is enough for header field names.
bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Gives the owner full rights on every directory below p, so that a test that
// took them away cannot make the tree unremovable.
void restoreRights(const fs::path& p) {
  std::error_code ec;
  // symlink_status does not follow links, so a link in the tree never leads the chmod or the
  // recursion to a directory outside it.
  const auto st = fs::symlink_status(p, ec);
  if (ec || st.type() != fs::file_type::directory) return;
  ::chmod(p.c_str(), 0700);
  // The listing comes after the chmod, because an ordinary user cannot open a directory of mode
  // 0000 to reach what lies below.
  for (auto it = fs::directory_iterator(p, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    restoreRights(it->path());
}

// Returns the three digits after the first space, or 0 when the line does not fit. "HTTP/1.1 404
// Not Found" has its space at 8, so positions 9 to 11 build 4, 40, 404.
int parseStatus(std::string_view line) {
  // "HTTP/1.1 200 OK"
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/") return 0;
  const auto sp = line.find(' ');
  // A late space can leave too few characters: in "HTTP/1.1abc 20" it is at 11 of 14, and 11 + 4 >
  // 14 gives 0.
  if (sp == std::string_view::npos || sp + 4 > line.size()) return 0;
  int status = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

}  // namespace

// ---------------------------------------------------------------- TempTree

TempTree::TempTree() : TempTree([] {
  // An empty TMPDIR counts as unset; otherwise the pattern would start at the file system's root.
  const char* base = std::getenv("TMPDIR");
  return std::string(base && *base ? base : "/tmp");
}()) {}

TempTree::TempTree(const std::string& parent) {
  std::string pattern = parent + "/mossgate-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer, and pattern holds
  // the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // The real path, so that tests comparing paths see what the server sees.
  root_ = fs::canonical(pattern).string();
}

TempTree::~TempTree() {
  restoreRights(root_);
  // With an error_code, file system errors do not throw, which from a destructor would end the
  // program.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::string TempTree::path(std::string_view relPath) const {
  std::string out = root_;
  out += '/';
  out += relPath;
  return out;
}

void TempTree::write(std::string_view relPath, std::string_view bytes) const {
  const fs::path p = path(relPath);
  fs::create_directories(p.parent_path());
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open " + p.string() + ": " + std::strerror(errno));
  // write may take only part of the bytes, so the view shrinks by n until nothing is left.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      throw std::runtime_error("write " + p.string());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

void TempTree::mkdir(std::string_view relPath) const { fs::create_directories(path(relPath)); }

// Unlike write, this replaces nothing: a name already at relPath makes the call fail and throw.
void TempTree::symlink(std::string_view target, std::string_view relPath) const {
  const fs::path p = path(relPath);
  fs::create_directories(p.parent_path());
  if (::symlink(std::string(target).c_str(), p.c_str()) != 0)
    throw std::runtime_error("symlink " + p.string() + ": " + std::strerror(errno));
}

// ---------------------------------------------------------------- TestServer

void TestServer::start(http::Settings settings, http::Handler handler) {
  // As the program does in main: sendfile raises SIGPIPE when a client leaves mid-body.
  ::signal(SIGPIPE, SIG_IGN);
  // A second start ends the earlier server first, since assigning to a std::thread that is still
  // joinable terminates the program.
  stop();
  settings.port = 0;
  server_ = std::make_unique<http::Server>(settings, std::move(handler));
  if (auto listening = server_->listen(); !listening) {
    ADD_FAILURE() << "listen failed: " << base::describe(listening.error());
    server_.reset();
    return;
  }
  port_ = server_->localPort();
  thread_ = std::thread([this] {
    auto served = server_->serve();
    // Written by the serving thread and read in stop() only after the join, which orders the two
    // without a lock.
    serveResult_ = served ? "" : base::describe(served.error());
  });
}

std::string TestServer::stop() {
  // The order matters: serve() runs on the server object, so the object must last until the thread
  // is joined. Absent parts are passed over, so the destructor may follow an explicit stop, and a
  // repeated stop returns the same text again.
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
  return serveResult_;
}

TestServer::~TestServer() { stop(); }

// ---------------------------------------------------------------- RawResponse

std::string RawResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalsNoCase(k, name)) return v;
  return {};
}

bool RawResponse::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalsNoCase(k, name)) return true;
  return false;
}

int RawResponse::headerCount(std::string_view name) const {
  int n = 0;
  for (const auto& [k, v] : headers)
    if (equalsNoCase(k, name)) ++n;
  return n;
}

// ---------------------------------------------------------------- RawConnection

RawConnection::RawConnection(unsigned short port, std::chrono::milliseconds timeout) : timeout_(timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
    ::close(fd_);
    // Marks the connection as absent. The other methods test for it, so none of them uses or
    // closes a number that may since belong to another descriptor.
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  if (fd_ < 0) return false;
  // One deadline covers the whole send, so a peer taking a few bytes at a time cannot stretch the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  while (!bytes.empty()) {
    pollfd p{fd_, POLLOUT, 0};
    // Rounded down, so less than a millisecond left counts as a time-out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "send timed out with " << bytes.size() << " bytes unsent";
      return false;
    }
    const int pr = ::poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    // A poll that timed out goes back to the deadline check above, which reports it.
    if (pr <= 0) continue;
    // MSG_NOSIGNAL makes a closed peer an error in place of SIGPIPE. MSG_DONTWAIT keeps a large
    // payload from blocking past the deadline: what fits is sent, and n says how much.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits for one batch of at most 65536 bytes, so callers loop until they have enough. On end of
// stream or an error closed_ is set, and later calls return false without waiting. On a time-out
// closed_ stays false, which is how callers tell the two apart; quiet only suppresses the test
// failure.
bool RawConnection::fill(std::chrono::steady_clock::time_point deadline, bool quiet) {
  if (fd_ < 0 || closed_) return false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (!quiet) ADD_FAILURE() << "no reply within " << timeout_.count() << " ms; have: " << buffer_;
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    const int pr = ::poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

RawResponse RawConnection::readResponse(bool headRequest) {
  RawResponse r;
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  std::size_t headEnd;
  // An earlier call may have left a whole head in the buffer, so it is searched before anything is
  // received.
  while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline, false)) {
      // A time-out was already reported by fill, so only a close is reported here.
      if (closed_ && !buffer_.empty()) ADD_FAILURE() << "connection closed inside a reply head: " << buffer_;
      else if (closed_) ADD_FAILURE() << "connection closed without a reply";
      r.raw = std::move(buffer_);
      // A moved-from string has an unspecified value; the clear makes it empty for the next call.
      buffer_.clear();
      return r;
    }
  }
  // This view points into buffer_, which a later fill may reallocate. All that is needed from it
  // is copied out before the body is read.
  const std::string_view head(buffer_.data(), headEnd);
  const auto lineEnd = head.find("\r\n");
  r.statusLine = std::string(head.substr(0, lineEnd));
  r.status = parseStatus(r.statusLine);
  if (lineEnd != std::string_view::npos) {
    std::string_view rest = head.substr(lineEnd + 2);
    while (!rest.empty()) {
      const auto e = rest.find("\r\n");
      const std::string_view line = rest.substr(0, e);
      // The last line has no CR LF, as head stops before the blank line; e is then npos and the
      // emptied rest ends the loop.
      rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) {
        ADD_FAILURE() << "header line without a colon: " << line;
        continue;
      }
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
  }
  // Counts this reply's bytes from the front of the buffer, the blank line included. With headEnd
  // 40 and Content-Length 5 it is 44, the body loop waits for 49 bytes, and of 60 buffered the
  // last 11 stay for the next reply.
  std::size_t consumed = headEnd + 4;
  // Decided before Content-Length is looked at: a reply to HEAD may state the length of a body
  // that is not sent, and waiting for it would time out.
  const bool noBody = headRequest || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
  if (!noBody) {
    if (r.hasHeader("Content-Length")) {
      const std::size_t length = std::stoull(r.header("Content-Length"));
      while (buffer_.size() < consumed + length) {
        if (!fill(deadline, false)) {
          ADD_FAILURE() << "reply body cut short: want " << length << " bytes, have "
                        << buffer_.size() - consumed;
          break;
        }
      }
      // After a body cut short, only the bytes that came are taken.
      const std::size_t have = std::min(length, buffer_.size() - consumed);
      r.body = buffer_.substr(consumed, have);
      consumed += have;
    } else {
      // Without a length the close marks the end; running into the deadline instead fails the test
      // through fill.
      while (fill(deadline, false)) {
      }
      r.body = buffer_.substr(consumed);
      consumed = buffer_.size();
    }
  }
  r.raw = buffer_.substr(0, consumed);
  buffer_.erase(0, consumed);
  return r;
}

bool RawConnection::waitClosed(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // fill returns false for a close too; closed_ is then set, and the loop ends with true.
    if (!fill(deadline, true) && !closed_) return false;
  }
  return true;
}

std::string RawConnection::readUntil(std::string_view marker) {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  std::size_t at;
  // The whole buffer is searched again after each batch, so a marker split between two batches is
  // found.
  while ((at = buffer_.find(marker)) == std::string::npos) {
    if (!fill(deadline, false)) {
      ADD_FAILURE() << "did not receive " << marker;
      return {};
    }
  }
  std::string out = buffer_.substr(0, at + marker.size());
  buffer_.erase(0, at + marker.size());
  return out;
}

std::string RawConnection::readUntilClose() {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  while (fill(deadline, false)) {
  }
  std::string out = std::move(buffer_);
  buffer_.clear();
  return out;
}

void RawConnection::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// The listener sees a real connection that closes without sending a byte, which matters to a test
// that counts connections.
bool canConnect(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool waitForListener(unsigned short port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!canConnect(port)) {
    // Checked after a failed try, so even a zero time-out gets one attempt.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

unsigned short freePort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // With IPV6_V6ONLY off, the bind to [::] covers IPv4 as well, so the port picked is free for
    // both.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    socklen_t len = sizeof addr;
    unsigned short port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port = ntohs(addr.sin6_port);
    ::close(fd);
    if (port != 0 && !canConnect(port)) return port;
  }
  return 0;
}

RawResponse rawExchange(unsigned short port, std::string_view bytes, bool headRequest) {
  RawConnection c(port);
  if (!c.connected()) return {};
  // The reply is read even after a failed send, because a server may answer early and close.
  if (!c.send(bytes)) ADD_FAILURE() << "the server refused the request bytes";
  return c.readResponse(headRequest);
}

// ---------------------------------------------------------------- StderrCapture

DescriptorsTaken::DescriptorsTaken() {
  if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) highest = fd;
  rlimit tight = saved_;
  // The limit is one above the highest number allowed: with 10 the highest open, it is 26, and 11
  // to 25 can still be opened. The dup loop below fills these and any gaps lower down.
  tight.rlim_cur = static_cast<rlim_t>(highest + 16);
  if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) return;
  taken_ = true;
  for (int fd; (fd = ::dup(0)) >= 0;) filler_.push_back(fd);
}

void DescriptorsTaken::giveBack() {
  // Makes a second call harmless, as when the destructor follows an explicit one.
  if (!taken_) return;
  ::setrlimit(RLIMIT_NOFILE, &saved_);
  for (const int fd : filler_) ::close(fd);
  filler_.clear();
  taken_ = false;
}

bool connectToLoopback(int socket, unsigned short port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(socket, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
}

StderrCapture::StderrCapture() {
  char name[] = "/tmp/mossgate-stderr-XXXXXX";
  file_ = ::mkstemp(name);
  if (file_ < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(name);
  // The copy must be made first, since dup2 closes the old descriptor 2. Redirecting the
  // descriptor itself also catches output that bypasses std::cerr.
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(file_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  ::close(file_);
}

std::string StderrCapture::text() const {
  std::string out;
  char chunk[4096];
  off_t offset = 0;
  for (;;) {
    // Descriptor 2 is a duplicate of file_ and shares its offset. pread leaves that alone, where a
    // plain read would move the place of the next write.
    const ssize_t n = ::pread(file_, chunk, sizeof chunk, offset);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

std::vector<std::string> programEnvironment() {
  std::vector<std::string> out;
  // The "=" is part of the prefix, so only that exact variable is dropped; a second entry of the
  // same name could hide the one added below.
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("HTTP_HOSTS=")) out.emplace_back(*e);
  out.emplace_back(kTestHostsSetting);
  return out;
}

std::string MultipartForm::contentType() const { return "multipart/form-data; boundary=" + boundary_; }

std::string MultipartForm::partHead(std::string_view disposition, std::string_view extraHeaders) const {
  std::string out;
  out.append("--").append(boundary_).append("\r\nContent-Disposition: ").append(disposition).append("\r\n");
  out.append(extraHeaders).append("\r\n");
  return out;
}

std::string MultipartForm::part(std::string_view disposition, std::string_view content,
                                std::string_view extraHeaders) const {
  // With boundary "b", disposition "d" and content "x" this gives "--b", "Content-Disposition: d",
  // a blank line and "x", each ended by CR LF; closing() then adds "--b--".
  std::string out = partHead(disposition, extraHeaders);
  out.append(content).append("\r\n");
  return out;
}

std::string MultipartForm::closing() const { return "--" + boundary_ + "--\r\n"; }

std::string MultipartForm::filePartHead(std::string_view fileName) const {
  return partHead(fileDisposition(fileName), "Content-Type: application/octet-stream\r\n");
}

std::string MultipartForm::ending() const { return "\r\n" + closing(); }

std::string fileDisposition(std::string_view fileName) {
  // The name goes in unescaped, so a double quote inside it ends the parameter early.
  return "form-data; name=\"file\"; filename=\"" + std::string(fileName) + "\"";
}

std::string postHead(std::string_view target, std::string_view contentType, std::size_t bodyLength,
                     ConnectionHeader connection) {
  std::string head = "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n";
  if (connection == ConnectionHeader::Close) head += "Connection: close\r\n";
  if (!contentType.empty()) head.append("Content-Type: ").append(contentType).append("\r\n");
  // Only declares the length; the caller sends the body, and a shorter one leaves the server
  // waiting for the rest.
  head += "Content-Length: " + std::to_string(bodyLength) + "\r\n\r\n";
  return head;
}

std::vector<std::string> directoryNames(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = ::opendir(path.c_str());
  // A directory that cannot be opened gives the same empty list as an empty one.
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

http::Settings fastSettings() {
  http::Settings s;
  s.port = 0;
  // These time-outs are shorter than RawConnection's default of 5 s, so the server's can run out
  // before the client gives up.
  s.readTimeout = 3000ms;
  s.writeTimeout = 3000ms;
  s.idleTimeout = 2000ms;
  s.threads = 2;
  s.acceptRetryFirst = 5ms;
  s.acceptRetryMax = 40ms;
  return s;
}

}  // namespace mossgate::testing
