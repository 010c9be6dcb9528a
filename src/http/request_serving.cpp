#include "http/request_serving.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "base/ascii.h"
#include "base/log.h"
#include "base/request_paths.h"
#include "base/target.h"
#include "http/connection_send.h"
#include "http/connection_writer.h"
#include "http/exchange.h"
#include "http/plain_head.h"
#include "http/stream_body.h"

namespace mossgate::http {
namespace {

namespace bhttp = beast::http;

// The peer as a log line names it: an IPv4-mapped address as IPv4, an IPv6
// one in brackets, then the port.
std::string endpointText(const asio::ip::tcp::endpoint& e) {
  auto address = e.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  const std::string host = address.to_string();
  return (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(e.port());
}

// What the framing checks and the reuse rule read of the fields, found in one
// walk of the list by the names each field was given as it was read.
struct FramingFields {
  unsigned hosts = 0, codings = 0, lengths = 0;
  std::string_view coding;  // the first Transfer-Encoding
  std::string_view expect;  // the first Expect
  // Every Connection, and after them every Proxy-Connection (the parser
  // honours that as it does Connection), joined with commas in the storage
  // framingFields is given; a view of the field when there is one
  // Connection alone.
  std::string_view connection;
};

// The value of every field of this name, joined with commas.
std::string joinedValues(std::span<const RequestField> fields, FieldName name) {
  std::string joined;
  for (const RequestField& f : fields) {
    if (f.name != name) continue;
    if (!joined.empty()) joined += ',';
    joined += f.value;
  }
  return joined;
}

FramingFields framingFields(std::span<const RequestField> fields, std::string& storage) {
  FramingFields found;
  bool expected = false;
  unsigned connections = 0, proxies = 0;
  for (const RequestField& f : fields) {
    const std::string_view value = f.value;
    switch (f.name) {
      case FieldName::Host: ++found.hosts; break;
      case FieldName::TransferEncoding:
        if (found.codings++ == 0) found.coding = value;
        break;
      case FieldName::ContentLength: ++found.lengths; break;
      case FieldName::Expect:
        if (!expected) found.expect = value;
        expected = true;
        break;
      case FieldName::Connection:
        if (connections++ == 0) found.connection = value;
        break;
      case FieldName::ProxyConnection: ++proxies; break;
      case FieldName::Other: break;
    }
  }
  if (connections > 1 || proxies > 0) {
    storage = joinedValues(fields, FieldName::Connection);
    if (proxies > 0) {
      storage += ',';
      storage += joinedValues(fields, FieldName::ProxyConnection);
    }
    found.connection = storage;
  }
  return found;
}

// The framing checks the parser leaves to us. 0 when the request is fine.
int framingError(unsigned version, const FramingFields& fields) {
  if (version != 10 && version != 11) return 400;
  if (fields.hosts > 1 || (version == 11 && fields.hosts == 0)) return 400;
  if (fields.codings > 0 && fields.lengths > 0) return 400;
  if (fields.codings > 1) return 501;
  if (fields.codings == 1 && !base::equalsIgnoreCase(base::trimBlanks(fields.coding, base::kOws), "chunked")) return 501;
  return 0;
}

bool isQuietReadError(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == beast::error::timeout ||
         ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::bad_descriptor || ec == asio::error::broken_pipe;
}

// The request's fields as the parser kept them: walked in the order they
// came, comparing lengths first. A request carries a few.
class ParserFields final : public RequestFields {
 public:
  explicit ParserFields(std::span<const RequestField> fields) : fields_(fields) {}

  std::optional<std::string_view> find(std::string_view name) const override {
    for (const RequestField& f : fields_) {
      if (base::equalsIgnoreCase(f.nameText, name)) return f.value;
    }
    return std::nullopt;
  }

  // The same walk for several names at once.
  std::uint32_t valued(std::span<const std::string_view> names) const override {
    std::uint32_t seen = 0, valued = 0;  // names whose first value has been looked at, and was not empty
    // The lengths the names have (below 64): a field of another length is
    // passed without a comparison.
    std::uint64_t lengths = 0;
    for (const std::string_view name : names) lengths |= name.size() < 64 ? std::uint64_t{1} << name.size() : 0;
    for (const RequestField& f : fields_) {
      if (f.nameText.size() < 64 && (lengths >> f.nameText.size() & 1u) == 0) continue;
      for (std::size_t i = 0; i < names.size() && i < 32; ++i) {
        if ((seen >> i & 1u) != 0 || !base::equalsIgnoreCase(f.nameText, names[i])) continue;
        seen |= 1u << i;
        if (!f.value.empty()) valued |= 1u << i;
      }
    }
    return valued;
  }

  std::string join(std::string_view name) const override {
    std::string joined;
    for (const RequestField& f : fields_) {
      if (!base::equalsIgnoreCase(f.nameText, name)) continue;
      if (!joined.empty()) joined += ',';
      joined += f.value;
    }
    return joined;
  }

 private:
  std::span<const RequestField> fields_;
};

// The parts of one request that live while it is served. They are made in a
// block the loop lends and takes back for the next request, not in the
// serving coroutine's frame: Asio recycles frames only up to 1,020 bytes, and
// a frame holding them all would be taken from the allocator on every
// request.
struct RequestParts {
  std::optional<std::pmr::monotonic_buffer_resource> arena;
  std::optional<std::pmr::vector<RequestField>> fieldList;
  std::optional<RequestParser> parser;
  std::optional<Exchange> exchange;
  std::optional<StreamBody> body;
  std::optional<ConnectionWriter> writer;
  std::optional<ParserFields> fields;
  std::optional<Request> request;
  // The bytes of the request's header block; the pool bytes its head holds
  // while it is served, and where.
  std::size_t headBytes = 0;
  ConnectionRegistry* heldIn = nullptr;
  std::size_t held = 0;

  // Ends them in the reverse order of their making.
  void clear() {
    request.reset();
    fields.reset();
    writer.reset();
    body.reset();
    exchange.reset();
    parser.reset();
    fieldList.reset();
    arena.reset();
    if (heldIn) heldIn->releaseServed(held);
    heldIn = nullptr;
    held = headBytes = 0;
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
  RequestParts& operator*() { return *parts_; }

  static void freeSpares() noexcept { std::vector<std::unique_ptr<RequestParts>>().swap(spare()); }

 private:
  static constexpr std::size_t kSpare = 64;
  static std::vector<std::unique_ptr<RequestParts>>& spare() {
    thread_local std::vector<std::unique_ptr<RequestParts>> parts;
    return parts;
  }
  std::unique_ptr<RequestParts> parts_;
};

// What a whole head may keep while its request is served without counting
// in the pool: every everyday head, and more.
constexpr std::size_t kUncountedServedHead = 64 * 1024;

// The request line of a head.
struct HeadLine {
  std::string_view method, target;
  unsigned version = 11;
};

HeadLine lineOf(const RequestParser& parser) {
  const auto& message = parser.get();
  return {{message.method_string().data(), message.method_string().size()},
          {message.target().data(), message.target().size()},
          message.version()};
}

// Reads the head at the start of the buffer in place: by our own walk when
// it has its everyday form (then the request has no body), else by Beast's
// parser, made in parts and left in x for the body. need_more when the
// parser must read on. Not a part of serveRequest: its locals would grow
// that coroutine's frame past the size Asio recycles.
error_code readHeadInPlace(RequestParts& parts, Exchange& x, std::size_t maxHeaderBytes, HeadLine& line) {
  const std::string_view data(static_cast<const char*>(x.buffer.data().data()), x.buffer.size());
  if (const auto plain = readPlainHead(data, *parts.arena, *parts.fieldList)) {
    x.buffer.consume(plain->size);
    parts.headBytes = plain->size;
    // Its texts are copied and it has no body to read: a buffer grown for
    // a large head is not kept while the request is served.
    if (x.buffer.capacity() > kUncountedServedHead) x.buffer.shrink_to_fit();
    line = {plain->method, plain->target, plain->version};
    return {};
  }
  RequestParser& parser = parts.parser.emplace(maxHeaderBytes, *parts.arena, *parts.fieldList);
  parser.header_limit(std::numeric_limits<std::uint32_t>::max());  // enforced by scanHeaderBlock
  parser.body_limit(boost::none);
  x.parser = &parser;
  error_code ec;
  parts.headBytes = parser.put(x.buffer.data(), ec);
  x.buffer.consume(parts.headBytes);
  if (!ec && !parser.is_header_done()) ec = bhttp::error::need_more;
  if (!ec) line = lineOf(parser);
  return ec;
}

// Counts in the pool what the request keeps of its head while it is served,
// when that is much: the copy of its texts and its fields, which for a head
// of many short fields are many times its size (the list grows by doubling
// in an arena that gives nothing back). False when the pool cannot take it.
bool holdHead(RequestParts& parts, ConnectionRegistry& registry) {
  const std::size_t kept = parts.headBytes + 2 * sizeof(RequestField) * parts.fieldList->capacity();
  if (kept <= kUncountedServedHead) return true;
  if (!registry.holdServed(kept)) return false;
  parts.heldIn = &registry;
  parts.held = kept;
  return true;
}

// The reply to a head that cannot be served: too large for the pool, or
// malformed.
std::string headRefusal(const error_code& ec) {
  return ec == asio::error::no_buffer_space ? std::string(kHeaderTooLarge) : refusalReply(400);
}

}  // namespace

void freeSpareRequestParts() noexcept { RequestPartsLease::freeSpares(); }

// Parse, refuse, hand to the handler (or answer a "*" target), finish the
// reply.
asio::awaitable<AfterReply> serveRequest(TimedSocket& stream, beast::flat_buffer& buffer,
                                         const ConnectionContext& context, const asio::ip::tcp::endpoint& peer,
                                         Clock::time_point started) {
  const Settings& settings = context.settings;
  // Everything the request takes memory for while it is served (the
  // parser's fields, the handlers' paths) comes from this arena, given back
  // whole when the request ends.
  ReplyBuffers::Lease replyBuffers;
  RequestPartsLease parts;
  auto& arena = parts->arena.emplace((*replyBuffers).arena, ReplyBuffers::kArenaBytes);
  parts->fieldList.emplace(&arena);
  Exchange& x = parts->exchange.emplace(
      Exchange{stream, buffer, nullptr, started + settings.readTimeout, {}, settings.progressTimeout});

  // 1. Read the head. The whole header block is buffered, so it is read in
  // place: no read, no trip through the loop. Only a block the parser does
  // not take as whole is read on for, as any head would be.
  HeadLine line;
  error_code ec = readHeadInPlace(*parts, x, settings.maxHeaderBytes, line);
  if (ec == bhttp::error::need_more) {
    stream.expires_at(x.readDeadline);
    auto [readError, n] = co_await bhttp::async_read_header(stream.socket(), buffer, *x.parser, kNoThrow);
    ec = stream.outcome(readError);
    if (!ec) line = lineOf(*x.parser);
  }
  // A head the pool cannot hold is refused as one too large.
  if (!ec && !holdHead(*parts, *context.registry)) ec = asio::error::no_buffer_space;
  x.writeDeadline = SendDeadline{Clock::now() + settings.writeTimeout, settings.progressTimeout};
  if (ec) {
    if (isQuietReadError(ec)) co_return AfterReply::Drop;
    co_await sendAll(stream, headRefusal(ec), {}, x.writeDeadline);
    co_return AfterReply::Close;
  }

  // 2. Refuse what the parser lets through but we do not serve.
  std::string connectionStorage;
  const FramingFields framing = framingFields(*parts->fieldList, connectionStorage);
  int refusal = framingError(line.version, framing);
  std::optional<base::Target> parsedTarget;
  if (refusal == 0 && line.target != "*") {
    parsedTarget = base::parseTarget(line.target, line.method == "CONNECT");
    if (!parsedTarget) refusal = 400;
  }
  if (refusal != 0) {
    co_await sendAll(stream, refusalReply(refusal), {}, x.writeDeadline);
    co_return AfterReply::Close;
  }

  // 3. The request as handlers see it.
  x.expectContinue = line.version == 11 && base::equalsIgnoreCase(framing.expect, "100-continue") && x.parser &&
                     (x.parser->chunked() || x.parser->content_length().value_or(0) > 0);
  StreamBody& body = parts->body.emplace(x);
  ConnectionWriter& writer = parts->writer.emplace(x, body, RequestLine{line.version, framing.connection},
                                                   line.method == "HEAD", *replyBuffers);
  const ParserFields& fields = parts->fields.emplace(*parts->fieldList);
  Request& request = parts->request.emplace(fields, body, arena);
  request.method = std::string(line.method);
  request.target = std::string(line.target);
  request.version = line.version;
  request.executor = stream.socket().get_executor();
  if (x.parser && !x.parser->chunked() && x.parser->content_length())
    request.contentLength = static_cast<std::int64_t>(*x.parser->content_length());
  if (parsedTarget) {
    request.path = std::move(parsedTarget->path);
    request.rawQuery = std::move(parsedTarget->rawQuery);
    if (line.method != "CONNECT") request.cleanPath = base::redirectPath(request.path);
  }

  // 4. The reply: the server's own for "*", else the handler's.
  if (line.target == "*") {
    if (line.method == "OPTIONS") {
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

}  // namespace mossgate::http
