// Times the directory page of a large listing as the listing sends it without
// gzip: its length measured row by row, then the page written row by row into
// a 64 KiB piece that is cleared as a write would. Not a test and not built by
// CMake; after a release build, from the checkout (one command):
//   g++ -std=c++20 -O2 -DNDEBUG -DBOOST_ASIO_SEPARATE_COMPILATION -DBOOST_BEAST_SEPARATE_COMPILATION
//     -Isrc bench/render_listing.cpp -o /tmp/render_listing build/release/src/pages/libmossgate_pages.a
//     build/release/src/http/libmossgate_http.a build/release/src/base/libmossgate_base.a -lz -lpthread
//   taskset -c 0 /tmp/render_listing 100000 40     rows, repeats: median and least times
//   TZ=UTC /tmp/render_listing 1000 1 page.html    the page itself, to compare two builds byte for byte
// Times are the thread's CPU time, steady on a busy machine; instruction
// counts: valgrind --tool=callgrind /tmp/render_listing 100000 3, minus the
// same with 1 repeat, halved.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <time.h>
#include <string>
#include <vector>

#include "pages/render_template.h"

using mossgate::pages::DirectoryListing;
using mossgate::pages::DirectoryPage;
using mossgate::pages::FileInfo;

namespace {

// CPU time of this thread, which a busy machine's other processes do not add to.
double threadMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

[[gnu::noinline]] std::size_t measurePage(const DirectoryPage& page, const std::vector<FileInfo>& rows) {
  std::size_t length = page.headSize() + page.tailSize();
  for (const FileInfo& row : rows) length += page.rowSize(row);
  return length;
}

[[gnu::noinline]] std::size_t writePage(const DirectoryPage& page, const std::vector<FileInfo>& rows,
                                        std::string* whole) {
  std::string piece;
  piece.reserve(64 * 1024 + 4096);
  std::size_t written = 0;
  const auto flush = [&] {
    written += piece.size();
    if (whole != nullptr) whole->append(piece);
    piece.clear();
  };
  page.appendHead(piece);
  for (const FileInfo& row : rows) {
    page.appendRow(piece, row);
    if (piece.size() >= 64 * 1024) flush();
  }
  page.appendTail(piece);
  flush();
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 15;
  // Names as bench/fixture.py makes them, half ASCII and half not, every
  // hundredth a directory; then a few that every escaping has work on.
  std::vector<std::string> names, paths;
  for (int i = 0; i < count; ++i) {
    char name[64];
    if (i % 2 == 0) std::snprintf(name, sizeof name, "file_%06d_data.bin", i);
    else std::snprintf(name, sizeof name, "File %06d \xc3\xa9\xe6\x96\x87\xe4\xbb\xb6.txt", i);
    names.emplace_back(name);
    paths.emplace_back("/scale/e100000/" + names.back() + (i % 100 == 0 ? "/" : ""));
  }
  using namespace std::string_literals;
  for (const std::string& name : {"<&>'\"+"s, "a b%41%zz"s, "javascript:x"s, "nul\0in"s, "\xe2\x80\xa8sep"s, "\xff\xfe"s}) {
    names.push_back(name);
    paths.push_back("/sp/" + name);
  }
  std::vector<FileInfo> rows;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool dir = paths[i].ends_with('/');
    rows.push_back({names[i], paths[i], dir ? "-" : "1.2 KB", "2024-03-05 14:07", dir});
  }
  const DirectoryListing listing{"目录列表: /scale/e100000/", "/it's</script>\xe2\x80\xa9", "/var/tmp/mossgate-bench"};

  if (argc > 3) {
    const DirectoryPage page(listing, 1709647679);
    std::string whole;
    writePage(page, rows, &whole);
    FILE* out = std::fopen(argv[3], "wb");
    if (out == nullptr) return 2;
    std::fwrite(whole.data(), 1, whole.size(), out);
    std::fclose(out);
    return 0;
  }

  std::vector<double> measureMs, writeMs;
  std::size_t length = 0, written = 0;
  for (int r = 0; r < repeats; ++r) {
    const double t0 = threadMs();
    const DirectoryPage page(listing, std::time(nullptr));
    length = measurePage(page, rows);
    const double t1 = threadMs();
    written = writePage(page, rows, nullptr);
    const double t2 = threadMs();
    measureMs.push_back(t1 - t0);
    writeMs.push_back(t2 - t1);
  }
  std::sort(measureMs.begin(), measureMs.end());
  std::sort(writeMs.begin(), writeMs.end());
  std::printf("[figure] %zu rows, page %zu bytes: length median %.2f ms (least %.2f), writing median %.2f ms (least %.2f)\n",
              rows.size(), length, measureMs[measureMs.size() / 2], measureMs[0], writeMs[writeMs.size() / 2], writeMs[0]);
  return length == written ? 0 : 1;
}
