#include "http/connection.h"

#include <ctime>
#include <exception>
#include <limits>
#include <optional>
#include <string>

#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "http/connection_writer.h"
#include "http/exchange.h"
#include "base/http_date.h"
#include "base/log.h"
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

bool equalsNoCase(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

// A complete error reply of the connection itself; the connection closes
// after it.
std::string errorReply(int status, std::string_view reason) {
  const std::string body = std::to_string(status) + " " + std::string(reason);
  std::string out = "HTTP/1.1 " + body + "\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Date: " + base::formatHttpDate(std::time(nullptr)) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

// How the connection loop goes on after a request.
enum class Next { keep, close, closeQuietly };

asio::awaitable<void> sendRaw(beast::tcp_stream& stream, std::string_view bytes, Clock::time_point deadline) {
  stream.expires_at(deadline);
  co_await asio::async_write(stream, asio::buffer(bytes), kNoThrow);
}

// Shuts the sending side and reads (and drops) what the client still sends
// for a moment, so that closing does not reset the last reply away before the
// client has read it.
asio::awaitable<void> closeGently(beast::tcp_stream& stream) {
  error_code ec;
  stream.socket().shutdown(asio::socket_base::shutdown_send, ec);
  if (!ec) {
    char scratch[4096];
    std::size_t dropped = 0;
    stream.expires_after(kLingerTime);
    while (dropped < kLingerBytes) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), kNoThrow);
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
    std::string_view te = fields[bhttp::field::transfer_encoding];
    while (!te.empty() && (te.front() == ' ' || te.front() == '\t')) te.remove_prefix(1);
    while (!te.empty() && (te.back() == ' ' || te.back() == '\t')) te.remove_suffix(1);
    if (!equalsNoCase(te, "chunked")) return 501;
  }
  return 0;
}

// The longest header line the field store can hold (its offsets are 16 bits).
constexpr std::size_t kMaxFieldLine = 65000;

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

// Serves one request whose header block is buffered whole. Its own coroutine,
// so that the parser, the request and the writer take memory only while a
// request is served, not while a connection waits.
asio::awaitable<Next> serveRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer, const ConnectionContext& context,
                                   const asio::ip::tcp::endpoint& peer, Clock::time_point started) {
  const Settings& settings = context.settings;
  RequestParser parser;
  parser.header_limit(std::numeric_limits<std::uint32_t>::max());  // enforced by scanHeaderBlock
  parser.body_limit(boost::none);
  Exchange x{stream, buffer, parser, {}, {}};
  x.readDeadline = started + settings.readTimeout;

  // The whole header block is buffered: this parses without reading.
  stream.expires_at(x.readDeadline);
  auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kNoThrow);
  if (ec) {
    if (isQuietReadError(ec)) co_return Next::closeQuietly;
    co_await sendRaw(stream, errorReply(400, "Bad Request"), Clock::now() + settings.writeTimeout);
    co_return Next::close;
  }
  x.writeDeadline = Clock::now() + settings.writeTimeout;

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
    co_await sendRaw(stream, errorReply(refusal, refusal == 400 ? "Bad Request" : "Not Implemented"), x.writeDeadline);
    co_return Next::close;
  }

  x.version = message.version();
  x.head = method == "HEAD";
  x.keepAlive = parser.keep_alive();
  x.expectContinue = x.version == 11 && equalsNoCase(message[bhttp::field::expect], "100-continue") &&
                     (parser.chunked() || parser.content_length().value_or(0) > 0);

  StreamBody body(x);
  ConnectionWriter writer(x, body);
  Request request(message, body);
  request.method = std::string(method);
  request.target = std::string(target);
  request.version = x.version;
  if (!parser.chunked() && parser.content_length())
    request.contentLength = static_cast<std::int64_t>(*parser.content_length());
  if (parsedTarget) {
    request.path = std::move(parsedTarget->path);
    request.rawQuery = std::move(parsedTarget->rawQuery);
  }

  if (target == "*") {
    if (method == "OPTIONS") {
      writer.header().set("Content-Length", "0");
      writer.writeHeader(200);
    } else {
      if (x.version == 11) writer.header().set("Connection", "close");
      writer.writeHeader(400);
      x.closeAfter = true;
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
      co_return Next::closeQuietly;
    }
  }

  const error_code wec = co_await writer.finish();
  if (wec) co_return Next::closeQuietly;
  co_return x.keepAlive && !x.closeAfter ? Next::keep : Next::close;
}

}  // namespace

asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, std::shared_ptr<const ConnectionContext> context) {
  // Only what a waiting connection needs lives here: an idle connection costs
  // its stream, its buffer and this frame.
  error_code ignored;
  const auto peer = socket.remote_endpoint(ignored);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;  // starts empty and grows with what the client sends
  bool first = true;

  for (;;) {
    // Between requests the idle time-out applies until the next request's
    // first byte; from then on its read time-out.
    Clock::time_point started = Clock::now();
    if (!first && buffer.size() == 0) {
      buffer.shrink_to_fit();
      stream.expires_at(started + context->settings.idleTimeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(512), kNoThrow);
      if (ec) break;
      buffer.commit(n);
      started = Clock::now();
    }
    first = false;

    // Read here rather than in a coroutine of its own: a connection waiting
    // for the rest of a header then holds no second frame.
    const std::size_t limit = context->settings.maxHeaderBytes + 4096;
    std::size_t scanned = 0;
    HeaderScan scan;
    bool failed = false;
    while ((scan = scanHeaderBlock(buffer, limit, scanned)) == HeaderScan::needMore) {
      stream.expires_at(started + context->settings.readTimeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(headerReadSize(buffer, limit)), kNoThrow);
      if (ec) {
        failed = true;
        break;
      }
      buffer.commit(n);
    }
    if (failed) break;
    if (scan == HeaderScan::tooLarge) {
      co_await sendRaw(stream, kHeaderTooLarge, Clock::now() + context->settings.writeTimeout);
      co_await closeGently(stream);
      co_return;
    }
    const Next next = co_await serveRequest(stream, buffer, *context, peer, started);
    if (next == Next::keep) continue;
    if (next == Next::close) co_await closeGently(stream);
    break;
  }
  stream.close();
}

}  // namespace mossgate::http
