#include "pages/page_encoding.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "base/ascii.h"

namespace mossgate::pages {
namespace {

// Level 1: most of what a page of repeated rows gives up, at a small part
// of the CPU of the default level.
constexpr int kLevel = 1;
constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
// A hash of 2K heads instead of the default 32K: at level 1 the matches of
// a page of rows are found as well (the same size within a tenth of a
// percent), and each 32 KiB window slide rehashes a sixteenth of the heads,
// a quarter less work per page byte.
constexpr int kMemLevel = 4;
constexpr std::size_t kOutStep = 16 * 1024;

// A qvalue in thousandths: "0", "0.5", "1", "1.000"; -1 when malformed.
int parseQValue(std::string_view v) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return -1;
  int thousandths = v[0] == '1' ? 1000 : 0;
  if (v.size() == 1) return thousandths;
  if (v[1] != '.' || v.size() > 5) return -1;
  int scale = 100;
  for (const char c : v.substr(2)) {
    if (c < '0' || c > '9') return -1;
    thousandths += (c - '0') * scale;
    scale /= 10;
  }
  return thousandths <= 1000 ? thousandths : -1;
}

// The q-value of one list element ("gzip;q=0.5" -> 500); 1000 without one.
int weightOf(std::string_view params) {
  int weight = 1000;
  while (!params.empty()) {
    const std::size_t semicolon = params.find(';');
    const std::string_view param = base::trimBlanks(params.substr(0, semicolon), base::kOws);
    params = semicolon == std::string_view::npos ? std::string_view() : params.substr(semicolon + 1);
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (base::equalsIgnoreCase(base::trimBlanks(param.substr(0, eq), base::kOws), "q")) {
      weight = parseQValue(base::trimBlanks(param.substr(eq + 1), base::kOws));
    }
  }
  return weight;
}

}  // namespace

bool acceptsGzip(std::string_view acceptEncoding) {
  int gzip = -1, any = -1;  // the best weight given to each; -1 when not named
  while (!acceptEncoding.empty()) {
    const std::size_t comma = acceptEncoding.find(',');
    const std::string_view element = acceptEncoding.substr(0, comma);
    acceptEncoding = comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    const std::size_t semicolon = element.find(';');
    const std::string_view coding = base::trimBlanks(element.substr(0, semicolon), base::kOws);
    const int weight = semicolon == std::string_view::npos ? 1000 : weightOf(element.substr(semicolon + 1));
    if (base::equalsIgnoreCase(coding, "gzip") || base::equalsIgnoreCase(coding, "x-gzip")) {
      gzip = std::max(gzip, weight);
    } else if (coding == "*") {
      any = std::max(any, weight);
    }
  }
  return (gzip >= 0 ? gzip : any) > 0;
}

bool acceptsGzip(const http::Request& req) {
  return acceptsGzip(req.headerList("Accept-Encoding"));
}

GzipPage::GzipPage(Output output) : keep_(output == Output::Kept) {
  if (deflateInit2(&stream_, kLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
}

GzipPage::~GzipPage() { deflateEnd(&stream_); }

void GzipPage::deflateInto(int flush) {
  char chunk[kOutStep];
  for (;;) {
    stream_.next_out = reinterpret_cast<Bytef*>(chunk);
    stream_.avail_out = static_cast<uInt>(sizeof chunk);
    const int rc = deflate(&stream_, flush);
    if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
    if (keep_) out_.append(chunk, sizeof chunk - stream_.avail_out);
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (stream_.avail_in == 0 && stream_.avail_out != 0)) return;
  }
}

void GzipPage::add(std::string_view bytes) {
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream_.avail_in = static_cast<uInt>(bytes.size());
  deflateInto(Z_NO_FLUSH);
}

std::string GzipPage::finish() {
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  deflateInto(Z_FINISH);
  out_.shrink_to_fit();
  return std::move(out_);
}

std::string gzipPage(std::string_view page) {
  GzipPage gz;
  gz.add(page);
  return gz.finish();
}

}  // namespace mossgate::pages
