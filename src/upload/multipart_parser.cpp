#include "upload/multipart_parser.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/ascii.h"
#include "upload/quoted_printable.h"

namespace mossgate::upload {
namespace {

constexpr std::size_t kMinBuffer = 64 * 1024;
// What readPartInPlace decodes of a quoted-printable part at a time.
constexpr std::size_t kDecodedChunk = 16 * 1024;
// Blanks tolerated after a boundary (transport padding) before the line is
// taken for something else.
constexpr std::size_t kMaxPadding = 1024;

bool isBlank(char c) { return base::kOws.find(c) != std::string_view::npos; }

// Leading blanks are SP and HTAB; a line may reach the trim with its CR LF
// still on, so those go from the end too.
std::string_view trimBlanks(std::string_view s) {
  return base::trimTrailingBlanks(base::trimLeadingBlanks(s, base::kOws), base::kLineBlanks);
}

}  // namespace

std::string_view PartHeader::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (base::equalsIgnoreCase(k, name)) return v;
  return {};
}

bool PartHeader::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return base::equalsIgnoreCase(f.first, name); });
}

MultipartParser::MultipartParser(std::string_view boundary) : boundary_(boundary) {
  dashBoundary_.append("--").append(boundary_);
  delimiter_.append("\r\n").append(dashBoundary_);
  buf_.resize(std::max(kMinBuffer, 4 * delimiter_.size() + 64));
}

std::span<char> MultipartParser::inputSpace() {
  if (head_ == tail_) {
    head_ = tail_ = 0;
  } else if (tail_ == buf_.size() || head_ > buf_.size() / 2) {
    std::memmove(buf_.data(), buf_.data() + head_, tail_ - head_);
    tail_ -= head_;
    head_ = 0;
  }
  return {buf_.data() + tail_, buf_.size() - tail_};
}

void MultipartParser::commitInput(std::size_t n) { tail_ += std::min(n, buf_.size() - tail_); }

void MultipartParser::endInput() { inputEnded_ = true; }

MultipartParser::Step MultipartParser::fail(MultipartError e) {
  state_ = State::Failed;
  error_ = e;
  return Step::Error;
}

MultipartParser::Line MultipartParser::takeLine(std::size_t limit) {
  const std::string_view avail = available();
  const void* lf = std::memchr(avail.data(), '\n', avail.size());
  const std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - avail.data()) + 1 : avail.size();
  const std::size_t room = limit > line_.size() ? limit - line_.size() : 0;
  if (take > room) lineOverlong_ = true;
  line_.append(avail.data(), std::min(take, room));
  head_ += take;
  lineTaken_ = take;
  if (!lf) return Line::Partial;
  return lineOverlong_ ? Line::Overlong : Line::Complete;
}

// What a boundary line says: a part follows, the body is closing, or neither.
// A line cut off by the end of the body counts only as a closing line.
MultipartParser::Verdict MultipartParser::classify(std::string_view line, bool complete) {
  if (lineOverlong_ || line.substr(0, dashBoundary_.size()) != dashBoundary_) return Verdict::Other;
  std::string_view rest = line.substr(dashBoundary_.size());
  if (rest.substr(0, 2) == "--") {
    rest = base::trimLeadingBlanks(rest.substr(2), base::kOws);
    if (rest.empty() || rest == "\r\n" || rest == "\n") return Verdict::Closing;
    return Verdict::Other;
  }
  if (!complete) return Verdict::Other;
  rest = base::trimLeadingBlanks(rest, base::kOws);
  if (rest == lineEnd_) return Verdict::Delimiter;
  if (partsRead_ == 0 && rest == "\n") {
    // The sender ends its lines with LF alone; so do its delimiters.
    lineEnd_ = "\n";
    delimiter_.assign("\n").append(dashBoundary_);
    return Verdict::Delimiter;
  }
  return Verdict::Other;
}

MultipartParser::Step MultipartParser::nextPart() {
  while (true) {
    switch (state_) {
      case State::Failed:
        return Step::Error;
      case State::Done:
        return Step::End;
      case State::Body: {
        std::string_view skipped;
        const Step s = rawContent(std::numeric_limits<std::size_t>::max(), skipped);
        if (s == Step::Data || s == Step::PartEnd) continue;
        return s;
      }
      case State::Preamble:
      case State::BoundaryLine: {
        const Line r = takeLine(dashBoundary_.size() + kMaxPadding + 4);
        if (r == Line::Partial && !inputEnded_) return Step::NeedInput;
        const Verdict v = classify(line_, r != Line::Partial);
        line_.clear();
        lineOverlong_ = false;
        if (v == Verdict::Closing) {
          state_ = State::Done;
          return Step::End;
        }
        if (r == Line::Partial) return fail(MultipartError::missingClosingBoundary);
        if (v == Verdict::Delimiter) {
          ++partsRead_;
          state_ = State::Headers;
          header_.fields_.clear();
          headerBytes_ = headerLines_ = 0;
          continue;
        }
        if (state_ == State::Preamble) continue;
        return fail(MultipartError::malformedBoundaryLine);
      }
      case State::Headers: {
        const Line r = takeLine(kMaxHeaderBytes - std::min(headerBytes_, kMaxHeaderBytes));
        headerBytes_ += lineTaken_;
        if (r == Line::Overlong || headerBytes_ > kMaxHeaderBytes) return fail(MultipartError::headerTooLarge);
        if (r == Line::Partial) {
          if (!inputEnded_) return Step::NeedInput;
          return fail(MultipartError::truncatedHeader);
        }
        const Step s = headerLine();
        line_.clear();
        if (s != Step::NeedInput) return s;
        continue;
      }
    }
  }
}

// One complete header line in line_. NeedInput means "go on with the block".
MultipartParser::Step MultipartParser::headerLine() {
  std::string_view l = line_;
  l.remove_suffix(1);  // the LF
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  if (l.empty()) {
    state_ = State::Body;
    quotedPrintable_ =
        base::equalsIgnoreCase(trimBlanks(header_.get("Content-Transfer-Encoding")), "quoted-printable");
    qpPending_.clear();
    rawEnded_ = false;
    plain_ = 0;
    return Step::Part;
  }
  if (++headerLines_ > kMaxHeaderLines) return fail(MultipartError::headerTooLarge);
  if (isBlank(l.front())) {  // a folded continuation of the field before
    if (header_.fields_.empty()) return fail(MultipartError::malformedHeader);
    std::string& value = header_.fields_.back().second;
    const std::string_view more = trimBlanks(l);
    if (!more.empty()) {
      if (!value.empty()) value += ' ';
      value += more;
    }
    return Step::NeedInput;
  }
  const auto colon = l.find(':');
  if (colon == 0 || colon == std::string_view::npos) return fail(MultipartError::malformedHeader);
  const std::string_view name = l.substr(0, colon);
  if (!base::isToken(name, base::TokenSet::Http)) return fail(MultipartError::malformedHeader);
  header_.fields_.emplace_back(std::string(name), std::string(trimBlanks(l.substr(colon + 1))));
  return Step::NeedInput;
}

// +1: what follows the delimiter makes it a boundary; -1: it does not; 0: not yet known.
int MultipartParser::afterDelimiter(std::string_view rest) const {
  if (rest.empty()) return inputEnded_ ? 1 : 0;
  const char c = rest.front();
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
  if (c != '-') return -1;
  if (rest.size() == 1) return inputEnded_ ? -1 : 0;
  return rest[1] == '-' ? 1 : -1;
}

// Finds where the plain content at head_ stops: at a delimiter (ends set when
// it is known to be a boundary) or where the buffer might hold the start of one.
// Content is searched for the whole delimiter at once (glibc's memmem skips
// ahead by most of its length; a scan for its first byte stops at every CR,
// one byte in 256 of random data).
std::size_t MultipartParser::scanContent(bool& ends) const {
  const std::string_view avail = available();
  ends = false;
  std::size_t from = 0;
  while (from < avail.size()) {
    const void* hit = ::memmem(avail.data() + from, avail.size() - from, delimiter_.data(), delimiter_.size());
    if (!hit) break;
    const std::size_t pos = static_cast<std::size_t>(static_cast<const char*>(hit) - avail.data());
    const int verdict = afterDelimiter(avail.substr(pos + delimiter_.size()));
    if (verdict < 0) {
      from = pos + 1;
      continue;
    }
    ends = verdict > 0;
    return pos;
  }
  // No whole delimiter from here on; the buffer may end inside one.
  if (inputEnded_) return avail.size();
  const std::size_t tailLength = std::min(avail.size(), delimiter_.size() - 1);
  for (std::size_t pos = std::max(from, avail.size() - tailLength); pos < avail.size(); ++pos) {
    if (std::memcmp(avail.data() + pos, delimiter_.data(), avail.size() - pos) == 0) return pos;
  }
  return avail.size();
}

MultipartParser::Step MultipartParser::rawContent(std::size_t max, std::string_view& bytes) {
  if (state_ == State::Failed) return Step::Error;
  if (state_ != State::Body) return Step::PartEnd;
  bool ends = false;
  if (plain_ == 0) plain_ = scanContent(ends);
  if (plain_ > 0) {
    const std::size_t take = std::min(plain_, max);
    bytes = {buf_.data() + head_, take};
    head_ += take;
    plain_ -= take;
    return Step::Data;
  }
  if (ends) {
    head_ += lineEnd_.size();  // the line end before the boundary belongs to it
    state_ = State::BoundaryLine;
    rawEnded_ = true;
    return Step::PartEnd;
  }
  if (inputEnded_) return fail(MultipartError::truncatedPart);
  return Step::NeedInput;
}

MultipartParser::Step MultipartParser::decodedContent(std::span<char> out, std::size_t& n) {
  while (true) {
    if (!qpPending_.empty() || rawEnded_) {
      const QuotedPrintableStep step = decodeQuotedPrintable(qpPending_, rawEnded_, out);
      qpPending_.erase(0, step.consumed);
      if (step.produced > 0) {  // what came before a bad escape is still content
        n = step.produced;
        return Step::Data;
      }
      if (step.invalid) return fail(MultipartError::badQuotedPrintable);
      if (rawEnded_) return Step::PartEnd;
    }
    std::string_view raw;
    const Step s = rawContent(std::max<std::size_t>(out.size(), 4096), raw);
    if (s == Step::Data) {
      qpPending_.append(raw);
      continue;
    }
    if (s == Step::PartEnd) {
      rawEnded_ = true;
      continue;
    }
    return s;
  }
}

MultipartParser::Step MultipartParser::readPart(std::span<char> out, std::size_t& n) {
  n = 0;
  if (state_ == State::Failed) return Step::Error;
  if (out.empty()) return state_ == State::Body ? Step::Data : Step::PartEnd;
  if (quotedPrintable_) return decodedContent(out, n);
  std::string_view bytes;
  const Step s = rawContent(out.size(), bytes);
  if (s == Step::Data) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    n = bytes.size();
  }
  return s;
}

MultipartParser::Step MultipartParser::readPartInPlace(std::string_view& bytes) {
  bytes = {};
  if (state_ == State::Failed) return Step::Error;
  if (quotedPrintable_) {
    if (decoded_.empty()) decoded_.resize(kDecodedChunk);
    std::size_t n = 0;
    const Step s = decodedContent(decoded_, n);
    if (s == Step::Data) bytes = {decoded_.data(), n};
    return s;
  }
  return rawContent(std::numeric_limits<std::size_t>::max(), bytes);
}

}  // namespace mossgate::upload
