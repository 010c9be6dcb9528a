#include "http/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <limits>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/read.hpp>

#include "http/connection_send.h"
#include "http/connection_writer.h"
#include "http/exchange.h"
#include "base/ascii.h"
#include "base/log.h"
#include "base/request_paths.h"
#include "http/stream_body.h"
#include "base/target.h"

namespace mossgate::http {
namespace {

namespace bhttp = beast::http;

// Time given to a client to take the last reply before the socket is closed
// under bytes it is still sending.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 256 * 1024;

constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n"
    "\r\n"
    "431 Request Header Fields Too Large";

std::string endpointText(const asio::ip::tcp::endpoint& e) {
  auto address = e.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  const std::string host = address.to_string();
  return (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(e.port());
}

// Shuts the sending side and reads (and drops) what the client still sends
// for a moment, so that closing does not reset the last reply away before the
// client has read it.
asio::awaitable<void> closeGently(TimedSocket& stream) {
  error_code ec;
  stream.socket().shutdown(asio::socket_base::shutdown_send, ec);
  if (!ec) {
    char scratch[4096];
    std::size_t dropped = 0;
    stream.expires_after(kLingerTime);
    while (dropped < kLingerBytes) {
      auto [rec, n] = co_await stream.socket().async_read_some(asio::buffer(scratch), kNoThrow);
      if (rec) break;
      dropped += n;
    }
  }
  stream.close();
}

// The framing checks the parser leaves to us. 0 when the request is fine.
int framingError(const RequestParser& parser) {
  const auto& fields = parser.get();
  const unsigned version = parser.get().version();
  if (version != 10 && version != 11) return 400;
  const auto hosts = fields.count(bhttp::field::host);
  if (hosts > 1 || (version == 11 && hosts == 0)) return 400;
  const auto codings = fields.count(bhttp::field::transfer_encoding);
  if (codings > 0 && fields.count(bhttp::field::content_length) > 0) return 400;
  if (codings > 1) return 501;
  if (codings == 1) {
    const std::string_view te = base::trimBlanks(fields[bhttp::field::transfer_encoding], base::kOws);
    if (!base::equalsIgnoreCase(te, "chunked")) return 501;
  }
  return 0;
}

enum class HeaderScan { complete, tooLarge, needMore };

// Whether the buffer holds the whole header block (up to the empty line),
// which must end within limit bytes. Done here rather than by the parser so
// that the limit counts the request line and the fields together, and so that
// no field line too long for the field store ever reaches the parser.
// scanned carries how far earlier calls for the same request have looked.
HeaderScan scanHeaderBlock(const beast::flat_buffer& buffer, std::size_t limit, std::size_t& scanned) {
  const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  const std::string_view window = data.substr(0, std::min(data.size(), limit));
  const std::size_t from = scanned > 3 ? scanned - 3 : 0;
  std::size_t end = window.find("\r\n\r\n", from);
  if (end != std::string_view::npos) end += 4;
  else if (const auto bare = window.find("\n\n", from); bare != std::string_view::npos) end = bare + 2;
  if (end != std::string_view::npos) {
    std::size_t lineStart = data.find('\n') + 1;  // the request line may be long: it is no field
    while (lineStart < end) {
      const std::size_t lineEnd = data.find('\n', lineStart);
      if (lineEnd - lineStart > kMaxFieldLine) return HeaderScan::tooLarge;
      lineStart = lineEnd + 1;
    }
    return HeaderScan::complete;
  }
  if (data.size() >= limit) return HeaderScan::tooLarge;
  scanned = window.size();
  return HeaderScan::needMore;
}

// How much to read next for a header block: the room already there first (a
// header that comes in pieces then fits the first allocation), else at least
// 512 bytes more; never past the limit.
std::size_t headerReadSize(const beast::flat_buffer& buffer, std::size_t limit) {
  const std::size_t spare = buffer.capacity() - buffer.size();
  const std::size_t want = std::min<std::size_t>(spare >= 128 ? spare : std::max<std::size_t>(512, buffer.capacity()), 65536);
  return std::min(want, limit - buffer.size());
}

bool isQuietReadError(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == beast::error::timeout ||
         ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == asio::error::broken_pipe;
}

// The value of every field of this name, joined with commas; a view of the
// field when there is only one.
std::string_view joinedField(const RequestParser& parser, bhttp::field name, std::string& storage) {
  const auto& fields = parser.get();
  auto [first, last] = fields.equal_range(name);
  if (first == last) return {};
  if (std::next(first) == last) return {first->value().data(), first->value().size()};
  for (auto it = first; it != last; ++it) {
    if (!storage.empty()) storage += ',';
    storage.append(it->value().data(), it->value().size());
  }
  return storage;
}

// The request's fields as the parser holds them.
class ParserFields final : public RequestFields {
 public:
  explicit ParserFields(const RequestParser::value_type& message) : message_(message) {}

  std::optional<std::string_view> find(std::string_view name) const override {
    const auto it = message_.find(name);
    if (it == message_.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
  }

  std::string join(std::string_view name) const override {
    std::string joined;
    for (auto [it, last] = message_.equal_range(name); it != last; ++it) {
      if (!joined.empty()) joined += ',';
      joined.append(it->value().data(), it->value().size());
    }
    return joined;
  }

 private:
  const RequestParser::value_type& message_;
};

// The parts of one request that live while it is served. They are made in a
// block the loop lends and takes back for the next request, not in the
// serving coroutine's frame: Asio recycles frames only up to 1,020 bytes, and
// a frame holding them all would be taken from the allocator on every
// request.
struct RequestParts {
  std::optional<std::pmr::monotonic_buffer_resource> arena;
  std::optional<RequestParser> parser;
  std::optional<Exchange> exchange;
  std::optional<StreamBody> body;
  std::optional<ConnectionWriter> writer;
  std::optional<ParserFields> fields;
  std::optional<Request> request;

  // Ends them in the reverse order of their making.
  void clear() {
    request.reset();
    fields.reset();
    writer.reset();
    body.reset();
    exchange.reset();
    parser.reset();
    arena.reset();
  }
};

// A block of RequestParts lent by this thread's loop for one request; a few
// are kept, as many as the requests a loop usually has under way at once.
class RequestPartsLease {
 public:
  RequestPartsLease() {
    if (spare().empty()) {
      parts_ = std::make_unique<RequestParts>();
    } else {
      parts_ = std::move(spare().back());
      spare().pop_back();
    }
  }
  ~RequestPartsLease() {
    parts_->clear();
    if (spare().size() < kSpare) spare().push_back(std::move(parts_));
  }
  RequestPartsLease(const RequestPartsLease&) = delete;
  RequestPartsLease& operator=(const RequestPartsLease&) = delete;
  RequestParts* operator->() { return parts_.get(); }

 private:
  static constexpr std::size_t kSpare = 64;
  static std::vector<std::unique_ptr<RequestParts>>& spare() {
    thread_local std::vector<std::unique_ptr<RequestParts>> parts;
    return parts;
  }
  std::unique_ptr<RequestParts> parts_;
};

// Serves one request whose header block is buffered whole: parse, refuse,
// hand to the handler (or answer a "*" target), finish the reply. Its own
// coroutine, so that the parser, the request and the writer take memory only
// while a request is served, not while a connection waits.
asio::awaitable<AfterReply> serveRequest(TimedSocket& stream, beast::flat_buffer& buffer, const ConnectionContext& context,
                                   const asio::ip::tcp::endpoint& peer, Clock::time_point started) {
  const Settings& settings = context.settings;
  // Everything the request takes memory for while it is served (the
  // parser's fields, the handlers' paths) comes from this arena, given back
  // whole when the request ends.
  ReplyBuffers::Lease replyBuffers;
  RequestPartsLease parts;
  auto& arena = parts->arena.emplace((*replyBuffers).arena, ReplyBuffers::kArenaBytes);
  RequestParser& parser = parts->parser.emplace(settings.maxHeaderBytes, arena);
  parser.header_limit(std::numeric_limits<std::uint32_t>::max());  // enforced by scanHeaderBlock
  parser.body_limit(boost::none);
  Exchange& x = parts->exchange.emplace(
      Exchange{stream, buffer, parser, started + settings.readTimeout, {}, settings.progressTimeout});

  // 1. Parse the head. The whole header block is buffered, so it is parsed in
  // place: no read, no trip through the loop. Only a block the parser does
  // not take as whole is read on for, as any head would be.
  error_code ec;
  buffer.consume(parser.put(buffer.data(), ec));
  if (ec == bhttp::error::need_more || (!ec && !parser.is_header_done())) {
    stream.expires_at(x.readDeadline);
    auto [readError, n] = co_await bhttp::async_read_header(stream.socket(), buffer, parser, kNoThrow);
    ec = stream.outcome(readError);
  }
  x.writeDeadline = SendDeadline{Clock::now() + settings.writeTimeout, settings.progressTimeout};
  if (ec) {
    if (isQuietReadError(ec)) co_return AfterReply::Drop;
    co_await sendAll(stream, refusalReply(400), {}, x.writeDeadline);
    co_return AfterReply::Close;
  }

  // 2. Refuse what the parser lets through but we do not serve.
  const auto& message = parser.get();
  const std::string_view target(message.target().data(), message.target().size());
  const std::string_view method(message.method_string().data(), message.method_string().size());
  int refusal = framingError(parser);
  std::optional<base::Target> parsedTarget;
  if (refusal == 0 && target != "*") {
    parsedTarget = base::parseTarget(target, method == "CONNECT");
    if (!parsedTarget) refusal = 400;
  }
  if (refusal != 0) {
    co_await sendAll(stream, refusalReply(refusal), {}, x.writeDeadline);
    co_return AfterReply::Close;
  }

  // 3. The request as handlers see it.
  const unsigned version = message.version();
  x.expectContinue = version == 11 && base::equalsIgnoreCase(message[bhttp::field::expect], "100-continue") &&
                     (parser.chunked() || parser.content_length().value_or(0) > 0);
  std::string connectionStorage;
  std::string_view connection = joinedField(parser, bhttp::field::connection, connectionStorage);
  if (parser.get().count(bhttp::field::proxy_connection) > 0) {
    // The parser honours Proxy-Connection as it does Connection.
    std::string both(connection);
    std::string proxyStorage;
    both += ',';
    both += joinedField(parser, bhttp::field::proxy_connection, proxyStorage);
    connectionStorage = std::move(both);
    connection = connectionStorage;
  }
  StreamBody& body = parts->body.emplace(x);
  ConnectionWriter& writer =
      parts->writer.emplace(x, body, RequestLine{version, connection}, method == "HEAD", *replyBuffers);
  const ParserFields& fields = parts->fields.emplace(message);
  Request& request = parts->request.emplace(fields, body, arena);
  request.method = std::string(method);
  request.target = std::string(target);
  request.version = version;
  if (!parser.chunked() && parser.content_length())
    request.contentLength = static_cast<std::int64_t>(*parser.content_length());
  if (parsedTarget) {
    request.path = std::move(parsedTarget->path);
    request.rawQuery = std::move(parsedTarget->rawQuery);
    if (method != "CONNECT") request.cleanPath = base::redirectPath(request.path);
  }

  // 4. The reply: the server's own for "*", else the handler's.
  if (target == "*") {
    if (method == "OPTIONS") {
      writer.header().set("Content-Length", "0");
      writer.writeHeader(200);
    } else {
      writer.header().set("Connection", "close");
      writer.writeHeader(400);
    }
  } else {
    std::string failure;
    try {
      co_await context.handler(writer, request);
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) failure = "exception";
    } catch (...) {
      failure = "unknown exception";
    }
    if (!failure.empty()) {
      base::logLine("http: panic serving " + endpointText(peer) + ": " + failure);
      co_return AfterReply::Drop;
    }
  }

  // 5. Send what is still due; the writer knows whether the connection stays.
  // Mostly that leaves at once, with no wait.
  if (const std::optional<AfterReply> now = writer.finishNow()) co_return *now;
  co_return co_await writer.finish();
}

// A client may send an empty line before a request line (some send one after
// a POST body): such lines are dropped.
void dropEmptyLines(beast::flat_buffer& buffer, std::size_t& scanned) {
  for (;;) {
    const std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    std::size_t n = 0;
    if (data.starts_with("\r\n")) n = 2;
    else if (data.starts_with("\n")) n = 1;
    if (n == 0) return;
    buffer.consume(n);
    scanned = 0;
  }
}

// The capacity the buffer needs to read want more bytes, grown as the buffer
// would grow itself (doubling), never past limit.
std::size_t capacityFor(const beast::flat_buffer& buffer, std::size_t want, std::size_t limit) {
  if (buffer.size() + want <= buffer.capacity()) return buffer.capacity();
  return std::min(limit, std::max(2 * buffer.size(), buffer.size() + want));
}

// The connection's entry in the registry, taken out on every way out.
class Registration {
 public:
  Registration(ConnectionRegistry& registry, TimedSocket& stream)
      : registry_(registry), entry_(std::make_shared<ConnectionEntry>()) {
    entry_->executor = stream.socket().get_executor();
    entry_->stream = &stream;
  }
  ~Registration() {
    entry_->cancellable = false;
    entry_->stream = nullptr;
    registry_.leave(*entry_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ConnectionRegistry& registry() { return registry_; }
  ConnectionEntry& entry() { return *entry_; }

 private:
  ConnectionRegistry& registry_;
  std::shared_ptr<ConnectionEntry> entry_;
};

// Waits for a request's first bytes, within the idle time-out. False when
// the connection ends instead (closed, timed out, or closed to make room).
// A waiting connection holds no buffer: the socket is read into the loop's
// scratch space, and only what came is kept. The read is made when the
// socket is known to hold bytes, or may: a read that finds nothing leaves
// the socket known to be empty, so the wait that follows cannot miss bytes
// that came before it. Right after a reply the loop first serves its other
// connections, which gives the client time to send its next request: the
// read then finds it at once instead of failing and waiting.
asio::awaitable<bool> awaitRequest(TimedSocket& stream, beast::flat_buffer& buffer, Registration& reg,
                                   std::chrono::milliseconds idleTimeout, bool afterReply) {
  if (reg.registry().startWaiting(reg.entry()) != Eviction::None) co_return false;
  buffer.clear();
  buffer.shrink_to_fit();
  reg.entry().cancellable = true;
  if (afterReply) co_await asio::post(stream.socket().get_executor(), asio::deferred);
  stream.expires_after(idleTimeout);
  thread_local std::array<char, 16384> scratch;
  ssize_t n = 0;
  while (!reg.entry().cancelled) {
    n = ::recv(stream.native_handle(), scratch.data(), std::min(scratch.size(), buffer.max_size()), 0);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    auto [ec] = co_await stream.socket().async_wait(asio::socket_base::wait_read, kNoThrow);
    if (ec) {
      n = -1;
      break;
    }
  }
  reg.entry().cancellable = false;
  if (reg.registry().stopWaiting(reg.entry()) != Eviction::None || n <= 0) co_return false;
  const auto bytes = static_cast<std::size_t>(n);
  buffer.reserve(std::max<std::size_t>(bytes, 512));
  buffer.commit(asio::buffer_copy(buffer.prepare(bytes), asio::buffer(scratch.data(), bytes)));
  co_return true;
}

enum class HeadOutcome { Complete, TooLarge, Failed };

// Reads until the buffer holds a whole header block, or the head is too
// large (or gave its bytes to another head), or the connection fails.
asio::awaitable<HeadOutcome> readHead(TimedSocket& stream, beast::flat_buffer& buffer, Registration& reg,
                                      std::size_t limit, Clock::time_point deadline) {
  std::size_t scanned = 0;
  HeaderScan scan;
  while (dropEmptyLines(buffer, scanned), (scan = scanHeaderBlock(buffer, limit, scanned)) == HeaderScan::needMore) {
    const std::size_t want = headerReadSize(buffer, limit);
    const std::size_t capacity = capacityFor(buffer, want, limit);
    if (reg.registry().growHead(reg.entry(), capacity) != Eviction::None) co_return HeadOutcome::TooLarge;
    buffer.reserve(capacity);
    stream.expires_at(deadline);
    reg.entry().cancellable = true;
    auto [ec, n] = co_await stream.socket().async_read_some(buffer.prepare(want), kNoThrow);
    reg.entry().cancellable = false;
    if (ec) {
      if (reg.registry().endHead(reg.entry()) != Eviction::None) co_return HeadOutcome::TooLarge;
      co_return HeadOutcome::Failed;
    }
    buffer.commit(n);
  }
  // A head dropped while its last bytes came still goes: its connection must
  // not serve a request once the registry has let it go.
  if (reg.registry().endHead(reg.entry()) != Eviction::None) co_return HeadOutcome::TooLarge;
  co_return scan == HeaderScan::complete ? HeadOutcome::Complete : HeadOutcome::TooLarge;
}

}  // namespace

asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, std::shared_ptr<const ConnectionContext> context) {
  // Only what a waiting connection needs lives here: an idle connection costs
  // its stream, its buffer, its registry entry and this frame.
  const Settings& settings = context->settings;
  error_code ignored;
  const auto peer = socket.remote_endpoint(ignored);
  socket.native_non_blocking(true, ignored);  // every send is a non-blocking system call (connection_send.h)
  TimedSocket stream(std::move(socket));
  Registration reg(*context->registry, stream);
  // Starts empty and grows with what the client sends, never past the header
  // limit: a request's head, a chunk line and a trailer section all fit in it
  // or are refused.
  const std::size_t limit = settings.maxHeaderBytes + 4096;
  beast::flat_buffer buffer(limit);

  bool afterReply = false;
  for (;;) {
    // Until a request's first byte the idle time-out applies (on a new
    // connection as between requests); from then on its head must be whole
    // within the header time-out, and the request within its read time-out.
    std::size_t scanned = 0;
    dropEmptyLines(buffer, scanned);
    if (buffer.size() == 0) {
      if (!co_await awaitRequest(stream, buffer, reg, settings.idleTimeout, afterReply)) break;
      afterReply = false;
      continue;  // empty lines, or the request's first bytes
    }
    const Clock::time_point started = Clock::now();
    const Clock::time_point headDeadline = started + std::min(settings.headerTimeout, settings.readTimeout);
    const HeadOutcome head = co_await readHead(stream, buffer, reg, limit, headDeadline);
    if (head == HeadOutcome::Failed) break;
    if (head == HeadOutcome::TooLarge) {
      // What the head held goes before the reply, not after the linger.
      buffer.clear();
      buffer.shrink_to_fit();
      const SendDeadline deadline{Clock::now() + settings.writeTimeout, settings.progressTimeout};
      co_await sendAll(stream, kHeaderTooLarge, {}, deadline);
      co_await closeGently(stream);
      co_return;
    }
    const AfterReply next = co_await serveRequest(stream, buffer, *context, peer, started);
    if (next == AfterReply::Keep) {
      afterReply = true;
      continue;
    }
    if (next == AfterReply::Close) co_await closeGently(stream);
    break;
  }
  stream.close();
}

}  // namespace mossgate::http
