/*
 * Keeps a table from extension to media type and answers look-ups from it. Rows enter through one
 * method that checks the type and writes two hashed maps, one keyed by the extension as spelled
 * and one by its lowered form; a look-up tries them in that order. Built-in rows go in first, then
 * those of the host's files, or the fallback rows when no file could be read. The process-wide
 * table is made on the first look-up, and the list of files behind it can be changed only until
 * then.
 */
#include "browse/mime_types.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/lower_case.h"
#include "base/media_type.h"
#include "base/sys_file.h"

namespace mossgate::browse {
namespace {

constexpr auto kBuiltinTypes = std::to_array<std::pair<std::string_view, std::string_view>>({
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
});
// The order is for whoever edits the rows: they are entered one by one into hashed maps, so no
// look-up depends on it.
static_assert(std::ranges::is_sorted(kBuiltinTypes, {}, &decltype(kBuiltinTypes)::value_type::first));

// Stands in for the host's databases on a host that has none of them (a
// minimal container image), so that text is shown and media play instead of
// everything being a download.
constexpr auto kFallbackTypes = std::to_array<std::pair<std::string_view, std::string_view>>({
    {".7z", "application/x-7z-compressed"},
    {".aac", "audio/aac"},
    {".avi", "video/x-msvideo"},
    {".bmp", "image/bmp"},
    {".bz2", "application/x-bzip2"},
    {".c", "text/plain; charset=utf-8"},
    {".cfg", "text/plain; charset=utf-8"},
    {".conf", "text/plain; charset=utf-8"},
    {".cpp", "text/plain; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".deb", "application/vnd.debian.binary-package"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".epub", "application/epub+zip"},
    {".flac", "audio/flac"},
    {".gz", "application/gzip"},
    {".h", "text/plain; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".ini", "text/plain; charset=utf-8"},
    {".iso", "application/x-iso9660-image"},
    {".log", "text/plain; charset=utf-8"},
    {".m4a", "audio/mp4"},
    {".m4v", "video/mp4"},
    {".markdown", "text/plain; charset=utf-8"},
    {".md", "text/plain; charset=utf-8"},
    {".mkv", "video/x-matroska"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/ogg"},
    {".otf", "font/otf"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".py", "text/plain; charset=utf-8"},
    {".rar", "application/vnd.rar"},
    {".rst", "text/plain; charset=utf-8"},
    {".sh", "text/plain; charset=utf-8"},
    {".srt", "text/plain; charset=utf-8"},
    {".tar", "application/x-tar"},
    {".tgz", "application/gzip"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".toml", "text/plain; charset=utf-8"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".vtt", "text/vtt; charset=utf-8"},
    {".wav", "audio/wav"},
    {".weba", "audio/webm"},
    {".webm", "video/webm"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xz", "application/x-xz"},
    {".yaml", "text/plain; charset=utf-8"},
    {".yml", "text/plain; charset=utf-8"},
    {".zip", "application/zip"},
    {".zst", "application/zstd"},
});
static_assert(std::ranges::is_sorted(kFallbackTypes, {}, &decltype(kFallbackTypes)::value_type::first));

// Order matters: the first of these that opens is the only one read.
constexpr std::array<std::string_view, 2> kHostGlobs = {"/usr/local/share/mime/globs2",
                                                        "/usr/share/mime/globs2"};
// Each of these that opens is read, and a later file's rows replace an earlier one's.
constexpr std::array<std::string_view, 4> kHostMimeTypes = {"/etc/mime.types", "/etc/apache2/mime.types",
                                                            "/etc/apache/mime.types",
                                                            "/etc/httpd/conf/mime.types"};

// The whole file, or nothing when it cannot be opened. A read that fails part
// way keeps what came before it.
std::optional<std::string> readSmallFile(std::string_view path) {
  const auto fd = base::openPath(path, O_RDONLY);
  if (!fd) return std::nullopt;
  std::string text;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    // A signal that came before any byte was read is no failure, so the read is made again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// Calls f on each line, without its line feed and a carriage return before it.
template <class F>
void forEachLine(std::string_view text, F f) {
  // A last line without a line feed is still passed on, and a line feed at the very end adds no
  // empty line: "a\nb" gives a and b, "a\n" gives only a. Empty lines in between do reach f, so
  // callers must expect them.
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// The fields are views into line and are good only as long as its text. A run of blanks counts as
// one separator, so no field is empty and a blank line gives no fields at all; callers may take
// the front of a field unchecked.
std::vector<std::string_view> splitBlanks(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

std::string lowerExtension(std::string_view ext) { return base::lowerCase(ext, base::InvalidUtf8::Kept); }

MimeTable::MimeTable() {
  for (const auto& [ext, type] : kBuiltinTypes) add(ext, type, true);
}

bool MimeTable::add(std::string_view ext, std::string_view type, bool replace) {
  // Only the exact spelling is looked for: with ".png" known, ".PNG" is still entered as a row of
  // its own.
  if (!replace && exact_.contains(ext)) return false;
  // The table holds full types only: a bare token such as "text" is none.
  const auto media = base::parseMediaType(type);
  if (!media || media->type.find('/') == std::string::npos) return false;
  std::string value(type);
  if (type.starts_with("text/") &&
      !media->params.contains("charset")) {
    // A trailing ";" would leave an empty parameter before the added one.
    while (!value.empty() && (value.back() == ';' || value.back() == ' ' || value.back() == '\t'))
      value.pop_back();
    value += "; charset=utf-8";
  }
  // The lowered row goes to whichever spelling was entered last, also when replace is false: after
  // ".png" and then ".PNG", a look-up of ".Png" finds the second type, while ".png" still finds
  // its own exact row. The value is copied here and moved on the next line, so the two lines
  // cannot trade places.
  lower_.insert_or_assign(lowerExtension(ext), value);
  exact_.insert_or_assign(std::string(ext), std::move(value));
  return true;
}

// Splits each line at its colons, keeping empty fields so that positions hold:
// "50:image/png:*.png" enters image/png under ".png". Fields after the third are ignored, and the
// weight is not compared.
void MimeTable::addGlobs(std::string_view text) {
  forEachLine(text, [this](std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
      const auto colon = line.find(':', start);
      // For the last field colon is npos, which as a length takes the rest of the line.
      fields.push_back(line.substr(start, colon == std::string_view::npos ? colon : colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (fields.size() < 3 || fields[0].empty() || fields[0].front() == '#') return;
    const std::string_view pattern = fields[2];
    // Only patterns of a star and a suffix can serve as an extension; a literal file name or a
    // lone "*" is passed over.
    if (pattern.size() < 2 || pattern.front() != '*') return;
    // With replace false the first line to name an extension keeps it, and built-in rows stay as
    // they are.
    add(pattern.substr(1), fields[1], false);
  });
}

// A line "image/jpeg jpeg jpg" enters the type under ".jpeg" and ".jpg"; the dot is added because
// the file lists extensions without it. A type with no extension after it enters nothing.
void MimeTable::addMimeTypes(std::string_view text) {
  forEachLine(text, [this](std::string_view line) {
    const auto fields = splitBlanks(line);
    if (fields.size() < 2 || fields[0].front() == '#') return;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      // A field that begins with "#" makes the rest of the line a comment.
      if (fields[i].front() == '#') break;
      add("." + std::string(fields[i]), fields[0], true);
    }
  });
}

// The result is a view into the table's own string, so it holds only while that row is neither
// replaced nor destroyed.
std::string_view MimeTable::lookup(std::string_view ext) const {
  if (const auto it = exact_.find(ext); it != exact_.end()) return it->second;
  // An ASCII extension, the usual kind, is lowered in place: for ASCII the
  // Unicode lower case is A-Z to a-z.
  char lowered[32];
  // An extension that is longer than the buffer or not all ASCII takes the general way below,
  // which builds a string.
  if (ext.size() <= sizeof lowered &&
      std::ranges::all_of(ext, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::ranges::transform(ext, lowered, base::asciiLower);
    const auto it = lower_.find(std::string_view(lowered, ext.size()));
    // A miss is final here: the general lowering would give the same key for ASCII.
    return it != lower_.end() ? std::string_view(it->second) : std::string_view{};
  }
  if (const auto it = lower_.find(lowerExtension(ext)); it != lower_.end()) return it->second;
  return {};
}

MimeTable loadMimeTable(std::span<const std::string_view> globsFiles,
                        std::span<const std::string_view> mimeTypesFiles) {
  MimeTable table;
  for (const std::string_view path : globsFiles) {
    if (const auto text = readSmallFile(path)) {
      table.addGlobs(*text);
      // One opened globs file settles the matter, even an empty one: neither the mime.types files
      // nor the fallback rows are used then.
      return table;
    }
  }
  bool anyRead = false;
  for (const std::string_view path : mimeTypesFiles) {
    if (const auto text = readSmallFile(path)) {
      table.addMimeTypes(*text);
      // Set by opening the file, not by what it holds, so a file without a single usable row also
      // keeps the fallback rows out.
      anyRead = true;
    }
  }
  if (!anyRead) {
    for (const auto& [ext, type] : kFallbackTypes) table.add(ext, type, false);
  }
  return table;
}

namespace {

// Where the process-wide table is read from, and whether it has been built.
struct MimeSources {
  // Guards the two lists and the flag together.
  std::mutex mutex;
  std::vector<std::string> globs{kHostGlobs.begin(), kHostGlobs.end()};
  std::vector<std::string> mimeTypes{kHostMimeTypes.begin(), kHostMimeTypes.end()};
  bool built = false;
};

// Made on first use, so it is ready even for a caller that runs during static initialisation.
MimeSources& mimeSources() {
  static MimeSources sources;
  return sources;
}

// Holds the lock until the files are read, as the views made here point into the strings of the
// shared lists. The flag is set under the same lock, so a change of the lists either comes wholly
// before the load or is refused.
MimeTable loadProcessTable() {
  MimeSources& sources = mimeSources();
  std::lock_guard lock(sources.mutex);
  sources.built = true;
  const std::vector<std::string_view> globs(sources.globs.begin(), sources.globs.end());
  const std::vector<std::string_view> mimeTypes(sources.mimeTypes.begin(), sources.mimeTypes.end());
  return loadMimeTable(globs, mimeTypes);
}

}  // namespace

bool useMimeDatabases(std::span<const std::string_view> globsFiles,
                      std::span<const std::string_view> mimeTypesFiles) {
  MimeSources& sources = mimeSources();
  std::lock_guard lock(sources.mutex);
  if (sources.built) return false;
  // The paths are copied, so the caller's views need not outlive the call.
  sources.globs.assign(globsFiles.begin(), globsFiles.end());
  sources.mimeTypes.assign(mimeTypesFiles.begin(), mimeTypesFiles.end());
  return true;
}

std::string_view mimeTypeByExtension(std::string_view ext) {
  static const MimeTable table = loadProcessTable();
  // The type this thread looked up last, by its extension: a client fetching
  // a page's images or a folder of photos asks for the same one again and
  // again, and comparing a few bytes costs less than two hashed look-ups.
  // The table never changes once built.
  struct Last {
    char ext[16];
    std::size_t size = sizeof ext + 1;  // nothing yet
    std::string_view type;
  };
  thread_local Last last;
  if (ext.size() == last.size && std::string_view(last.ext, last.size) == ext) return last.type;
  const std::string_view type = table.lookup(ext);
  // A longer extension is looked up each time and leaves the remembered one in place.
  if (ext.size() <= sizeof last.ext) {
    std::ranges::copy(ext, last.ext);
    last.size = ext.size();
    // The view can be kept because the table is static and its strings stay put. An empty type is
    // remembered too, so a repeated unknown extension is also answered without hashing.
    last.type = type;
  }
  return type;
}

}  // namespace mossgate::browse
