#include "pages/render_template.h"

#include <algorithm>
#include <bit>
#include <charconv>

#include "base/ascii.h"
#include "base/http_date.h"
#include "http/write_failure.h"
#include "pages/page_encoding.h"

namespace mossgate::pages {
namespace {

constexpr std::size_t slot(Field f) { return static_cast<std::size_t>(f); }

// k_error and k_directory_listing: the bytes of src/pages/*.html, written by
// the build; by PageKind.
#include "page_text_bytes.inc"
constexpr std::string_view kBuiltInTexts[] = {{k_error, sizeof k_error - 1},
                                              {k_directory_listing, sizeof k_directory_listing - 1}};

// How a hole names each Field; the error page's come first, a row's last.
constexpr std::string_view kFieldNames[] = {".Message", ".StatusCode", ".Title",    ".BaseDir", ".DirectoryPath",
                                            "now",      ".Name",       ".Path",     ".Size",    ".ModifiedTime"};
static_assert(std::size(kFieldNames) == std::tuple_size_v<Values>);

// The stretches that the bytes being read go to, as bits (stretch k is bit
// k); which they are says where the reading stands relative to the row.
constexpr unsigned kHead = 1, kFileRow = 2, kDirectoryRow = 4, kTail = 8, kRow = kFileRow | kDirectoryRow;
struct Mark {
  std::string_view action;
  unsigned from, to;
};
constexpr Mark kMarks[] = {{"range .Files", kHead, kRow},       {"if .IsDir", kRow, kDirectoryRow},
                           {"else", kDirectoryRow, kFileRow}, {"end", kDirectoryRow, kRow},
                           {"end", kFileRow, kRow},           {"end", kRow, kTail}};

// Where the reading stands in the markup: enough to tell which escaping a
// hole there needs and which comments to remove. Tag: between "<name" and
// ">", outside attribute values; Code: a script or a style sheet (script_
// says which); String: a literal in it.
enum class Place : std::uint8_t { Element, MarkupComment, Tag, AttrValue, Code, String, LineComment, BlockComment };

constexpr bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == ':';
}
constexpr bool isSpace(char c) { return base::kHtmlSpace.find(c) != std::string_view::npos; }

struct Refusal {
  std::size_t at = 0;       // where in the text
  std::string_view reason;  // empty: none
};

// Reads a page text in one pass, writing it into out's stretches when out is
// set; the compiler runs it without out over the built-in texts.
class Splitter {
 public:
  constexpr Splitter(PageKind kind, std::string_view text, SplitPage* out) : kind_(kind), t_(text), out_(out) {}

  constexpr Refusal run() {
    for (std::size_t i = 0; i < t_.size();) {
      if (t_[i] != '{' || !t_.substr(i).starts_with("{{")) {
        i = step(i);
        continue;
      }
      const std::size_t close = t_.find("}}", i);
      if (close == std::string_view::npos) return {i, "unclosed {{"};
      const std::string_view reason = hole(base::trimBlanks(t_.substr(i + 2, close - i - 2), base::kHtmlSpace), i);
      if (!reason.empty()) return {i, reason};
      i = close + 2;
    }
    if ((targets_ & kRow) != 0) return {t_.size(), "{{range}} or {{if}} without {{end}}"};
    if (place_ != Place::Element) return {t_.size(), "the text ends inside a tag, a comment, a script or a style sheet"};
    return {};
  }

 private:
  constexpr bool startsAt(std::size_t i, std::string_view word) const {
    return base::startsWithIgnoreCase(t_.substr(i), word);
  }

  // Whether the end tag of the script or style sheet being read stands at i.
  constexpr bool atEndTag(std::size_t i) const {
    return t_[i] == '<' && startsAt(i, script_ ? "</script" : "</style");
  }

  // The piece of stretch k that takes the next literal byte or hole.
  constexpr Piece& openPiece(unsigned k) const {
    Stretch& s = k == 0 ? out_->head : k == 3 ? out_->tail : out_->rows[k - 1];
    if (s.empty() || s.back().field != Field::None) s.emplace_back();
    return s.back();
  }

  constexpr void emit(char c) {
    for (unsigned bits = targets_; bits != 0; bits &= bits - 1) {
      const auto k = static_cast<unsigned>(std::countr_zero(bits));
      last_[k] = c;
      if (out_ != nullptr) openPiece(k).literal += c;
    }
  }

  // The hole {{action}} standing at offset at: why it is refused, or empty.
  constexpr std::string_view hole(std::string_view action, std::size_t at) {
    for (const Mark& mark : kMarks) {
      if (mark.action != action || mark.from != targets_ || kind_ != PageKind::Directory) continue;
      if (place_ != Place::Element) return "{{range}}, {{if}}, {{else}} and {{end}} stand in element text";
      targets_ = mark.to;
      return {};
    }
    const std::size_t blank = action.find(' ');
    const std::string_view verb = action.substr(0, blank), name = action.substr(blank + 1);
    const Escaping escaping = verb == "text" ? Escaping::Text : verb == "href" ? Escaping::Href : Escaping::Script;
    if (blank == std::string_view::npos || (verb != "text" && verb != "href" && verb != "js")) {
      return "not a hole of this page: {{text|href|js .Field}}, {{range .Files}}, {{if .IsDir}}, {{else}}, {{end}}";
    }
    std::size_t field = 0;
    while (field < std::size(kFieldNames) && kFieldNames[field] != name) ++field;
    if (field == std::size(kFieldNames) || (field <= 1) != (kind_ == PageKind::Error)) return "not a field of this page";
    if ((field >= slot(Field::Name)) != ((targets_ & kRow) != 0)) {
      return "a row's field stands outside its row, or the page's inside it";
    }
    // Each escaping fits one place. A value right after "<" would name a tag;
    // one inside a script string could complete a "</script" begun before it.
    bool afterLessThan = false;
    for (unsigned k = 0; k < 4; ++k) afterLessThan = afterLessThan || ((targets_ >> k & 1) != 0 && last_[k] == '<');
    if (escaping == Escaping::Text && (place_ != Place::Element || afterLessThan)) {
      return "{{text}} stands outside element text or right after \"<\"";
    }
    if (escaping == Escaping::Href && (place_ != Place::AttrValue || quote_ != '"' || at != opened_ ||
                                       !base::equalsIgnoreCase(attrName_, "href"))) {
      return "{{href}} does not open a double-quoted href value";
    }
    if (escaping == Escaping::Script && (place_ != Place::String || !script_ || quote_ != '\'' || at != opened_)) {
      return "{{js}} does not open a single-quoted string of a script";
    }
    for (unsigned bits = targets_; bits != 0 && out_ != nullptr; bits &= bits - 1) {
      Piece& piece = openPiece(static_cast<unsigned>(std::countr_zero(bits)));
      piece.field = static_cast<Field>(field);
      piece.escaping = escaping;
    }
    return {};
  }

  // Moves the place along over the byte at i, writing what stays of it;
  // returns where to go on.
  constexpr std::size_t step(std::size_t i) {
    const char c = t_[i];
    switch (place_) {
      case Place::Element:
        if (c == '<' && startsAt(i, "<!--")) {
          // "<!-->" and "<!--->" are whole, empty comments.
          if (startsAt(i + 4, ">") || startsAt(i + 4, "->")) return t_.find('>', i + 4) + 1;
          place_ = Place::MarkupComment;
          return i + 4;
        }
        if (c == '<' && i + 1 < t_.size() && (isNameChar(t_[i + 1]) || t_[i + 1] == '/' || t_[i + 1] == '!')) {
          place_ = Place::Tag;
          closing_ = t_[i + 1] == '/';
          tagName_ = attrName_ = {};
        }
        break;
      case Place::MarkupComment:
        if (c != '-' || !startsAt(i, "-->")) return i + 1;
        place_ = Place::Element;
        return i + 3;
      case Place::Tag:
        if (c == '>') {
          script_ = base::equalsIgnoreCase(tagName_, "script");
          place_ = !closing_ && (script_ || base::equalsIgnoreCase(tagName_, "style")) ? Place::Code : Place::Element;
        } else if (c == '"' || c == '\'') {
          place_ = Place::AttrValue;
          quote_ = c;
          opened_ = i + 1;
        } else if (isNameChar(c) && !isNameChar(t_[i - 1])) {
          std::size_t end = i;
          while (end < t_.size() && isNameChar(t_[end])) ++end;
          (tagName_.empty() ? tagName_ : attrName_) = t_.substr(i, end - i);
        }
        break;
      case Place::AttrValue:
        if (c == quote_) place_ = Place::Tag, attrName_ = {};
        break;
      case Place::Code:
        if (atEndTag(i)) {
          place_ = Place::Element;
          return step(i);
        }
        if (c == '/' && startsAt(i, "/*")) {
          place_ = Place::BlockComment;
          opened_ = i;
          return i + 2;
        }
        if (c == '/' && script_ && startsAt(i, "//")) {
          place_ = Place::LineComment;
          return i + 2;
        }
        if (c == '\'' || c == '"' || (script_ && c == '`')) {
          place_ = Place::String;
          quote_ = c;
          opened_ = i + 1;
        }
        break;
      case Place::String:
        if (!escaped_ && c == quote_) place_ = Place::Code;
        escaped_ = !escaped_ && c == '\\';
        break;
      case Place::LineComment:
        // The markup ends a script wherever "</script" stands; the line break stays.
        if (c != '\n' && c != '\r' && !atEndTag(i)) return i + 1;
        place_ = Place::Code;
        return i;
      case Place::BlockComment:
        if (atEndTag(i)) {
          place_ = Place::Code;
          return i;
        }
        if (c != '*' || !startsAt(i, "*/")) return i + 1;
        place_ = Place::Code;
        // A blank (a line break in a script, when the comment spanned lines)
        // keeps the two sides apart, unless white space already does.
        if (!isSpace(last_[std::countr_zero(targets_)]) && (i + 2 >= t_.size() || !isSpace(t_[i + 2]))) {
          const bool spansLines = t_.substr(opened_, i - opened_).find_first_of("\r\n") != std::string_view::npos;
          emit(spansLines && script_ ? '\n' : ' ');
        }
        return i + 2;
    }
    emit(c);
    return i + 1;
  }

  PageKind kind_;
  std::string_view t_;
  SplitPage* out_;
  unsigned targets_ = kHead;
  Place place_ = Place::Element;
  bool script_ = false;   // Code, String and the comments are a script's, not a style sheet's
  bool closing_ = false;  // the tag is an end tag
  bool escaped_ = false;  // the byte before, in a string, is a backslash
  char quote_ = '"';
  std::size_t opened_ = 0;  // where the current value, string or comment began
  std::string_view tagName_, attrName_;
  char last_[4] = {};  // the last byte written to each stretch
};

constexpr int lineOf(std::string_view text, std::size_t at) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

// The line of the hole a built-in page text is refused for; 0 when it reads.
constexpr int refusedLine(PageKind kind) {
  const std::string_view text = kBuiltInTexts[static_cast<std::size_t>(kind)];
  const Refusal refusal = Splitter(kind, text, nullptr).run();
  return refusal.reason.empty() ? 0 : lineOf(text, refusal.at);
}

// The built-in texts are read when the program is compiled. A text that is
// refused stops the build here, naming the line refused in its .html file.
template <int errorHtmlLine, int directoryListingHtmlLine>
constexpr bool builtInTextsRead() {
  static_assert(errorHtmlLine == 0 && directoryListingHtmlLine == 0, "a page text is refused at the line shown");
  return true;
}
static_assert(builtInTextsRead<refusedLine(PageKind::Error), refusedLine(PageKind::Directory)>());

}  // namespace

boost::system::result<SplitPage, std::string> splitPage(PageKind kind, std::string_view text) {
  SplitPage page;
  const Refusal refusal = Splitter(kind, text, &page).run();
  if (refusal.reason.empty()) return page;
  return {boost::system::in_place_error,
          "line " + std::to_string(lineOf(text, refusal.at)) + ": " + std::string(refusal.reason)};
}

namespace {

const SplitPage& builtInPage(PageKind kind) {
  // Read already by the static_assert above: the split cannot fail.
  static const SplitPage error = *splitPage(PageKind::Error, kBuiltInTexts[0]);
  static const SplitPage directory = *splitPage(PageKind::Directory, kBuiltInTexts[1]);
  return kind == PageKind::Error ? error : directory;
}

}  // namespace

std::size_t walk(std::string* out, const Stretch& stretch, const Values& values) {
  std::size_t length = 0;
  for (const Piece& piece : stretch) {
    length += piece.literal.size();
    if (out != nullptr) out->append(piece.literal);
    if (piece.field != Field::None) {
      length += appendEscaped(out, piece.escaping, values[slot(piece.field)]);
    }
  }
  return length;
}

DirectoryPage::DirectoryPage(const DirectoryListing& listing, std::time_t now)
    : page_(&builtInPage(PageKind::Directory)), now_(base::formatLocalMinute(now)) {
  values_[slot(Field::Title)] = listing.Title;
  values_[slot(Field::BaseDir)] = listing.BaseDir;
  values_[slot(Field::DirectoryPath)] = listing.DirectoryPath;
  values_[slot(Field::Now)] = now_;
}

std::size_t DirectoryPage::writeRow(std::string* out, const FileInfo& row) const {
  Values values{};
  values[slot(Field::Name)] = row.Name;
  values[slot(Field::Path)] = row.Path;
  values[slot(Field::Size)] = row.Size;
  values[slot(Field::ModifiedTime)] = row.ModifiedTime;
  return walk(out, page_->rows[row.IsDir ? 1 : 0], values);
}

asio::awaitable<void> renderError(http::ResponseWriter& w, const http::Request& req, std::string_view message,
                                  int status) {
  char digits[16];
  const char* digitsEnd = std::to_chars(digits, digits + sizeof digits, status).ptr;
  Values values{};
  values[slot(Field::Message)] = message;
  values[slot(Field::StatusCode)] = std::string_view(digits, static_cast<std::size_t>(digitsEnd - digits));
  const Stretch& page = builtInPage(PageKind::Error).head;
  std::string body;
  body.reserve(walk(nullptr, page, values));
  walk(&body, page, values);

  w.header().set("Content-Type", kHtmlType);
  if (acceptsGzip(req)) {
    body = gzipPage(body);
    w.header().set("Content-Encoding", "gzip");
    w.header().set("Vary", "Accept-Encoding");
    w.header().set("Content-Length", std::to_string(body.size()));
  }
  w.writeHeader(status);
  const error_code ec = co_await w.write(body);
  if (ec) http::logWriteFailure(ec);
}

}  // namespace mossgate::pages
