#include "browse/serve_content.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <memory_resource>
#include <random>
#include <span>
#include <variant>
#include <vector>

#include "browse/byte_range.h"
#include "base/http_date.h"
#include "browse/preconditions.h"
#include "http/reply.h"

namespace mossgate::browse {
namespace {

constexpr std::int64_t kZeroTimeSeconds = -62135596800;  // 0001-01-01 00:00:00 UTC

// 60 lower-case hexadecimal digits from the system's random source.
std::string randomBoundary() {
  std::random_device device;
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(60);
  while (out.size() < 60) {
    auto bits = device();
    for (int i = 0; i < 8 && out.size() < 60; ++i, bits >>= 4) out += kHex[bits & 0xf];
  }
  return out;
}

std::string partHeader(std::string_view boundary, const ByteRange& r, std::int64_t size,
                       std::string_view type) {
  std::string out;
  out.reserve(boundary.size() + type.size() + 80);
  out += "--";
  out += boundary;
  out += "\r\nContent-Range: ";
  out += contentRange(r, size);
  out += "\r\nContent-Type: ";
  out += type;
  out += "\r\n\r\n";
  return out;
}

std::string closingDelimiter(std::string_view boundary) { return "--" + std::string(boundary) + "--\r\n"; }

// The epoch itself and the zero time (0001-01-01 00:00:00 UTC) stand for an
// unknown time: date conditions are ignored.
bool isUnknownTime(const ModTime& t) {
  return t.nanoseconds == 0 && (t.seconds == 0 || t.seconds == kZeroTimeSeconds);
}

// The fields about the file, in the order a reply carries them; an empty
// value leaves its field out.
void setFileFields(http::Headers& h, std::string_view type, std::string_view length, std::string_view lastModified,
                   std::string_view etag) {
  if (!type.empty()) h.set("Content-Type", type);
  if (!length.empty()) h.set("Content-Length", length);
  h.set("Last-Modified", lastModified);
  if (!etag.empty()) h.set("ETag", etag);
}

// The fields of a whole-file reply (Content-Type to Accept-Ranges), worded
// once per version of a file and kept by this thread's loop, so that a file
// asked for again and again is not worded anew each time. Each request has
// stat'ed its file afresh, and an entry is used only when its key is what
// that stat says, field for field: the key is everything the words are made
// of (the type, the size, the times and the identity that make the entity
// tag), so the words are always those the request's own stat would give.
// Nothing is kept for a time.
struct WordedFields {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  struct timespec modified {}, changed {};
  std::string type;
  std::string lines;
  // Where in lines the Content-Length line lies, and the values of
  // Last-Modified and ETag: a one-range reply carries the same fields with
  // the range's length, and the conditions compare the same texts.
  std::size_t lengthLine = 0, lengthLineEnd = 0;
  std::size_t lastModifiedAt = 0, lastModifiedSize = 0, tagAt = 0, tagSize = 0;

  std::string_view lastModified() const { return std::string_view(lines).substr(lastModifiedAt, lastModifiedSize); }
  std::string_view tag() const { return std::string_view(lines).substr(tagAt, tagSize); }

  bool describes(std::string_view t, const struct stat& st) const {
    return size == st.st_size && inode == st.st_ino && device == st.st_dev &&
           modified.tv_sec == st.st_mtim.tv_sec && modified.tv_nsec == st.st_mtim.tv_nsec &&
           changed.tv_sec == st.st_ctim.tv_sec && changed.tv_nsec == st.st_ctim.tv_nsec && type == t;
  }
};

// A few entries, one place per inode: the files worth it are the few asked
// for again and again, and an entry holds about 200 bytes.
constexpr std::size_t kWordedEntries = 16;
thread_local std::array<WordedFields, kWordedEntries> wordedFields;

const WordedFields& wordedFieldsOf(std::string_view type, const struct stat& st) {
  WordedFields& entry = wordedFields[static_cast<std::size_t>(st.st_ino) % kWordedEntries];
  if (entry.describes(type, st)) return entry;
  char dateText[base::kHttpDateCapacity];
  const std::string_view lastModified(dateText, base::writeHttpDate(st.st_mtim.tv_sec, dateText));
  char lengthText[24];
  const auto end = std::to_chars(lengthText, lengthText + sizeof lengthText, st.st_size).ptr;
  const EntityTag tag(st);
  std::string& out = entry.lines;
  out.clear();
  http::appendHeadLine(out, "Content-Type", type);
  entry.lengthLine = out.size();
  http::appendHeadLine(out, "Content-Length", std::string_view(lengthText, static_cast<std::size_t>(end - lengthText)));
  entry.lengthLineEnd = out.size();
  entry.lastModifiedAt = out.size() + std::string_view("Last-Modified: ").size();
  entry.lastModifiedSize = lastModified.size();
  http::appendHeadLine(out, "Last-Modified", lastModified);
  entry.tagAt = out.size() + std::string_view("ETag: ").size();
  entry.tagSize = tag.view().size();
  http::appendHeadLine(out, "ETag", tag.view());
  http::appendHeadLine(out, "Accept-Ranges", "bytes");
  entry.device = st.st_dev;
  entry.inode = st.st_ino;
  entry.size = st.st_size;
  entry.modified = st.st_mtim;
  entry.changed = st.st_ctim;
  entry.type.assign(type);
  return entry;
}

// The fields of a one-range reply from those of the whole file: its
// Content-Length is the range's, and Content-Range follows the rest. In the
// order the general way sets them.
std::string_view rangeFieldsOf(const WordedFields& whole, std::string_view length, std::string_view contentRange) {
  thread_local std::string out;
  const std::string_view lines = whole.lines;
  out.assign(lines.substr(0, whole.lengthLine));
  out += "Content-Length: ";
  out += length;
  out += "\r\n";
  out += lines.substr(whole.lengthLineEnd);
  out += "Content-Range: ";
  out += contentRange;
  out += "\r\n";
  return out;
}

// Nothing more to send: the head alone is the reply (a 304, a 412).
asio::awaitable<void> headOnly() { co_return; }

asio::awaitable<void> sendRange(http::ResponseWriter& w, int fd, std::int64_t offset, std::int64_t length) {
  co_await w.sendFile(fd, offset, length);
}

// The multipart/byteranges body, its head fixed already.
asio::awaitable<void> sendParts(http::ResponseWriter& w, std::string boundary, std::pmr::vector<ByteRange> ranges,
                                std::string_view type, int fd, std::int64_t size) {
  for (const ByteRange& r : ranges) {
    // Stop at the first failure: the peer has gone and every later write fails too.
    if (co_await w.write(partHeader(boundary, r, size, type))) co_return;
    if (co_await w.sendFile(fd, r.start, r.length)) co_return;
    if (co_await w.write("\r\n")) co_return;
  }
  co_await w.write(closingDelimiter(boundary));
}

// Not a coroutine: it fixes the reply's head here and hands back the
// awaitable that sends the body, a small frame recycled by the loop.
// lastModified and etag are the texts of modified and of the file's tag;
// worded, when given, holds the file's fields worded ahead of time, which a
// reply of the whole file or of one range then takes.
asio::awaitable<void> serveWith(http::ResponseWriter& w, const http::Request& req, std::string_view type,
                                ModTime modified, std::string_view lastModified, std::string_view etag, int fd,
                                std::int64_t size, const WordedFields* worded) {
  http::Headers& h = w.header();
  const bool known = !isUnknownTime(modified);

  const std::int64_t now = base::currentUnixSeconds();
  // A request answered with worded fields carries no condition.
  const ConditionalHeaders conditions =
      worded ? ConditionalHeaders{}
             : ConditionalHeaders{req.header("If-Match"), req.header("If-Unmodified-Since"),
                                  req.header("If-None-Match"), req.header("If-Modified-Since")};
  switch (evaluatePreconditions(conditions, etag, known ? std::optional(modified.seconds) : std::nullopt, now)) {
    case Precondition::Failed:
      setFileFields(h, type, {}, lastModified, etag);
      w.writeHeader(412);
      return headOnly();
    case Precondition::NotModified:
      setFileFields(h, {}, {}, lastModified, etag);
      w.writeHeader(304);
      return headOnly();
    case Precondition::Proceed:
      break;
  }

  if (size < 0) {
    setFileFields(h, {}, {}, lastModified, {});
    return http::plainError(w, "seeker can't seek", 500);
  }

  std::string_view rangeHeader = req.header("Range");
  if (!ifRangeAllows(req.header("If-Range"), etag, modified.seconds, now)) rangeHeader = {};
  std::pmr::vector<ByteRange> ranges(&req.arena());
  if (const auto error = parseRange(rangeHeader, size, ranges)) {
    setFileFields(h, {}, {}, lastModified, etag);
    if (error->noOverlap) h.set("Content-Range", "bytes */" + std::to_string(size));
    return http::plainError(w, error->message, 416);  // the message is a constant
  }

  char lengthText[24];
  const auto decimal = [&lengthText](std::int64_t v) {
    const auto end = std::to_chars(lengthText, lengthText + sizeof lengthText, v).ptr;
    return std::string_view(lengthText, static_cast<std::size_t>(end - lengthText));
  };
  if (ranges.empty() && worded) {
    w.writeWordedHeader(200, worded->lines, size);
    return size > 0 ? sendRange(w, fd, 0, size) : headOnly();
  }
  if (ranges.empty()) {
    setFileFields(h, type, decimal(size), lastModified, etag);
    h.set("Accept-Ranges", "bytes");
    w.writeHeader(200);
    return size > 0 ? sendRange(w, fd, 0, size) : headOnly();
  }
  if (ranges.size() == 1) {
    const ByteRange r = ranges.front();
    char rangeText[kContentRangeCapacity];
    const std::string_view contentRange(rangeText, writeContentRange(r, size, rangeText));
    if (worded) {
      w.writeWordedHeader(206, rangeFieldsOf(*worded, decimal(r.length), contentRange), r.length);
      return sendRange(w, fd, r.start, r.length);
    }
    setFileFields(h, type, decimal(r.length), lastModified, etag);
    h.set("Accept-Ranges", "bytes");
    h.set("Content-Range", contentRange);
    w.writeHeader(206);
    return sendRange(w, fd, r.start, r.length);
  }

  std::string boundary = randomBoundary();
  std::int64_t total = 0;
  for (const ByteRange& r : ranges)
    total += static_cast<std::int64_t>(partHeader(boundary, r, size, type).size()) + r.length + 2;
  total += static_cast<std::int64_t>(closingDelimiter(boundary).size());

  setFileFields(h, "multipart/byteranges; boundary=" + boundary, std::to_string(total), lastModified, etag);
  h.set("Accept-Ranges", "bytes");
  w.writeHeader(206);
  return sendParts(w, std::move(boundary), std::move(ranges), type, fd, size);
}

}  // namespace

asio::awaitable<void> serveContent(http::ResponseWriter& w, const http::Request& req, std::string_view type,
                                   ModTime modified, EntityTag tag, int fd, std::int64_t size) {
  char dateText[base::kHttpDateCapacity];
  const std::string_view lastModified(dateText, base::writeHttpDate(modified.seconds, dateText));
  return serveWith(w, req, type, modified, lastModified, tag.view(), fd, size, nullptr);
}

asio::awaitable<void> serveRegularFile(http::ResponseWriter& w, const http::Request& req, std::string_view type,
                                       const struct stat& st, int fd) {
  const auto size = static_cast<std::int64_t>(st.st_size);
  const ModTime modified{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  if (type.empty() || size < 0) return serveContent(w, req, type, modified, EntityTag(st), fd, size);
  // Without conditions and a range the reply is the whole file with its
  // fields (as serveContent words them), whatever its times and tag. With a
  // range alone, a reply of one range or of the whole file takes them too;
  // a request with conditions is answered the general way.
  // The conditions, then Range.
  static constexpr std::string_view kAsking[] = {"If-Match", "If-Unmodified-Since", "If-None-Match",
                                                 "If-Modified-Since", "Range"};
  if (const std::uint32_t asked = req.valuedHeaders(kAsking)) {
    if ((asked & 0xfu) != 0) return serveContent(w, req, type, modified, EntityTag(st), fd, size);
    const WordedFields& worded = wordedFieldsOf(type, st);
    return serveWith(w, req, type, modified, worded.lastModified(), worded.tag(), fd, size, &worded);
  }
  w.writeWordedHeader(200, wordedFieldsOf(type, st).lines, size);
  return size > 0 ? sendRange(w, fd, 0, size) : headOnly();
}

}  // namespace mossgate::browse
