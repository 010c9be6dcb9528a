// Splits a multipart body (RFC 2046) into parts, with no I/O: the caller puts
// body bytes into inputSpace(), commits them, and says when the body has
// ended; the parser answers NeedInput whenever it cannot go on without more.
//
//   MultipartParser p("xyz");
//   copy "--xyz\r\nA: b\r\n\r\nhello\r\n--xyz--\r\n" into p.inputSpace(); p.commitInput(n);
//   p.nextPart() -> Part (header().get("a") == "b");
//   p.readPart(out, n) -> Data ("hello"), then PartEnd; p.nextPart() -> End.
//
// Lenient where senders differ: a preamble before the first boundary and an
// epilogue after the closing one are skipped, blanks may follow a boundary,
// lines may end in LF alone when the first boundary line does. A part whose
// Content-Transfer-Encoding is quoted-printable is decoded on the way out.
// Memory stays bounded: the buffer holds one read and a delimiter, a header
// block is limited to kMaxHeaderBytes and kMaxHeaderLines.
#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "upload/multipart_error.h"

namespace mossgate::upload {

// The header fields of one part, in the order sent.
class PartHeader {
 public:
  // First value of a field, the name compared without regard to case; empty when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  friend class MultipartParser;
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A part's header block as browsers send it is a Content-Disposition with a
// file name (at most 255 bytes, a few times that when escaped) and a
// Content-Type: a few hundred bytes in two or three lines. The limits leave
// ample room above that and keep what a refused block can make the server
// hold small; past either, the body is refused as malformed.
inline constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
inline constexpr std::size_t kMaxHeaderLines = 100;

class MultipartParser {
 public:
  enum class Step {
    NeedInput,  // give more body bytes, or endInput()
    Part,       // nextPart: a part begins; header() holds its fields
    End,        // nextPart: the closing boundary has been read
    Data,       // readPart: n bytes placed
    PartEnd,    // readPart: the part's content has ended
    Error,      // see error(); every later call says Error again
  };

  explicit MultipartParser(std::string_view boundary);

  // Free room for body bytes (never empty while the parser asks for input).
  std::span<char> inputSpace();
  void commitInput(std::size_t n);
  // The body has no more bytes.
  void endInput();

  // Skips whatever is left of the current part, then reads the next boundary
  // line and, after a delimiter, the part's header block.
  Step nextPart();
  // Content bytes of the current part into out (not empty).
  Step readPart(std::span<char> out, std::size_t& n);
  // The same bytes without a copy: Data sets bytes to the next content of the
  // current part where it lies (in the parser's buffer, or its own decoding
  // buffer for a quoted-printable part), valid until the parser is next used.
  Step readPartInPlace(std::string_view& bytes);

  const PartHeader& header() const { return header_; }
  boost::system::error_code error() const { return error_; }

 private:
  enum class State { Preamble, BoundaryLine, Headers, Body, Done, Failed };
  enum class Line { Complete, Partial, Overlong };
  enum class Verdict { Delimiter, Closing, Other };

  Step fail(MultipartError e);
  std::string_view available() const { return {buf_.data() + head_, tail_ - head_}; }
  // Moves bytes up to and including the next LF into line_ (at most limit of
  // them kept). Partial: the buffer ran out first.
  Line takeLine(std::size_t limit);
  Verdict classify(std::string_view line, bool complete);
  Step headerLine();
  int afterDelimiter(std::string_view rest) const;
  std::size_t scanContent(bool& ends) const;
  // Plain content bytes: at most max of them, consumed from the buffer.
  Step rawContent(std::size_t max, std::string_view& bytes);
  Step decodedContent(std::span<char> out, std::size_t& n);

  std::string boundary_;
  std::string dashBoundary_;   // "--" boundary
  std::string delimiter_;      // line end, "--", boundary: what ends a part's content
  std::string lineEnd_ = "\r\n";
  std::vector<char> buf_;
  std::size_t head_ = 0, tail_ = 0;
  std::size_t plain_ = 0;      // bytes at head_ known to hold no delimiter
  bool inputEnded_ = false;
  State state_ = State::Preamble;
  std::size_t partsRead_ = 0;
  std::string line_;
  bool lineOverlong_ = false;
  std::size_t lineTaken_ = 0;  // bytes the last takeLine consumed
  std::size_t headerBytes_ = 0, headerLines_ = 0;
  PartHeader header_;
  bool quotedPrintable_ = false;
  std::string qpPending_;      // raw quoted-printable bytes not yet decodable
  std::vector<char> decoded_;  // readPartInPlace's decoded bytes; empty until a part needs it
  bool rawEnded_ = false;      // the raw content has reached its delimiter
  boost::system::error_code error_;
};

}  // namespace mossgate::upload
