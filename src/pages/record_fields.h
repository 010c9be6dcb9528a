// The fields of the page records as a page sees them: name, kind and how to
// read them from a record. Field names are resolved against these tables once,
// when a page is compiled, so rendering only follows function pointers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "pages/page_data.h"

namespace mossgate::pages {

struct RecordFields;

struct FieldAccess {
  enum class Kind { Text, Integer, Flag, List };
  std::string_view name;
  Kind kind = Kind::Text;
  std::string_view (*text)(const void* record) = nullptr;
  std::int64_t (*integer)(const void* record) = nullptr;
  bool (*flag)(const void* record) = nullptr;
  std::size_t (*listSize)(const void* record) = nullptr;
  const void* (*listAt)(const void* record, std::size_t i) = nullptr;
  const RecordFields* element = nullptr;  // List: the fields of its elements
};

struct RecordFields {
  std::string_view typeName;  // as messages show it, "pages.FileInfo"
  std::vector<FieldAccess> fields;

  // The field of that name, or null.
  const FieldAccess* find(std::string_view name) const;
};

template <class Record>
const RecordFields& recordFields();

template <> const RecordFields& recordFields<ErrorPage>();
template <> const RecordFields& recordFields<FileInfo>();
template <> const RecordFields& recordFields<DirectoryListing>();

}  // namespace mossgate::pages
