#include "pages/page_template.h"

#include <array>
#include <utility>

#include "base/ascii.h"

namespace mossgate::pages {
namespace {

constexpr std::array<std::pair<std::string_view, Field>, 13> kFields = {{
    {"Message", Field::Message},
    {"StatusCode", Field::StatusCode},
    {"Title", Field::Title},
    {"DirectoryPath", Field::DirectoryPath},
    {"ParentPath", Field::ParentPath},
    {"Files", Field::Files},
    {"BaseDir", Field::BaseDir},
    {"Name", Field::Name},
    {"Path", Field::Path},
    {"Size", Field::Size},
    {"ModifiedTime", Field::ModifiedTime},
    {"IsDir", Field::IsDir},
    {"IsParent", Field::IsParent},
}};

using base::asciiLower;

bool startsWithIgnoringCase(std::string_view text, std::size_t at, std::string_view word) {
  return base::startsWithIgnoreCase(text.substr(at), word);
}

bool isSpace(char c) { return base::kHtmlSpace.find(c) != std::string_view::npos; }
bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == ':';
}

std::string_view trim(std::string_view s) { return base::trimBlanks(s, base::kHtmlSpace); }

// Where the scanner stands in the markup, enough to tell which escaping a
// hole there needs and which comments to remove.
enum class Place : std::uint8_t {
  Element,       // element text (also the title's)
  MarkupComment,
  Tag,           // between "<name" and ">", outside attribute values
  AttrValue,     // inside a quoted attribute value
  Script,        // script code
  ScriptString,  // inside a script literal; quote_ says which
  LineComment,   // script "//"
  BlockComment,  // "/*" in a script or a style sheet
  Style,         // style sheet
  StyleString,
};

class Scanner {
 public:
  // Appends text (a stretch between holes) to out with comments removed,
  // moving the place along.
  void scan(std::string_view text, std::string& out) {
    for (std::size_t i = 0; i < text.size();) i = step(text, i, out);
  }

  // Why a hole of this escaping cannot stand here, after the bytes before;
  // empty when it can.
  std::string_view refusal(Escaping e, std::string_view before) const {
    switch (e) {
      case Escaping::Text:
        if (place_ != Place::Element) return "{{text}} stands outside element text";
        // A value there would name a tag.
        return before.ends_with('<') ? "{{text}} stands right after \"<\"" : "";
      case Escaping::Href:
        return place_ == Place::AttrValue && quote_ == '"' && attrName_ == "href" && attrValueEmpty_
                   ? ""
                   : "{{href}} must open a double-quoted href value";
      case Escaping::Script:
        if (place_ != Place::ScriptString || quote_ != '\'') return "{{js}} stands outside a single-quoted script string";
        if (escapeNext_) return "{{js}} stands inside an escape sequence";
        // A value there could finish a "</script" and end the script.
        for (std::size_t n = 1; n <= 8 && n <= before.size(); ++n) {
          if (startsWithIgnoringCase(before.substr(before.size() - n), 0, std::string_view("</script").substr(0, n))) {
            return "{{js}} could complete \"</script\"";
          }
        }
        return "";
    }
    return "unknown escaping";
  }

  bool inElementText() const { return place_ == Place::Element; }
  // A value inserted into an attribute makes it non-empty.
  void valueInserted() { attrValueEmpty_ = false; }

 private:
  std::size_t step(std::string_view t, std::size_t i, std::string& out) {
    const char c = t[i];
    switch (place_) {
      case Place::Element:
        if (c == '<' && startsWithIgnoringCase(t, i, "<!--")) {
          // "<!-->" and "<!--->" are whole (empty) comments.
          if (t.substr(i + 4).starts_with(">")) return i + 5;
          if (t.substr(i + 4).starts_with("->")) return i + 6;
          place_ = Place::MarkupComment;
          return i + 4;
        }
        if (c == '<' && i + 1 < t.size() && (isNameChar(t[i + 1]) || t[i + 1] == '/' || t[i + 1] == '!')) {
          place_ = Place::Tag;
          closing_ = t[i + 1] == '/';
          tagName_.clear();
          std::size_t at = i + (closing_ ? 2 : 1);
          while (at < t.size() && isNameChar(t[at])) tagName_ += asciiLower(t[at++]);
          attrName_.clear();
          out.append(t.substr(i, at - i));
          return at;
        }
        out += c;
        return i + 1;
      case Place::MarkupComment:
        if (startsWithIgnoringCase(t, i, "-->")) {
          place_ = Place::Element;
          return i + 3;
        }
        return i + 1;
      case Place::Tag:
        out += c;
        if (c == '>') {
          place_ = !closing_ && tagName_ == "script" ? Place::Script
                   : !closing_ && tagName_ == "style" ? Place::Style
                                                      : Place::Element;
        } else if (c == '"' || c == '\'') {
          place_ = Place::AttrValue;
          quote_ = c;
          attrValueEmpty_ = true;
        } else if (isNameChar(c)) {
          if (i == 0 || !isNameChar(t[i - 1])) attrName_.clear();
          attrName_ += asciiLower(c);
        }
        return i + 1;
      case Place::AttrValue:
        out += c;
        if (c == quote_) {
          place_ = Place::Tag;
          attrName_.clear();
        } else {
          attrValueEmpty_ = false;
        }
        return i + 1;
      case Place::Script:
      case Place::Style: {
        const bool script = place_ == Place::Script;
        if (c == '<' && startsWithIgnoringCase(t, i, script ? "</script" : "</style")) {
          place_ = Place::Element;
          return step(t, i, out);
        }
        if (c == '/' && i + 1 < t.size() && t[i + 1] == '*') {
          resumeAt_ = place_;
          place_ = Place::BlockComment;
          commentHadLineBreak_ = false;
          return i + 2;
        }
        if (script && c == '/' && i + 1 < t.size() && t[i + 1] == '/') {
          place_ = Place::LineComment;
          return i + 2;
        }
        out += c;
        if (c == '\'' || c == '"' || (script && c == '`')) {
          quote_ = c;
          place_ = script ? Place::ScriptString : Place::StyleString;
        }
        return i + 1;
      }
      case Place::ScriptString:
      case Place::StyleString:
        out += c;
        if (escapeNext_) {
          escapeNext_ = false;
          return i + 1;
        }
        if (c == '\\') {
          escapeNext_ = true;
          return i + 1;
        }
        if (c == quote_) place_ = place_ == Place::ScriptString ? Place::Script : Place::Style;
        return i + 1;
      case Place::LineComment:
        // The markup ends a script wherever "</script" stands.
        if (c == '\n' || c == '\r' || (c == '<' && startsWithIgnoringCase(t, i, "</script"))) {
          place_ = Place::Script;
          return i;  // the line break itself stays
        }
        return i + 1;
      case Place::BlockComment:
        if (c == '<' && startsWithIgnoringCase(t, i, resumeAt_ == Place::Script ? "</script" : "</style")) {
          place_ = resumeAt_;
          return i;
        }
        if (c == '*' && i + 1 < t.size() && t[i + 1] == '/') {
          place_ = resumeAt_;
          const bool spaced = (!out.empty() && isSpace(out.back())) || (i + 2 < t.size() && isSpace(t[i + 2]));
          if (!spaced) out += (commentHadLineBreak_ && place_ == Place::Script) ? '\n' : ' ';
          return i + 2;
        }
        if (c == '\n' || c == '\r') commentHadLineBreak_ = true;
        return i + 1;
    }
    return i + 1;
  }

  Place place_ = Place::Element;
  Place resumeAt_ = Place::Script;
  char quote_ = '"';
  bool closing_ = false;
  bool attrValueEmpty_ = false;
  bool commentHadLineBreak_ = false;
  bool escapeNext_ = false;  // a backslash in a string escapes the next byte
  std::string tagName_;
  std::string attrName_;
};

}  // namespace

std::string_view fieldName(Field f) {
  if (f == Field::Now) return "now";
  for (const auto& [name, field] : kFields) {
    if (field == f) return name;
  }
  return "?";
}

boost::system::result<PageTemplate, std::string> parseTemplate(std::string_view templateName,
                                                               std::string_view text) {
  PageTemplate page;
  page.name = std::string(templateName);
  Scanner scanner;
  std::vector<std::size_t> open;  // Range and If pieces awaiting their End
  int line = 1;
  const auto fail = [&](std::string_view reason) {
    return boost::system::result<PageTemplate, std::string>(
        boost::system::in_place_error,
        "template: " + std::string(templateName) + ":" + std::to_string(line) + ": " + std::string(reason));
  };
  const auto countLines = [&](std::string_view s) {
    for (const char c : s) line += c == '\n' ? 1 : 0;
  };

  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t hole = text.find("{{", at);
    const std::string_view literal = text.substr(at, hole == std::string_view::npos ? std::string_view::npos : hole - at);
    if (!literal.empty()) {
      if (page.pieces.empty() || page.pieces.back().kind != PagePiece::Kind::Text) page.pieces.emplace_back();
      scanner.scan(literal, page.pieces.back().text);
      countLines(literal);
    }
    if (hole == std::string_view::npos) break;
    const std::size_t close = text.find("}}", hole + 2);
    if (close == std::string_view::npos) return fail("unclosed {{");
    const std::string_view action = trim(text.substr(hole + 2, close - hole - 2));
    at = close + 2;

    const std::size_t blank = action.find(' ');
    const std::string_view verb = action.substr(0, blank);
    const std::string_view argument = blank == std::string_view::npos ? "" : trim(action.substr(blank + 1));
    PagePiece piece;
    piece.line = line;
    if (argument == "now") {
      piece.field = Field::Now;
    } else if (!argument.empty()) {
      bool found = false;
      for (const auto& [name, field] : kFields) {
        if (argument.size() == name.size() + 1 && argument[0] == '.' && argument.substr(1) == name) {
          piece.field = field;
          found = true;
        }
      }
      if (!found) return fail("unknown field \"" + std::string(argument) + "\"");
    }

    const bool takesField = verb == "text" || verb == "href" || verb == "js" || verb == "range" || verb == "if";
    if (takesField == argument.empty()) return fail("malformed {{" + std::string(action) + "}}");
    if (argument == "now" && verb != "text") return fail("now is only element text");

    if (verb == "text" || verb == "href" || verb == "js") {
      piece.kind = PagePiece::Kind::Value;
      piece.escaping = verb == "text" ? Escaping::Text : verb == "href" ? Escaping::Href : Escaping::Script;
      // Both arms are views: with a std::string on one side the result would
      // be a temporary copy, gone before it is looked at.
      const std::string_view before = !page.pieces.empty() && page.pieces.back().kind == PagePiece::Kind::Text
                                          ? std::string_view(page.pieces.back().text)
                                          : std::string_view();
      const std::string_view refusal = scanner.refusal(piece.escaping, before);
      if (!refusal.empty()) return fail(refusal);
      scanner.valueInserted();
    } else {
      if (!scanner.inElementText()) return fail("{{" + std::string(verb) + "}} stands outside element text");
      if (verb == "range" || verb == "if") {
        piece.kind = verb == "range" ? PagePiece::Kind::Range : PagePiece::Kind::If;
        open.push_back(page.pieces.size());
      } else if (verb == "else") {
        if (open.empty() || page.pieces[open.back()].kind != PagePiece::Kind::If) return fail("{{else}} outside {{if}}");
        piece.kind = PagePiece::Kind::Else;
        page.pieces[open.back()].next = page.pieces.size();
        open.back() = page.pieces.size();
      } else if (verb == "end") {
        if (open.empty()) return fail("{{end}} without {{range}} or {{if}}");
        piece.kind = PagePiece::Kind::End;
        page.pieces[open.back()].next = page.pieces.size();
        open.pop_back();
      } else {
        return fail("unknown action {{" + std::string(action) + "}}");
      }
    }
    page.pieces.push_back(std::move(piece));
  }
  if (!open.empty()) {
    line = page.pieces[open.back()].line;
    return fail("{{range}} or {{if}} without {{end}}");
  }
  if (!scanner.inElementText()) return fail("the text ends inside a tag, a comment, a script or a style sheet");
  return page;
}

}  // namespace mossgate::pages
