// Feeds bytes as a multipart body with the boundary "fuzzB" to the multipart
// parser, handed in chunks whose sizes follow the first input byte, and reads
// every other part to its end through buffers of varied size (the rest are
// skipped). The same body given in one piece must split the same way. A
// crash, a sanitizer report, a hang or a difference is a finding.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "upload/content_disposition.h"
#include "upload/multipart_parser.h"

namespace {

using mossgate::upload::MultipartParser;
using Step = MultipartParser::Step;

class Feeder {
 public:
  Feeder(std::string_view bytes, std::uint8_t seed) : bytes_(bytes), seed_(seed) {}
  // Gives the parser its next chunk, or the end of the body.
  void feed(MultipartParser& p) {
    if (pos_ == bytes_.size()) {
      if (ended_) std::abort();  // asked again after the end: it would hang
      p.endInput();
      ended_ = true;
      return;
    }
    const std::span<char> space = p.inputSpace();
    if (space.empty()) std::abort();
    std::size_t chunk = bytes_.size();
    if (seed_ != 0) chunk = 1 + (static_cast<std::size_t>(seed_) * ++reads_) % 97;
    const std::size_t n = std::min({chunk, space.size(), bytes_.size() - pos_});
    std::memcpy(space.data(), bytes_.data() + pos_, n);
    p.commitInput(n);
    pos_ += n;
  }

 private:
  std::string_view bytes_;
  std::uint8_t seed_;
  std::size_t pos_ = 0, reads_ = 0;
  bool ended_ = false;
};

std::string describe(std::string_view body, std::uint8_t seed, std::size_t readSize) {
  MultipartParser parser("fuzzB");
  Feeder feeder(body, seed);
  std::string out;
  std::vector<char> buf(readSize);
  for (int parts = 0;; ++parts) {
    Step s;
    while ((s = parser.nextPart()) == Step::NeedInput) feeder.feed(parser);
    if (s == Step::End) return out + "END";
    if (s != Step::Part) return out + "ERR:" + parser.error().message();
    const std::string_view disposition = parser.header().get("Content-Disposition");
    out += "{" + mossgate::upload::formName(disposition) + "|" + mossgate::upload::dispositionFileName(disposition) + "}";
    if (parts % 2 == 1) continue;  // left for nextPart to skip
    while (true) {
      std::size_t n = 0;
      s = parser.readPart(buf, n);
      if (s == Step::NeedInput) {
        feeder.feed(parser);
        continue;
      }
      if (n > buf.size() || (s != Step::Data && n != 0)) std::abort();
      out.append(buf.data(), n);
      if (s == Step::Data) continue;
      if (s == Step::Error) out += "!" + parser.error().message();
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t seed = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string chunked = describe(body, seed == 0 ? 1 : seed, 1 + seed % 61);
  const std::string whole = describe(body, 0, 32768);
  // Runs of blanks longer than the quoted-printable decoder holds back may
  // split differently; inputs this small cannot hold one.
  if (body.size() <= 4096 && chunked != whole) std::abort();
  return 0;
}
