// A parsed page bound to the fields of one record type: every field name is
// resolved once, so executing the page is a walk over text pieces and
// function pointers that appends to one buffer.
//
//   PageProgram p = PageProgram::compile("error", parseTemplate("error", text),
//                                        recordFields<ErrorPage>());
//   std::string out, error;
//   p.execute(&page, "2024-03-05 14:07", out, error);
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "pages/page_template.h"
#include "pages/record_fields.h"

namespace mossgate::pages {

class PageProgram {
 public:
  // A page that did not parse keeps its parse error. A field the record
  // lacks (or a field used in a way its kind does not allow) is not a parse
  // error: it fails the execution that reaches it.
  static PageProgram compile(std::string_view templateName, const ParsedTemplate& parsed,
                             const RecordFields& fields);

  const std::string& parseError() const { return parseError_; }

  // Appends the page for record (of the type compiled for) to out. On
  // failure returns false with the engine's message in error; out then holds
  // a partial page that must not be sent. nowText is what {{now}} writes.
  bool execute(const void* record, std::string_view nowText, std::string& out, std::string& error) const;

  // A size guess for the page of record, so the buffer grows once.
  std::size_t estimateSize(const void* record) const;

  struct Op {
    enum class Kind { Text, Insert, Now, Range, If, Fail };
    Kind kind = Kind::Text;
    InsertContext context = InsertContext::ElementText;
    std::string text;                    // Text: bytes; Fail: the message
    const FieldAccess* field = nullptr;  // Insert, Range, If
    std::vector<Op> body, elseBody;
  };

 private:
  std::string parseError_;
  std::vector<Op> ops_;
};

}  // namespace mossgate::pages
