// Reads a page text into pieces: literal bytes (comments removed) and the
// holes where values go, each hole naming its escaping. A hole whose
// surroundings do not fit its escaping is refused when the text is read, so
// a value can only ever be written the way its place needs. No I/O.
//
// Holes, as the .html texts write them:
//   {{text .Field}}   element text or the title: appendHtmlText
//   {{href .Field}}   the whole start of a double-quoted href: appendHrefValue
//   {{js .Field}}     inside a single-quoted string of a script: appendScriptString
//   {{text now}}      the local time of rendering, "YYYY-MM-DD HH:MM"
// and, in element text only:
//   {{range .Files}} ... {{end}}               once per row
//   {{if .IsDir}} ... {{else}} ... {{end}}     ({{else}} may be left out)
// "{{" always opens a hole; a page text cannot hold it literally.
//
// Comments are removed here, once: <!-- --> in markup, /* */ in style sheets
// and scripts, // in scripts. A script's '...', "..." and `...` literals are
// followed, so "//" inside a string stays; regular-expression literals are not
// recognised and must not hold a quote or a comment opener. A removed block
// comment leaves a blank (a line break in a script when it spanned lines)
// unless whitespace already separates its two sides.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

namespace mossgate::pages {

enum class Escaping : std::uint8_t { Text, Href, Script };

// Every name a page may use; which record holds which is the binder's
// business (render_template.cpp).
enum class Field : std::uint8_t {
  Message, StatusCode,                                  // ErrorPage
  Title, DirectoryPath, ParentPath, Files, BaseDir,     // DirectoryListing
  Name, Path, Size, ModifiedTime, IsDir, IsParent,      // FileInfo
  Now,
};
std::string_view fieldName(Field f);

struct PagePiece {
  enum class Kind : std::uint8_t { Text, Value, Range, If, Else, End };
  Kind kind = Kind::Text;
  Escaping escaping = Escaping::Text;  // Value
  Field field = Field::Now;            // Value, Range, If
  int line = 0;                        // of the hole in the page text
  std::size_t next = 0;                // Range, If: its Else or End; Else: its End
  std::string text;                    // Text: the bytes to send
};

struct PageTemplate {
  std::string name;
  std::vector<PagePiece> pieces;
};

// A refusal reads "template: name:line: reason".
boost::system::result<PageTemplate, std::string> parseTemplate(std::string_view templateName,
                                                               std::string_view text);

}  // namespace mossgate::pages
