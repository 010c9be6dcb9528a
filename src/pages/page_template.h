// Parses a page text into a tree of text and actions, and works out, for
// every value the page inserts, which escaping its place needs. No I/O.
//
// Actions:
//   {{.Field}}                      the field of the current record
//   {{now}}                         the current local time, "YYYY-MM-DD HH:MM"
//   {{range .List}} ... {{end}}     the stretch once per element, with its fields
//   {{if .Flag}} ... {{else}} ... {{end}}   ({{else}} may be left out)
// "{{" always opens an action; a page text cannot hold it literally.
//
// Places where a value may be inserted, following the HTML around it:
//   - element text and the title                      -> InsertContext::ElementText
//   - a double-quoted href whose value begins with it  -> InsertContext::HrefValue
//   - a single-quoted string literal inside <script>   -> InsertContext::ScriptString
// An insertion anywhere else (another attribute, further into an href, an
// unquoted value, script code, a style sheet, a comment, a tag's name) is a
// parse error. Both branches of an if, and the body of a range, must end in
// the place where they began.
//
// Comments are removed here, once: <!-- --> in markup, /* */ in style
// sheets, // and /* */ in scripts. The script scanner follows '...', "..."
// and `...` literals (with ${...} inside the last), so "//" inside a string
// stays; regular-expression literals are not recognised and must not hold
// a quote, a backquote, "//" or "/*". A removed block comment leaves a blank
// (a line break in a script when it spanned lines) where it would otherwise
// join two tokens. Everything else is kept byte for byte.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace mossgate::pages {

enum class InsertContext { ElementText, HrefValue, ScriptString };

struct TemplateNode {
  enum class Kind { Text, Field, Now, Range, If };
  Kind kind = Kind::Text;
  std::string text;  // Text: the bytes to send; Field, Range, If: the field name
  InsertContext context = InsertContext::ElementText;  // Field and Now
  int line = 0;                          // line of the action in the page text
  std::vector<TemplateNode> body;        // Range: the repeated stretch; If: the true branch
  std::vector<TemplateNode> elseBody;    // If: the false branch
};

struct ParsedTemplate {
  std::vector<TemplateNode> nodes;
  std::string error;  // empty when the text parsed; else "template: name:line: reason"
};

ParsedTemplate parseTemplate(std::string_view templateName, std::string_view text);

}  // namespace mossgate::pages
