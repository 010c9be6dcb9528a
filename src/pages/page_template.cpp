#include "pages/page_template.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

namespace mossgate::pages {
namespace {

// Where the scanner stands in the markup.
enum class Mode : std::uint8_t {
  Text,             // element content
  RcData,           // content of <title> or <textarea>: text up to its end tag
  RawOther,         // content of <xmp>, <iframe>, <noembed>, <noframes>, <plaintext>
  Script,           // content of <script>, see Js
  Style,            // content of <style>, see Css
  TagName,          // after "<" and a letter
  InTag,            // between attributes
  AttrName,
  AfterAttrName,
  BeforeAttrValue,
  AttrValueDouble,
  AttrValueSingle,
  AttrValueUnquoted,
  EndTag,           // "</" up to ">"
  Declaration,      // "<!DOCTYPE ...>", "<?...>" and other bogus comments
  HtmlComment,      // "<!--" up to "-->", removed
};

enum class Element : std::uint8_t { Other, Script, Style, Title, Textarea, RawOther };
enum class Js : std::uint8_t { Code, SingleQuoted, DoubleQuoted, Template, LineComment, BlockComment };
enum class Css : std::uint8_t { Code, SingleQuoted, DoubleQuoted, Comment };

struct State {
  Mode mode = Mode::Text;
  Element element = Element::Other;  // the tag being read, or whose content this is
  bool endTag = false;               // the tag being read is an end tag
  bool hrefAttribute = false;        // the attribute being read is href
  bool valueEmpty = true;            // nothing of the attribute value is written yet
  bool escapeNext = false;           // a backslash inside a script or style string
  Js js = Js::Code;
  Css css = Css::Code;
  std::vector<int> templateBraces;   // open "{" count per "${" of a template literal
  friend bool operator==(const State&, const State&) = default;
};

enum class Terminator { EndOfText, Else, End };

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(std::string_view text, std::size_t pos, std::string_view prefix) {
  if (text.size() - pos < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[pos + i]) != prefix[i]) return false;
  }
  return true;
}

std::string_view elementName(Element e) {
  switch (e) {
    case Element::Script: return "script";
    case Element::Style: return "style";
    case Element::Title: return "title";
    case Element::Textarea: return "textarea";
    default: return "";
  }
}

Element classify(std::string_view tag) {
  if (tag == "script") return Element::Script;
  if (tag == "style") return Element::Style;
  if (tag == "title") return Element::Title;
  if (tag == "textarea") return Element::Textarea;
  if (tag == "xmp" || tag == "iframe" || tag == "noembed" || tag == "noframes" || tag == "plaintext")
    return Element::RawOther;
  return Element::Other;
}

std::string describe(const State& s) {
  switch (s.mode) {
    case Mode::Text: return "element text";
    case Mode::RcData: return "the text of <" + std::string(elementName(s.element)) + ">";
    case Mode::RawOther: return "raw text";
    case Mode::Script:
      switch (s.js) {
        case Js::Code: return "script code";
        case Js::SingleQuoted: return "a single-quoted script string";
        case Js::DoubleQuoted: return "a double-quoted script string";
        case Js::Template: return "a script template literal";
        default: return "a script comment";
      }
    case Mode::Style: return s.css == Css::Comment ? "a style sheet comment" : "a style sheet";
    case Mode::TagName: return "a tag name";
    case Mode::InTag: return "a tag";
    case Mode::AttrName:
    case Mode::AfterAttrName: return "an attribute name";
    case Mode::BeforeAttrValue:
    case Mode::AttrValueUnquoted: return "an unquoted attribute value";
    case Mode::AttrValueDouble:
      if (s.hrefAttribute) return "an href value after its start";
      return "a double-quoted attribute value other than href";
    case Mode::AttrValueSingle: return "a single-quoted attribute value";
    case Mode::EndTag: return "an end tag";
    case Mode::Declaration: return "a markup declaration";
    case Mode::HtmlComment: return "a markup comment";
  }
  return "an unknown place";
}

class Parser {
 public:
  Parser(std::string_view name, std::string_view text) : name_(name), text_(text) {}

  ParsedTemplate run() {
    ParsedTemplate result;
    const Terminator t = parseList(result.nodes);
    if (error_.empty() && t != Terminator::EndOfText) fail(lastActionPos_, "unexpected {{" + std::string(t == Terminator::Else ? "else" : "end") + "}}");
    if (error_.empty() && state_.mode != Mode::Text) fail(text_.size(), "page text ends inside " + describe(state_));
    if (!error_.empty()) {
      result.nodes.clear();
      result.error = std::move(error_);
    }
    return result;
  }

 private:
  int lineAt(std::size_t pos) const {
    return 1 + static_cast<int>(std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(std::min(pos, text_.size())), '\n'));
  }

  void fail(std::size_t pos, const std::string& reason) {
    if (!error_.empty()) return;
    error_ = "template: " + std::string(name_) + ":" + std::to_string(lineAt(pos)) + ": " + reason;
  }

  void emit(char c) {
    pending_ += c;
    if (inRawText()) {
      rawTail_ += c;
      if (rawTail_.size() > 16) rawTail_.erase(0, rawTail_.size() - 16);
    }
  }
  void emit(std::string_view s) {
    for (char c : s) emit(c);
  }

  bool inRawText() const {
    return state_.mode == Mode::RcData || state_.mode == Mode::RawOther || state_.mode == Mode::Script ||
           state_.mode == Mode::Style;
  }

  void flush(std::vector<TemplateNode>& out) {
    if (pending_.empty()) return;
    if (!out.empty() && out.back().kind == TemplateNode::Kind::Text) {
      out.back().text += pending_;
    } else {
      TemplateNode node;
      node.kind = TemplateNode::Kind::Text;
      node.text = pending_;
      out.push_back(std::move(node));
    }
    pending_.clear();
  }

  // True when what was written of a raw-text element so far ends with a
  // beginning of its end tag, which an action could complete.
  bool tailCouldEndElement() const {
    const std::size_t lt = rawTail_.rfind('<');
    if (lt == std::string::npos) return false;
    std::string_view rest = std::string_view(rawTail_).substr(lt + 1);
    if (rest.empty()) return true;
    if (rest[0] != '/') return false;
    rest.remove_prefix(1);
    std::string_view name = elementName(state_.element);
    if (state_.mode == Mode::RawOther) return true;  // any name: be strict
    if (rest.size() > name.size()) return false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (lower(rest[i]) != name[i]) return false;
    }
    return true;
  }

  bool controlAllowed() const {
    switch (state_.mode) {
      case Mode::Text:
      case Mode::RcData:
      case Mode::InTag:
      case Mode::AttrValueDouble:
      case Mode::AttrValueSingle:
        return true;
      case Mode::Script:
        return state_.js != Js::LineComment && state_.js != Js::BlockComment && !state_.escapeNext;
      case Mode::Style:
        return state_.css != Css::Comment && !state_.escapeNext;
      default:
        return false;
    }
  }

  std::optional<InsertContext> insertContext() const {
    switch (state_.mode) {
      case Mode::Text:
      case Mode::RcData:
        return InsertContext::ElementText;
      case Mode::AttrValueDouble:
        if (state_.hrefAttribute && state_.valueEmpty) return InsertContext::HrefValue;
        return std::nullopt;
      case Mode::Script:
        if (state_.js == Js::SingleQuoted && !state_.escapeNext) return InsertContext::ScriptString;
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

  // Reads nodes up to {{else}}, {{end}} or the end of the text.
  Terminator parseList(std::vector<TemplateNode>& out) {
    while (error_.empty() && pos_ < text_.size()) {
      if (text_.compare(pos_, 2, "{{") == 0) {
        flush(out);
        if (auto t = parseAction(out)) return *t;
        continue;
      }
      step();
    }
    flush(out);
    return Terminator::EndOfText;
  }

  static std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
  }

  static bool isFieldName(std::string_view s) {
    if (s.size() < 2 || s[0] != '.') return false;
    for (std::size_t i = 1; i < s.size(); ++i) {
      const char c = s[i];
      if (!(isLetter(c) || c == '_' || (i > 1 && c >= '0' && c <= '9'))) return false;
    }
    return true;
  }

  // Handles one action at pos_; a terminator when it was {{else}} or {{end}}.
  std::optional<Terminator> parseAction(std::vector<TemplateNode>& out) {
    const std::size_t start = pos_;
    lastActionPos_ = start;
    const std::size_t close = text_.find("}}", start + 2);
    if (close == std::string_view::npos) {
      fail(start, "unclosed action");
      return std::nullopt;
    }
    const std::string_view action = trim(text_.substr(start + 2, close - start - 2));
    pos_ = close + 2;
    const int line = lineAt(start);

    const bool isControl = action == "else" || action == "end" || action.starts_with("range ") ||
                           action.starts_with("if ");
    if (isControl) {
      if (!controlAllowed() || (inRawText() && tailCouldEndElement())) {
        fail(start, "{{" + std::string(action) + "}} in " + describe(state_));
        return std::nullopt;
      }
      if (action == "else") return Terminator::Else;
      if (action == "end") return Terminator::End;
      const bool isRange = action.starts_with("range ");
      const std::string_view field = trim(action.substr(isRange ? 6 : 3));
      if (!isFieldName(field)) {
        fail(start, "expected a field such as .Name after \"" + std::string(isRange ? "range" : "if") + "\"");
        return std::nullopt;
      }
      TemplateNode node;
      node.kind = isRange ? TemplateNode::Kind::Range : TemplateNode::Kind::If;
      node.text = std::string(field.substr(1));
      node.line = line;
      const State before = state_;
      const std::string tailBefore = rawTail_;
      Terminator t = parseList(node.body);
      if (!error_.empty()) return std::nullopt;
      if (t == Terminator::EndOfText) {
        fail(start, "{{" + std::string(action) + "}} has no {{end}}");
        return std::nullopt;
      }
      if (isRange) {
        if (t == Terminator::Else) {
          fail(lastActionPos_, "{{else}} inside {{range}} is not supported");
          return std::nullopt;
        }
        if (!(state_ == before)) {
          fail(start, "{{range}} body ends in " + describe(state_) + " but starts in " + describe(before));
          return std::nullopt;
        }
      } else {
        const State thenEnd = state_;
        if (t == Terminator::Else) {
          state_ = before;
          rawTail_ = tailBefore;
          t = parseList(node.elseBody);
          if (!error_.empty()) return std::nullopt;
          if (t != Terminator::End) {
            fail(start, t == Terminator::Else ? "{{if}} has two {{else}}" : "{{if}} has no {{end}}");
            return std::nullopt;
          }
        } else {
          state_ = before;
        }
        if (!(state_ == thenEnd)) {
          fail(start, "{{if}} branches end in different places: " + describe(thenEnd) + " and " + describe(state_));
          return std::nullopt;
        }
      }
      out.push_back(std::move(node));
      return std::nullopt;
    }

    TemplateNode node;
    node.line = line;
    if (action == "now") {
      node.kind = TemplateNode::Kind::Now;
    } else if (isFieldName(action)) {
      node.kind = TemplateNode::Kind::Field;
      node.text = std::string(action.substr(1));
    } else {
      fail(start, "unknown action {{" + std::string(action) + "}}");
      return std::nullopt;
    }
    const std::optional<InsertContext> context = insertContext();
    if (!context || (inRawText() && tailCouldEndElement())) {
      fail(start, "cannot insert {{" + std::string(action) + "}} in " + describe(state_));
      return std::nullopt;
    }
    node.context = *context;
    if (state_.mode == Mode::AttrValueDouble) state_.valueEmpty = false;
    out.push_back(std::move(node));
    return std::nullopt;
  }

  char at(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

  // After a removed block comment: a blank, or a line break in a script when
  // the comment spanned lines, unless whitespace already separates the sides.
  void separateAfterBlockComment(bool script) {
    const bool spaceBefore = !pending_.empty() && isSpace(pending_.back());
    const bool spaceAfter = pos_ >= text_.size() || isSpace(text_[pos_]);
    if (script && commentHadLineBreak_) {
      const bool breakBefore = !pending_.empty() && pending_.back() == '\n';
      const bool breakAfter = pos_ < text_.size() && (text_[pos_] == '\n' || text_[pos_] == '\r');
      if (!breakBefore && !breakAfter) emit('\n');
      return;
    }
    if (!spaceBefore && !spaceAfter) emit(' ');
  }

  void closeTag() {
    emit('>');
    ++pos_;
    const Element e = state_.element;
    const bool end = state_.endTag;
    state_ = State{};
    rawTail_.clear();
    if (end) return;
    state_.element = e;
    switch (e) {
      case Element::Script: state_.mode = Mode::Script; break;
      case Element::Style: state_.mode = Mode::Style; break;
      case Element::Title:
      case Element::Textarea: state_.mode = Mode::RcData; break;
      case Element::RawOther: state_.mode = Mode::RawOther; break;
      case Element::Other: state_.element = Element::Other; state_.mode = Mode::Text; break;
    }
  }

  // The end tag of a raw-text element: "</name" then a blank, "/" or ">".
  bool atEndTagOf(Element e) const {
    std::string_view name = elementName(e);
    if (e == Element::RawOther) {
      if (text_.compare(pos_, 2, "</") != 0) return false;
      // Any end tag of the kinds that open raw text closes it for our purposes.
      for (std::string_view n : {"xmp", "iframe", "noembed", "noframes"}) {
        if (startsWithNoCase(text_, pos_ + 2, n)) return true;
      }
      return false;
    }
    if (text_.compare(pos_, 2, "</") != 0 || !startsWithNoCase(text_, pos_ + 2, name)) return false;
    const char after = at(pos_ + 2 + name.size());
    return isSpace(after) || after == '/' || after == '>';
  }

  void enterEndTag() {
    state_ = State{};
    state_.mode = Mode::EndTag;
    rawTail_.clear();
    emit("</");
    pos_ += 2;
  }

  // Advances over one piece of static text, writing what the client gets.
  void step() {
    const char c = text_[pos_];
    switch (state_.mode) {
      case Mode::Text:
        if (c == '<') {
          const char next = at(pos_ + 1);
          if (isLetter(next)) {
            emit(c);
            ++pos_;
            state_.mode = Mode::TagName;
            state_.endTag = false;
            tagName_.clear();
            return;
          }
          if (next == '/') {
            enterEndTag();
            return;
          }
          if (text_.compare(pos_, 4, "<!--") == 0) {
            pos_ += 4;
            state_.mode = Mode::HtmlComment;
            // "<!-->" and "<!--->" are complete (empty) comments.
            if (at(pos_) == '>') { ++pos_; state_.mode = Mode::Text; }
            else if (text_.compare(pos_, 2, "->") == 0) { pos_ += 2; state_.mode = Mode::Text; }
            return;
          }
          if (next == '!' || next == '?') {
            emit(c);
            ++pos_;
            state_.mode = Mode::Declaration;
            return;
          }
          if (text_.compare(pos_ + 1, 2, "{{") == 0) {
            fail(pos_, "an action right after \"<\" could open a tag");
            return;
          }
        }
        emit(c);
        ++pos_;
        return;

      case Mode::HtmlComment:
        if (text_.compare(pos_, 3, "-->") == 0) {
          pos_ += 3;
          state_.mode = Mode::Text;
        } else if (text_.compare(pos_, 4, "--!>") == 0) {
          pos_ += 4;
          state_.mode = Mode::Text;
        } else {
          ++pos_;
        }
        return;

      case Mode::Declaration:
      case Mode::EndTag:
        emit(c);
        ++pos_;
        if (c == '>') state_ = State{};
        return;

      case Mode::TagName:
        if (isSpace(c) || c == '/' || c == '>') {
          state_.element = classify(tagName_);
          state_.mode = Mode::InTag;
          if (c == '>') { closeTag(); return; }
          emit(c);
          ++pos_;
          return;
        }
        tagName_ += lower(c);
        emit(c);
        ++pos_;
        return;

      case Mode::InTag:
        if (c == '>') { closeTag(); return; }
        if (!isSpace(c) && c != '/') {
          state_.mode = Mode::AttrName;
          attrName_.clear();
          attrName_ += lower(c);
        }
        emit(c);
        ++pos_;
        return;

      case Mode::AttrName:
        if (isSpace(c) || c == '/' || c == '>' || c == '=') {
          state_.hrefAttribute = attrName_ == "href";
          state_.mode = Mode::AfterAttrName;
          return;  // looked at again in the new mode
        }
        attrName_ += lower(c);
        emit(c);
        ++pos_;
        return;

      case Mode::AfterAttrName:
        if (c == '=') { state_.mode = Mode::BeforeAttrValue; emit(c); ++pos_; return; }
        if (c == '>') { closeTag(); return; }
        if (c == '/') { state_.mode = Mode::InTag; state_.hrefAttribute = false; emit(c); ++pos_; return; }
        if (!isSpace(c)) {
          state_.mode = Mode::AttrName;
          state_.hrefAttribute = false;
          attrName_.clear();
          attrName_ += lower(c);
        }
        emit(c);
        ++pos_;
        return;

      case Mode::BeforeAttrValue:
        if (c == '>') { closeTag(); return; }
        if (c == '"') state_.mode = Mode::AttrValueDouble;
        else if (c == '\'') state_.mode = Mode::AttrValueSingle;
        else if (!isSpace(c)) state_.mode = Mode::AttrValueUnquoted;
        state_.valueEmpty = true;
        emit(c);
        ++pos_;
        return;

      case Mode::AttrValueDouble:
      case Mode::AttrValueSingle:
        if (c == (state_.mode == Mode::AttrValueDouble ? '"' : '\'')) {
          state_.mode = Mode::InTag;
          state_.hrefAttribute = false;
          state_.valueEmpty = true;
        } else {
          state_.valueEmpty = false;
        }
        emit(c);
        ++pos_;
        return;

      case Mode::AttrValueUnquoted:
        if (c == '>') { closeTag(); return; }
        if (isSpace(c)) {
          state_.mode = Mode::InTag;
          state_.hrefAttribute = false;
          state_.valueEmpty = true;
        }
        emit(c);
        ++pos_;
        return;

      case Mode::RcData:
      case Mode::RawOther:
        if (atEndTagOf(state_.element)) { enterEndTag(); return; }
        emit(c);
        ++pos_;
        return;

      case Mode::Script:
        stepScript(c);
        return;

      case Mode::Style:
        stepStyle(c);
        return;
    }
  }

  void stepScript(char c) {
    if (atEndTagOf(Element::Script)) { enterEndTag(); return; }
    if (text_.compare(pos_, 4, "<!--") == 0) {
      fail(pos_, "\"<!--\" inside a script is not supported");
      return;
    }
    State& s = state_;
    switch (s.js) {
      case Js::Code:
        if (c == '/' && at(pos_ + 1) == '/') { s.js = Js::LineComment; pos_ += 2; return; }
        if (c == '/' && at(pos_ + 1) == '*') {
          s.js = Js::BlockComment;
          commentHadLineBreak_ = false;
          pos_ += 2;
          return;
        }
        if (c == '\'') s.js = Js::SingleQuoted;
        else if (c == '"') s.js = Js::DoubleQuoted;
        else if (c == '`') s.js = Js::Template;
        else if (c == '{' && !s.templateBraces.empty()) ++s.templateBraces.back();
        else if (c == '}' && !s.templateBraces.empty()) {
          if (s.templateBraces.back() == 0) {
            s.templateBraces.pop_back();
            s.js = Js::Template;
          } else {
            --s.templateBraces.back();
          }
        }
        emit(c);
        ++pos_;
        return;
      case Js::SingleQuoted:
      case Js::DoubleQuoted:
      case Js::Template:
        if (s.escapeNext) {
          s.escapeNext = false;
        } else if (c == '\\') {
          s.escapeNext = true;
        } else if ((c == '\'' && s.js == Js::SingleQuoted) || (c == '"' && s.js == Js::DoubleQuoted) ||
                   (c == '`' && s.js == Js::Template)) {
          s.js = Js::Code;
        } else if ((c == '\n' || c == '\r') && s.js != Js::Template) {
          fail(pos_, "line break inside a script string");
          return;
        } else if (c == '$' && at(pos_ + 1) == '{' && s.js == Js::Template) {
          s.templateBraces.push_back(0);
          s.js = Js::Code;
          emit("${");
          pos_ += 2;
          return;
        }
        emit(c);
        ++pos_;
        return;
      case Js::LineComment:
        if (c == '\n' || c == '\r') {
          s.js = Js::Code;
          emit(c);
        }
        ++pos_;
        return;
      case Js::BlockComment:
        if (c == '*' && at(pos_ + 1) == '/') {
          s.js = Js::Code;
          pos_ += 2;
          separateAfterBlockComment(true);
          return;
        }
        if (c == '\n' || c == '\r') commentHadLineBreak_ = true;
        ++pos_;
        return;
    }
  }

  void stepStyle(char c) {
    if (atEndTagOf(Element::Style)) { enterEndTag(); return; }
    State& s = state_;
    switch (s.css) {
      case Css::Code:
        if (c == '/' && at(pos_ + 1) == '*') { s.css = Css::Comment; pos_ += 2; return; }
        if (c == '\'') s.css = Css::SingleQuoted;
        else if (c == '"') s.css = Css::DoubleQuoted;
        emit(c);
        ++pos_;
        return;
      case Css::SingleQuoted:
      case Css::DoubleQuoted:
        if (s.escapeNext) {
          s.escapeNext = false;
        } else if (c == '\\') {
          s.escapeNext = true;
        } else if ((c == '\'' && s.css == Css::SingleQuoted) || (c == '"' && s.css == Css::DoubleQuoted) ||
                   c == '\n') {
          s.css = Css::Code;  // a line break ends a broken string, as style sheets read it
        }
        emit(c);
        ++pos_;
        return;
      case Css::Comment:
        if (c == '*' && at(pos_ + 1) == '/') {
          s.css = Css::Code;
          pos_ += 2;
          separateAfterBlockComment(false);
          return;
        }
        ++pos_;
        return;
    }
  }

  std::string_view name_;
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t lastActionPos_ = 0;
  State state_;
  std::string pending_;   // static text not yet placed in a node
  std::string rawTail_;   // the last bytes written inside the current raw-text element
  std::string tagName_;
  std::string attrName_;
  bool commentHadLineBreak_ = false;
  std::string error_;
};

}  // namespace

ParsedTemplate parseTemplate(std::string_view templateName, std::string_view text) {
  return Parser(templateName, text).run();
}

}  // namespace mossgate::pages
