#include "pages/page_program.h"

#include <algorithm>
#include <charconv>

#include "pages/escape.h"

namespace mossgate::pages {
namespace {

using Op = PageProgram::Op;
using Kind = FieldAccess::Kind;

struct Binder {
  std::string_view templateName;

  Op failure(const TemplateNode& node, std::string_view action, const std::string& reason) const {
    Op op;
    op.kind = Op::Kind::Fail;
    op.text = "template: " + std::string(templateName) + ":" + std::to_string(node.line) + ": executing \"" +
              std::string(templateName) + "\" at <" + std::string(action) + ">: " + reason;
    return op;
  }

  std::vector<Op> bind(const std::vector<TemplateNode>& nodes, const RecordFields& fields) const {
    std::vector<Op> ops;
    ops.reserve(nodes.size());
    for (const TemplateNode& node : nodes) ops.push_back(bindOne(node, fields));
    return ops;
  }

  Op bindOne(const TemplateNode& node, const RecordFields& fields) const {
    Op op;
    op.context = node.context;
    switch (node.kind) {
      case TemplateNode::Kind::Text:
        op.kind = Op::Kind::Text;
        op.text = node.text;
        return op;
      case TemplateNode::Kind::Now:
        op.kind = Op::Kind::Now;
        return op;
      default:
        break;
    }
    const std::string action = "." + node.text;
    const FieldAccess* field = fields.find(node.text);
    if (field == nullptr) {
      return failure(node, action,
                     "can't evaluate field " + node.text + " in type " + std::string(fields.typeName));
    }
    op.field = field;
    switch (node.kind) {
      case TemplateNode::Kind::Field:
        if (field->kind == Kind::List) return failure(node, action, "a list cannot be written as text");
        op.kind = Op::Kind::Insert;
        return op;
      case TemplateNode::Kind::Range:
        if (field->kind != Kind::List) return failure(node, action, "range can't iterate over " + node.text);
        op.kind = Op::Kind::Range;
        op.body = bind(node.body, *field->element);
        return op;
      case TemplateNode::Kind::If:
        op.kind = Op::Kind::If;
        op.body = bind(node.body, fields);
        op.elseBody = bind(node.elseBody, fields);
        return op;
      default:
        return op;
    }
  }
};

void appendEscaped(std::string& out, InsertContext context, std::string_view value) {
  switch (context) {
    case InsertContext::ElementText: appendHtmlText(out, value); return;
    case InsertContext::HrefValue: appendHrefValue(out, value); return;
    case InsertContext::ScriptString: appendScriptString(out, value); return;
  }
}

bool truth(const FieldAccess& f, const void* record) {
  switch (f.kind) {
    case Kind::Text: return !f.text(record).empty();
    case Kind::Integer: return f.integer(record) != 0;
    case Kind::Flag: return f.flag(record);
    case Kind::List: return f.listSize(record) != 0;
  }
  return false;
}

struct Runner {
  std::string_view nowText;
  std::string& out;
  std::string& error;

  bool run(const std::vector<Op>& ops, const void* record) {
    for (const Op& op : ops) {
      switch (op.kind) {
        case Op::Kind::Text:
          out.append(op.text);
          break;
        case Op::Kind::Insert:
          insert(op, record);
          break;
        case Op::Kind::Now:
          appendEscaped(out, op.context, nowText);
          break;
        case Op::Kind::Range: {
          const std::size_t n = op.field->listSize(record);
          for (std::size_t i = 0; i < n; ++i) {
            if (!run(op.body, op.field->listAt(record, i))) return false;
          }
          break;
        }
        case Op::Kind::If:
          if (!run(truth(*op.field, record) ? op.body : op.elseBody, record)) return false;
          break;
        case Op::Kind::Fail:
          error = op.text;
          return false;
      }
    }
    return true;
  }

  void insert(const Op& op, const void* record) {
    const FieldAccess& f = *op.field;
    switch (f.kind) {
      case Kind::Text:
        appendEscaped(out, op.context, f.text(record));
        return;
      case Kind::Integer: {
        char digits[24];
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, f.integer(record));
        appendEscaped(out, op.context, std::string_view(digits, static_cast<std::size_t>(end - digits)));
        return;
      }
      case Kind::Flag:
        appendEscaped(out, op.context, f.flag(record) ? "true" : "false");
        return;
      case Kind::List:
        return;  // refused when binding
    }
  }
};

std::size_t estimate(const std::vector<Op>& ops, const void* record) {
  std::size_t total = 0;
  for (const Op& op : ops) {
    switch (op.kind) {
      case Op::Kind::Text: total += op.text.size(); break;
      case Op::Kind::Now: total += 16; break;
      case Op::Kind::Insert:
        if (op.field->kind == Kind::Text) {
          const std::size_t n = op.field->text(record).size();
          // Links percent-encode every non-ASCII byte; text rarely grows.
          total += op.context == InsertContext::HrefValue ? n * 3 : n + n / 8 + 8;
        } else {
          total += 20;
        }
        break;
      case Op::Kind::Range: {
        const std::size_t n = op.field->listSize(record);
        for (std::size_t i = 0; i < n; ++i) total += estimate(op.body, op.field->listAt(record, i));
        break;
      }
      case Op::Kind::If: total += std::max(estimate(op.body, record), estimate(op.elseBody, record)); break;
      case Op::Kind::Fail: break;
    }
  }
  return total;
}

}  // namespace

PageProgram PageProgram::compile(std::string_view templateName, const ParsedTemplate& parsed,
                                 const RecordFields& fields) {
  PageProgram program;
  if (!parsed.error.empty()) {
    program.parseError_ = parsed.error;
    return program;
  }
  program.ops_ = Binder{templateName}.bind(parsed.nodes, fields);
  return program;
}

bool PageProgram::execute(const void* record, std::string_view nowText, std::string& out,
                          std::string& error) const {
  if (!parseError_.empty()) {
    error = parseError_;
    return false;
  }
  return Runner{nowText, out, error}.run(ops_, record);
}

std::size_t PageProgram::estimateSize(const void* record) const { return estimate(ops_, record); }

}  // namespace mossgate::pages
