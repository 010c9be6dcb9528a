// The response writer of a connection. A reply moves through one state
// (ReplyState): the handler edits fields while it is Open; writeHeader fixes
// the status, the fields and the framing (HeadFixed); the first body byte, or
// the handler's return, sends the head (HeadSent); finish() ends it (Done).
// Just before the head is built the rest of the request body is settled, and
// keepsConnection decides once whether the connection stays open, so that the
// head can say so. A failed send (or a declared body that falls short) makes
// the reply Failed and the connection closes.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/connection_reuse.h"
#include "http/exchange.h"
#include "http/response_writer.h"
#include "http/stream_body.h"

namespace mossgate::http {

// How the connection goes on after a reply.
enum class AfterReply {
  Keep,   // read the next request
  Close,  // close gently: the last reply may still be on its way
  Drop,   // close now: the reply could not be sent
};

// The buffers of one request and its reply: the arena space that the
// request's parser and handlers draw on, the reply's fields and its head's
// text. A loop keeps those of finished replies for the next ones, so that
// once the first replies have sized them a request takes nothing from the
// allocator for them, and a connection between requests holds none.
struct ReplyBuffers {
  // Enough for the fields of a browser's request and the paths of its
  // reply; a request that needs more takes it from the allocator.
  static constexpr std::size_t kArenaBytes = 4096;
  alignas(std::max_align_t) std::byte arena[kArenaBytes];
  Headers edited;  // what the handler edits while the reply is Open
  Headers fixed;   // what goes out, fixed by writeHeader
  std::string head;
  // The fields of a reply worded ahead of time (writeWordedHeader), copied
  // here: the words belong to the handler, the head may leave after a wait.
  std::string worded;
  // A small file body, read here to leave with the head; sized by the
  // largest one so far (at most the inline limit), never cleared.
  std::unique_ptr<char[]> fileBody;
  std::size_t fileBodyCapacity = 0;

  // Buffers lent by this thread's loop for one reply, returned when it ends.
  class Lease {
   public:
    Lease();
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ReplyBuffers& operator*() { return *buffers_; }

   private:
    std::unique_ptr<ReplyBuffers> buffers_;
  };

  // Frees the buffers this thread's loop keeps: called when its last
  // connection has closed, so that a burst's buffers do not stay with the
  // loop for the life of the process.
  static void freeSpares() noexcept;
};

class ConnectionWriter final : public ResponseWriter {
 public:
  // head: the request is HEAD (the same head, no body bytes).
  ConnectionWriter(Exchange& x, StreamBody& body, RequestLine request, bool head, ReplyBuffers& buffers)
      : x_(x), body_(body), request_(request), head_(head), buffers_(buffers), headers_(buffers.edited),
        fixed_(buffers.fixed), headText_(buffers.head) {
    headers_.clear();
    fixed_.clear();
  }

  Headers& header() override;
  void writeHeader(int status) override;
  void writeWordedHeader(int status, std::string_view lines, std::int64_t length) override;
  asio::awaitable<error_code> write(std::string_view bytes) override;
  asio::awaitable<error_code> sendFile(int fd, std::int64_t offset, std::int64_t length) override;

  // After the handler has returned: sends what is still due (a status of
  // 200 when none was written, the buffered body) when that needs no wait,
  // and says how the connection goes on; nothing when a read or a wait for
  // room is due, which finish() then makes.
  std::optional<AfterReply> finishNow();
  // The same, waiting as long as it takes. Called after finishNow() came back
  // with nothing.
  asio::awaitable<AfterReply> finish();

 private:
  // HeadFixed -> HeadSent: settles the request body, decides the connection,
  // then sends the head and body (body bytes are dropped for HEAD). sample:
  // the body's first bytes, for a Content-Type when the handler set none.
  asio::awaitable<error_code> sendHead(std::string_view body, std::string_view sample);
  // Settles the body and decides keep_. Fails (after answering 400 in place
  // of the reply) when the body turned out malformed.
  asio::awaitable<error_code> settle(bool handlerDone);
  // The same when it needs no read and no refusal; false when it does, and
  // then settle() is due.
  bool settleNow(bool handlerDone);
  void decide(BodyLeft left, bool handlerDone);
  // The body's first bytes read from the file, for a Content-Type when the
  // handler set none; empty when one is set.
  std::string_view sampleOf(int fd, std::int64_t offset, std::int64_t length);
  // Sends as much of length bytes of fd from offset, behind a head already on
  // its way, as the socket takes at once; moves offset and length past what
  // went. Fails the reply on a failed send.
  error_code sendFileNow(int fd, std::int64_t& offset, std::int64_t& length);
  // Why a file's bytes cannot be taken now, if they cannot.
  error_code refuseFile(std::int64_t offset, std::int64_t length) const;
  static asio::awaitable<error_code> failedWith(error_code ec);
  // sendFile once its bytes are taken: the head when it is still due, then
  // the body.
  asio::awaitable<error_code> sendFileBody(int fd, std::int64_t offset, std::int64_t length);
  // A head and a body of size bytes of fd from offset (at most the inline
  // limit), sent from the file's mapping when it is kept mapped, else read
  // into the reply's buffer, to leave in one send.
  asio::awaitable<error_code> sendSmallFile(int fd, std::int64_t offset, std::size_t size, std::string_view head);
  // How the connection goes on once everything due has been sent.
  AfterReply ending();
  // The head's text, made in the reply's buffer.
  std::string& headText(std::string_view sample);
  error_code fail(error_code ec);

  Exchange& x_;
  StreamBody& body_;
  const RequestLine request_;
  const bool head_;
  ReplyBuffers& buffers_;
  ReplyState state_ = ReplyState::Open;
  int status_ = 0;
  Framing framing_;
  Headers& headers_;          // what the handler edits while the reply is Open
  Headers& fixed_;            // what goes out, fixed by writeHeader
  std::string& headText_;
  Headers late_;              // edits after the head was fixed: never sent
  std::int64_t accepted_ = 0; // body bytes taken from the handler (for HEAD too, where none go out)
  std::string buffered_;
  std::string sample_;
  // What finishNow() left unsent of the head and the buffered body, for
  // finish().
  std::string_view unsentHead_, unsentBody_;
  bool keep_ = false;
  error_code failed_;
  bool refused_ = false;      // answered 400 in place of the handler's reply
  bool worded_ = false;       // buffers_.worded follows fixed_ in the head
};

}  // namespace mossgate::http
