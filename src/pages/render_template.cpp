#include "pages/render_template.h"

#include <array>
#include <charconv>
#include <optional>
#include <span>
#include <stdexcept>

#include "base/http_date.h"
#include "http/reply.h"
#include "http/write_failure.h"
#include "pages/escape.h"
#include "pages/page_encoding.h"
#include "pages/page_texts.h"

namespace mossgate::pages {
namespace {

constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

// What a record holds under a field name, as a page sees it.
struct Value {
  enum class Kind { Missing, Text, Flag, List };
  Kind kind = Kind::Missing;
  std::string_view text;
  bool flag = false;
};

Value text(std::string_view s) { return {Value::Kind::Text, s, false}; }
Value flag(bool b) { return {Value::Kind::Flag, {}, b}; }

// The records bound to the page fields, one plain function each. digits
// holds an integer's decimal text while it is written.
using Digits = std::array<char, 24>;

Value valueOf(const ErrorPage& r, Field f, Digits& digits) {
  switch (f) {
    case Field::Message: return text(r.Message);
    case Field::StatusCode: {
      const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), r.StatusCode).ptr;
      return text(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
    }
    default: return {};
  }
}

Value valueOf(const DirectoryListing& r, Field f, Digits&) {
  switch (f) {
    case Field::Title: return text(r.Title);
    case Field::DirectoryPath: return text(r.DirectoryPath);
    case Field::ParentPath: return text(r.ParentPath);
    case Field::BaseDir: return text(r.BaseDir);
    case Field::Files: return {Value::Kind::List, {}, false};
    default: return {};
  }
}

Value valueOf(const FileInfo& r, Field f, Digits&) {
  switch (f) {
    case Field::Name: return text(r.Name);
    case Field::Path: return text(r.Path);
    case Field::Size: return text(r.Size);
    case Field::ModifiedTime: return text(r.ModifiedTime);
    case Field::IsDir: return flag(r.IsDir);
    case Field::IsParent: return flag(r.IsParent);
    default: return {};
  }
}

std::span<const FileInfo> elementsOf(const DirectoryListing& r, Field f) {
  return f == Field::Files ? std::span<const FileInfo>(r.Files) : std::span<const FileInfo>();
}
template <class Record>
std::span<const FileInfo> elementsOf(const Record&, Field) {
  return {};
}

std::string_view typeName(const ErrorPage&) { return "pages.ErrorPage"; }
std::string_view typeName(const DirectoryListing&) { return "pages.DirectoryListing"; }
std::string_view typeName(const FileInfo&) { return "pages.FileInfo"; }

// End of the If piece at i: its End, past an Else if there is one.
std::size_t endOfIf(const PageTemplate& t, std::size_t i) {
  const std::size_t next = t.pieces[i].next;
  return t.pieces[next].kind == PagePiece::Kind::Else ? t.pieces[next].next : next;
}

// Whether every hole in pieces [from, to) finds a field of the kind it
// needs in Record; the engine's message for the first that does not.
template <class Record>
std::optional<std::string> checkFields(const PageTemplate& t, std::size_t from, std::size_t to) {
  const Record blank{};
  Digits digits;
  for (std::size_t i = from; i < to; ++i) {
    const PagePiece& p = t.pieces[i];
    if (p.kind == PagePiece::Kind::Text || p.kind == PagePiece::Kind::Else || p.kind == PagePiece::Kind::End) continue;
    if (p.kind == PagePiece::Kind::Value && p.field == Field::Now) continue;
    const Value::Kind kind = valueOf(blank, p.field, digits).kind;
    const Value::Kind wanted = p.kind == PagePiece::Kind::Value ? Value::Kind::Text
                               : p.kind == PagePiece::Kind::If  ? Value::Kind::Flag
                                                                : Value::Kind::List;
    if (kind != wanted) {
      const std::string where = "template: " + t.name + ":" + std::to_string(p.line) + ": executing \"" + t.name + "\": ";
      if (kind == Value::Kind::Missing) {
        return where + "can't evaluate field " + std::string(fieldName(p.field)) + " in type " +
               std::string(typeName(blank));
      }
      return where + "field " + std::string(fieldName(p.field)) + " cannot be used here";
    }
    if (p.kind == PagePiece::Kind::Range) {
      if (auto failure = checkFields<FileInfo>(t, i + 1, p.next)) return failure;
      i = p.next;
    }
  }
  return std::nullopt;
}

// Where page bytes go: appended to a buffer, or only counted.
struct Appender {
  std::string& out;
  void literal(std::string_view s) { out.append(s); }
  void value(Escaping e, std::string_view v) {
    switch (e) {
      case Escaping::Text: appendHtmlText(out, v); break;
      case Escaping::Href: appendHrefValue(out, v); break;
      case Escaping::Script: appendScriptString(out, v); break;
    }
  }
};

struct Counter {
  std::size_t size = 0;
  void literal(std::string_view s) { size += s.size(); }
  void value(Escaping e, std::string_view v) {
    switch (e) {
      case Escaping::Text: size += htmlTextSize(v); break;
      case Escaping::Href: size += hrefValueSize(v); break;
      case Escaping::Script: size += scriptStringSize(v); break;
    }
  }
};

// Writes pieces [from, to) for r. The fields were checked against Record
// before any walk, so nothing here can fail.
template <class Sink, class Record>
void walk(const PageTemplate& t, std::size_t from, std::size_t to, const Record& r, std::string_view now,
          Sink& sink) {
  Digits digits;
  for (std::size_t i = from; i < to; ++i) {
    const PagePiece& p = t.pieces[i];
    switch (p.kind) {
      case PagePiece::Kind::Text:
        sink.literal(p.text);
        break;
      case PagePiece::Kind::Value:
        sink.value(p.escaping, p.field == Field::Now ? now : valueOf(r, p.field, digits).text);
        break;
      case PagePiece::Kind::If: {
        const std::size_t end = endOfIf(t, i);
        if (valueOf(r, p.field, digits).flag) {
          walk(t, i + 1, p.next, r, now, sink);
        } else if (p.next != end) {
          walk(t, p.next + 1, end, r, now, sink);
        }
        i = end;
        break;
      }
      case PagePiece::Kind::Range:
        for (const FileInfo& element : elementsOf(r, p.field)) walk(t, i + 1, p.next, element, now, sink);
        i = p.next;
        break;
      case PagePiece::Kind::Else:
      case PagePiece::Kind::End:
        break;
    }
  }
}

const boost::system::result<PageTemplate, std::string>& loadedPage(std::string_view pageName) {
  static const auto error = parseTemplate("error", pageText("error"));
  static const auto directory = parseTemplate("directory", pageText("directory_listing"));
  return pageName == "error" ? error : directory;
}

// The page of that name, checked once against Record.
template <class Record>
boost::system::result<const PageTemplate*, PageFailure> pageFor(std::string_view pageName) {
  if (pageName != "error" && pageName != "directory_listing") {
    return PageFailure{PageFailure::Stage::Parse, "未知模板: " + std::string(pageName)};
  }
  const auto& loaded = loadedPage(pageName);
  if (!loaded) return PageFailure{PageFailure::Stage::Parse, loaded.error()};
  static const std::optional<std::string> errorMisfit =
      loadedPage("error") ? checkFields<Record>(*loadedPage("error"), 0, loadedPage("error")->pieces.size())
                          : std::nullopt;
  static const std::optional<std::string> directoryMisfit =
      loadedPage("directory_listing")
          ? checkFields<Record>(*loadedPage("directory_listing"), 0, loadedPage("directory_listing")->pieces.size())
          : std::nullopt;
  const std::optional<std::string>& misfit = pageName == "error" ? errorMisfit : directoryMisfit;
  if (misfit) return PageFailure{PageFailure::Stage::Execute, *misfit};
  return &*loaded;
}

template <class Record>
std::string renderChecked(const PageTemplate& t, const Record& data, std::string_view nowText) {
  Counter counter;
  walk(t, 0, t.pieces.size(), data, nowText, counter);
  std::string body;
  body.reserve(counter.size);
  Appender appender{body};
  walk(t, 0, t.pieces.size(), data, nowText, appender);
  return body;
}

template <class Record>
boost::system::result<std::string, PageFailure> build(std::string_view pageName, const Record& data,
                                                      std::chrono::system_clock::time_point now) {
  auto page = pageFor<Record>(pageName);
  if (!page) return page.error();
  return renderChecked(**page, data, formatLocalMinute(now));
}

template <class Record>
boost::system::result<std::string, PageFailure> renderAny(const PageTemplate& t, const Record& data,
                                                          std::string_view nowText) {
  if (auto misfit = checkFields<Record>(t, 0, t.pieces.size())) return PageFailure{PageFailure::Stage::Execute, *misfit};
  return renderChecked(t, data, nowText);
}

asio::awaitable<void> send(http::ResponseWriter& w, const boost::system::result<std::string, PageFailure>& page) {
  if (!page) {
    const std::string message = failureText(page.error());
    co_await http::plainError(w, message, 500);
    co_return;
  }
  w.header().set("Content-Type", kHtmlType);
  w.header().set("Content-Length", std::to_string(page->size()));
  const error_code ec = co_await w.write(*page);
  if (ec) http::logWriteFailure(ec);
}

}  // namespace

bool writeLocalMinute(const std::tm& local, char* out) {
  const int year = local.tm_year + 1900;
  if (year < 1000 || year > 9999) return false;
  base::writeTwoDigits(out, 0, year / 100);
  base::writeTwoDigits(out, 2, year % 100);
  out[4] = '-';
  base::writeTwoDigits(out, 5, local.tm_mon + 1);
  out[7] = '-';
  base::writeTwoDigits(out, 8, local.tm_mday);
  out[10] = ' ';
  base::writeTwoDigits(out, 11, local.tm_hour);
  out[13] = ':';
  base::writeTwoDigits(out, 14, local.tm_min);
  return true;
}

std::string formatLocalMinute(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char digits[16];
  if (writeLocalMinute(local, digits)) return std::string(digits, sizeof digits);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return std::string(text, n);
}

std::string formatLocalMinute(std::chrono::system_clock::time_point t) {
  return formatLocalMinute(std::chrono::system_clock::to_time_t(t));
}

void throw_exception_from_error(const PageFailure& failure, const boost::source_location&) {
  throw std::runtime_error(failureText(failure));
}

std::string failureText(const PageFailure& failure) {
  return (failure.stage == PageFailure::Stage::Parse ? "模板解析错误: " : "模板执行错误: ") + failure.detail;
}

boost::system::result<std::string, PageFailure> buildPage(std::string_view pageName, const ErrorPage& data,
                                                          std::chrono::system_clock::time_point now) {
  return build(pageName, data, now);
}

boost::system::result<std::string, PageFailure> buildPage(std::string_view pageName, const DirectoryListing& data,
                                                          std::chrono::system_clock::time_point now) {
  return build(pageName, data, now);
}

boost::system::result<std::string, PageFailure> renderPage(const PageTemplate& page, const ErrorPage& data,
                                                           std::string_view nowText) {
  return renderAny(page, data, nowText);
}

boost::system::result<std::string, PageFailure> renderPage(const PageTemplate& page, const DirectoryListing& data,
                                                           std::string_view nowText) {
  return renderAny(page, data, nowText);
}

namespace {

// The text of a row field; the fields were checked against FileInfo when
// the page was first used.
std::string_view rowText(const FileInfo& r, Field f) {
  switch (f) {
    case Field::Name: return r.Name;
    case Field::Path: return r.Path;
    case Field::Size: return r.Size;
    case Field::ModifiedTime: return r.ModifiedTime;
    default: return {};
  }
}

template <class Plan>
void addLiteral(Plan& plan, std::string_view bytes) {
  if (bytes.empty()) return;
  plan.literalSize += bytes.size();
  if (plan.steps.empty() || plan.steps.back().isValue) plan.steps.emplace_back();
  plan.steps.back().text.append(bytes);
}

// Lays out pieces [from, to) of a row for one setting of its flags, as walk
// would write them.
template <class Plan>
void layOut(const PageTemplate& t, std::size_t from, std::size_t to, const FileInfo& flags, std::string_view now,
            Plan& plan) {
  for (std::size_t i = from; i < to; ++i) {
    const PagePiece& p = t.pieces[i];
    switch (p.kind) {
      case PagePiece::Kind::Text:
        addLiteral(plan, p.text);
        break;
      case PagePiece::Kind::Value:
        if (p.field == Field::Now) {
          std::string escaped;
          Appender a{escaped};
          a.value(p.escaping, now);
          addLiteral(plan, escaped);
        } else {
          auto& step = plan.steps.emplace_back();
          step.isValue = true;
          step.escaping = p.escaping;
          step.field = p.field;
        }
        break;
      case PagePiece::Kind::If: {
        const std::size_t end = endOfIf(t, i);
        Digits digits;
        if (valueOf(flags, p.field, digits).flag) {
          layOut(t, i + 1, p.next, flags, now, plan);
        } else if (p.next != end) {
          layOut(t, p.next + 1, end, flags, now, plan);
        }
        i = end;
        break;
      }
      case PagePiece::Kind::Range:  // a row has no list of its own
        i = p.next;
        break;
      case PagePiece::Kind::Else:
      case PagePiece::Kind::End:
        break;
    }
  }
}

}  // namespace

DirectoryPageWriter::DirectoryPageWriter(const PageTemplate& page, const DirectoryListing& listing, std::string now,
                                         std::size_t rangeAt)
    : page_(&page), listing_(&listing), now_(std::move(now)), rangeAt_(rangeAt) {
  for (int flags = 0; flags < 4; ++flags) {
    FileInfo row;
    row.IsDir = (flags & 1) != 0;
    row.IsParent = (flags & 2) != 0;
    layOut(page, rangeAt_ + 1, page.pieces[rangeAt_].next, row, now_, plans_[flags]);
  }
}

boost::system::result<DirectoryPageWriter, PageFailure> DirectoryPageWriter::make(
    const DirectoryListing& listing, std::chrono::system_clock::time_point now) {
  auto page = pageFor<DirectoryListing>("directory_listing");
  if (!page) return page.error();
  const PageTemplate& t = **page;
  // The rows must be one stretch at the top of the page to be sent one by one.
  for (std::size_t i = 0; i < t.pieces.size(); ++i) {
    const PagePiece& p = t.pieces[i];
    if (p.kind == PagePiece::Kind::Range && p.field == Field::Files) {
      return DirectoryPageWriter(t, listing, formatLocalMinute(now), i);
    }
    if (p.kind == PagePiece::Kind::Range || p.kind == PagePiece::Kind::If) i = p.kind == PagePiece::Kind::If ? endOfIf(t, i) : p.next;
  }
  return PageFailure{PageFailure::Stage::Parse, "template: directory: the rows are not one {{range .Files}} at the top"};
}

std::size_t DirectoryPageWriter::headSize() const {
  Counter c;
  walk(*page_, 0, rangeAt_, *listing_, now_, c);
  return c.size;
}

std::size_t DirectoryPageWriter::rowSize(const FileInfo& row) const {
  const RowPlan& plan = planFor(row);
  std::size_t size = plan.literalSize;
  for (const RowStep& step : plan.steps) {
    if (!step.isValue) continue;
    const std::string_view v = rowText(row, step.field);
    switch (step.escaping) {
      case Escaping::Text: size += htmlTextSize(v); break;
      case Escaping::Href: size += hrefValueSize(v); break;
      case Escaping::Script: size += scriptStringSize(v); break;
    }
  }
  return size;
}

std::size_t DirectoryPageWriter::tailSize() const {
  Counter c;
  walk(*page_, page_->pieces[rangeAt_].next + 1, page_->pieces.size(), *listing_, now_, c);
  return c.size;
}

void DirectoryPageWriter::appendHead(std::string& out) const {
  Appender a{out};
  walk(*page_, 0, rangeAt_, *listing_, now_, a);
}

void DirectoryPageWriter::appendRow(std::string& out, const FileInfo& row) const {
  Appender a{out};
  for (const RowStep& step : planFor(row).steps) {
    if (step.isValue) {
      a.value(step.escaping, rowText(row, step.field));
    } else {
      out.append(step.text);
    }
  }
}

void DirectoryPageWriter::appendTail(std::string& out) const {
  Appender a{out};
  walk(*page_, page_->pieces[rangeAt_].next + 1, page_->pieces.size(), *listing_, now_, a);
}

asio::awaitable<void> renderTemplate(http::ResponseWriter& w, std::string_view pageName, const ErrorPage& data) {
  const auto page = build(pageName, data, std::chrono::system_clock::now());
  co_await send(w, page);
}

asio::awaitable<void> renderTemplate(http::ResponseWriter& w, std::string_view pageName,
                                     const DirectoryListing& data) {
  const auto page = build(pageName, data, std::chrono::system_clock::now());
  co_await send(w, page);
}

namespace {

asio::awaitable<void> sendErrorPage(http::ResponseWriter& w, std::string_view message, int status, bool gzip) {
  const auto page = build("error", ErrorPage{std::string(message), status}, std::chrono::system_clock::now());
  if (!page) {
    // The status stays that of the error being reported.
    const std::string failure = failureText(page.error());
    co_await http::plainError(w, failure, status);
    co_return;
  }
  w.header().set("Content-Type", kHtmlType);
  std::string compressed;
  if (gzip) {
    compressed = gzipPage(*page);
    w.header().set("Content-Encoding", "gzip");
    w.header().set("Vary", "Accept-Encoding");
    w.header().set("Content-Length", std::to_string(compressed.size()));
  }
  w.writeHeader(status);
  const std::string_view body = gzip ? std::string_view(compressed) : std::string_view(*page);
  const error_code ec = co_await w.write(body);
  if (ec) http::logWriteFailure(ec);
}

}  // namespace

asio::awaitable<void> renderError(http::ResponseWriter& w, std::string_view message, int status) {
  co_await sendErrorPage(w, message, status, false);
}

asio::awaitable<void> renderError(http::ResponseWriter& w, const http::Request& req, std::string_view message,
                                  int status) {
  co_await sendErrorPage(w, message, status, acceptsGzip(req));
}

}  // namespace mossgate::pages
