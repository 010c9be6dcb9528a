#include "reliability/reliability_support.h"

#include "support/build_paths.h"
#include "support/test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace mossgate::testing {
namespace {

// In-process servers send files with sendfile, which raises SIGPIPE when the
// client has gone; the program ignores that signal in main, and so does
// every test process that links these helpers.
const bool kPipeSignalIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

std::string procPath(pid_t pid, std::string_view leaf) {
  return (pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid)) + "/" + std::string(leaf);
}

void listInto(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  for (const std::string& name : directoryNames(dir)) {
    const std::string child = rel.empty() ? name : rel + "/" + name;
    out.push_back(child);
    struct stat st {};
    if (::lstat((root + "/" + child).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) listInto(root, child, out);
  }
}

}  // namespace

int descriptorCount(pid_t pid) {
  DIR* d = ::opendir(procPath(pid, "fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return pid == 0 ? n - 1 : n;  // our own count leaves out the directory handle itself
}

long residentKiB(pid_t pid) {
  std::ifstream in(procPath(pid, "status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

bool raiseDescriptorLimit(std::uint64_t want) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= want) return true;
  lim.rlim_cur = want;
  if (lim.rlim_max < want) lim.rlim_max = want;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

UploadRequest makeUploadRequest(std::string_view path, std::string_view progressId, std::string_view fileName,
                                std::uint64_t contentLength) {
  const std::string boundary = "----mossgateReliabilityBoundary7MA4YWxk";
  UploadRequest r;
  r.preamble = "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"" +
               std::string(fileName) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  r.epilogue = "\r\n--" + boundary + "--\r\n";
  const std::uint64_t bodyLength = r.preamble.size() + contentLength + r.epilogue.size();
  std::string target(path);
  if (!progressId.empty()) target += "?progressId=" + std::string(progressId);
  r.head = "POST " + target + " HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=" + boundary +
           "\r\nContent-Length: " + std::to_string(bodyLength) + "\r\n\r\n";
  return r;
}

std::string uploadRequestBytes(std::string_view path, std::string_view progressId, std::string_view fileName,
                               std::string_view content) {
  const UploadRequest r = makeUploadRequest(path, progressId, fileName, content.size());
  return r.head + r.preamble + std::string(content) + r.epilogue;
}

std::optional<ProgressDocument> parseProgress(std::string_view json) {
  static const std::regex kDocument(
      R"re(^\{"filename":"((?:[^"\\]|\\.)*)","total":(-?\d+),"current":(-?\d+),"percent":(-?\d+),"complete":(true|false),"error":"((?:[^"\\]|\\.)*)"\}$)re");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(json.begin(), json.end(), m, kDocument)) return std::nullopt;
  const auto unescape = [](const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '\\' || i + 1 == s.size()) {
        out += s[i];
        continue;
      }
      const char c = s[++i];
      out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    }
    return out;
  };
  ProgressDocument d;
  d.filename = unescape(m[1].str());
  d.total = std::stoll(m[2].str());
  d.current = std::stoll(m[3].str());
  d.percent = std::stoll(m[4].str());
  d.complete = m[5].str() == "true";
  d.error = unescape(m[6].str());
  return d;
}

void PatternStream::fill(char* data, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    const std::uint64_t v = state_ * 0x2545F4914F6CDD1Dull;
    const std::size_t take = std::min<std::size_t>(8, n - i);
    std::memcpy(data + i, &v, take);
    i += take;
  }
}

void StreamDigest::add(std::string_view bytes) {
  const auto mix = [this](std::uint64_t word) {
    h_ ^= word;
    h_ *= 0x100000001b3ull;
    h_ ^= h_ >> 29;
  };
  length_ += bytes.size();
  while (!bytes.empty() && pendingSize_ != 0) {
    pending_[pendingSize_++] = static_cast<unsigned char>(bytes.front());
    bytes.remove_prefix(1);
    if (pendingSize_ == 8) {
      std::uint64_t w;
      std::memcpy(&w, pending_, 8);
      mix(w);
      pendingSize_ = 0;
    }
  }
  while (bytes.size() >= 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data(), 8);
    mix(w);
    bytes.remove_prefix(8);
  }
  for (char c : bytes) pending_[pendingSize_++] = static_cast<unsigned char>(c);
}

std::uint64_t StreamDigest::value() const {
  std::uint64_t h = h_;
  for (unsigned i = 0; i < pendingSize_; ++i) {
    h ^= pending_[i];
    h *= 0x100000001b3ull;
  }
  return h ^ (length_ * 0x9E3779B97F4A7C15ull);
}

std::optional<std::uint64_t> fileDigest(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  StreamDigest d;
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    d.add({buf.data(), static_cast<std::size_t>(n)});
  }
  ::close(fd);
  return d.value();
}

std::vector<std::string> treeListing(const std::string& root) {
  std::vector<std::string> out;
  listInto(root, "", out);
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

ChildServer::~ChildServer() { stop(); }

std::string ChildServer::start(Options options, std::chrono::milliseconds readyWithin) {
  stop();
  stdoutPath_ = options.logDir + "/stdout.txt";
  stderrPath_ = options.logDir + "/stderr.txt";
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = freePort();
    if (port_ == 0) return "no free port";
    const std::string portText = std::to_string(port_);
    std::vector<std::string> envStore = programEnvironment();
    std::vector<char*> envp;
    for (std::string& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int out = ::open(stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || err < 0) return "cannot create the log files in " + options.logDir;
    const pid_t pid = ::fork();
    if (pid < 0) return std::string("fork: ") + std::strerror(errno);
    if (pid == 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      const int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
      // Nothing of the test process but 0, 1 and 2 may reach the program.
      for (int fd = 3; fd < 4096; ++fd) ::close(fd);
      if (options.descriptorLimit) {
        rlimit old{};
        ::getrlimit(RLIMIT_NOFILE, &old);
        const rlim_t want = *options.descriptorLimit;
        const rlim_t hard = options.descriptorHardLimit.value_or(std::max<rlim_t>(want, old.rlim_max));
        rlimit lim{want, hard};
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(126);
      }
      if (options.cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(*options.cpu, &set);
        if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(125);
      }
      ::signal(SIGPIPE, SIG_DFL);
      const char* argv[] = {builtProgram(), "-p", portText.c_str(), "-d", options.baseDir.c_str(), nullptr};
      ::execve(builtProgram(), const_cast<char* const*>(argv), envp.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(err);
    pid_ = pid;
    exited_ = false;
    const bool ready = eventually([&] { return !running() || canConnect(port_); }, readyWithin);
    if (ready && running()) {
      // The probe's own connection is let go when the program reads its end.
      int count = descriptorCount(pid_);
      for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int now = descriptorCount(pid_);
        if (now == count) break;
        count = now;
      }
      return {};
    }
    const std::string why = standardError();
    stop();
    if (why.find("address already in use") == std::string::npos)
      return "the program did not start serving: " + why;
  }
  return "the program found no free port";
}

void ChildServer::stop() {
  if (pid_ <= 0) return;
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

bool ChildServer::running() const {
  if (pid_ <= 0 || exited_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  exited_ = true;
  return false;
}

std::string ChildServer::standardError() const { return readFileBytes(stderrPath_).value_or(""); }
std::string ChildServer::standardOutput() const { return readFileBytes(stdoutPath_).value_or(""); }

bool streamUpload(RawConnection& c, const UploadRequest& r, std::uint64_t contentLength, PatternStream& pattern,
                  StreamDigest* digest, std::optional<std::uint64_t> stopAfter) {
  std::uint64_t budget = stopAfter.value_or(UINT64_MAX);
  const auto sendCapped = [&](std::string_view bytes) {
    if (bytes.size() > budget) bytes = bytes.substr(0, budget);
    budget -= bytes.size();
    return c.send(bytes);
  };
  if (!sendCapped(r.head) || budget == 0) return budget == 0;
  if (!sendCapped(r.preamble) || budget == 0) return budget == 0;
  std::string chunk;
  for (std::uint64_t sent = 0; sent < contentLength;) {
    chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(256 * 1024, contentLength - sent)));
    pattern.fill(chunk.data(), chunk.size());
    if (digest) digest->add(chunk);
    sent += chunk.size();
    if (!sendCapped(chunk) || budget == 0) return budget == 0;
  }
  return sendCapped(r.epilogue);
}

std::optional<ProgressDocument> queryProgress(unsigned short port, std::string_view id, int* status) {
  const RawResponse r =
      rawExchange(port, "GET /upload-progress?id=" + std::string(id) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  if (status) *status = r.status;
  if (r.status != 200) return std::nullopt;
  return parseProgress(r.body);
}

std::string htmlEscaped(std::string_view text) {
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

ClientSocket::ClientSocket(unsigned short port, int receiveBuffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

ClientSocket::~ClientSocket() { close(); }

bool ClientSocket::sendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> ClientSocket::receiveSome(std::size_t max, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  pollfd p{fd_, POLLIN, 0};
  int pr;
  do pr = ::poll(&p, 1, static_cast<int>(timeout.count()));
  while (pr < 0 && errno == EINTR);
  if (pr == 0) return std::string{};
  std::string out(max, '\0');
  ssize_t n;
  do n = ::recv(fd_, out.data(), max, 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string ClientSocket::receiveExactly(std::size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const auto got = receiveSome(std::min<std::size_t>(n - out.size(), 1 << 20), left);
    if (!got) break;
    out += *got;
  }
  return out;
}

bool ClientSocket::closedWithin(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!receiveSome(1 << 16, left)) return true;
  }
}

void ClientSocket::close(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd_);
  fd_ = -1;
}

std::vector<std::string> matchingLines(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (std::regex_search(line, re)) out.push_back(line);
  return out;
}

}  // namespace mossgate::testing
