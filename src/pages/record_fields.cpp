/*
 * Builds, for each of three page record types, a table that maps field names to functions reading
 * that field from an untyped record pointer. The helper templates take the member pointer as a
 * template argument, so their lambdas capture nothing and convert to plain function pointers. Each
 * table is a function-local static, built on the first call and then shared, so pointers into it
 * stay valid while the program runs.
 */
#include "pages/record_fields.h"

namespace mossgate::pages {
namespace {

// Sets only the accessor that matches kind; the others stay null, so callers must check kind
// first. The record passed in must really be an R, since the cast from void is unchecked. The
// returned view points into the record's own string.
template <class R, std::string R::*M>
FieldAccess textField(std::string_view name) {
  FieldAccess f;
  f.name = name;
  f.kind = FieldAccess::Kind::Text;
  f.text = [](const void* r) -> std::string_view { return static_cast<const R*>(r)->*M; };
  return f;
}

template <class R, std::int64_t R::*M>
FieldAccess integerField(std::string_view name) {
  FieldAccess f;
  f.name = name;
  f.kind = FieldAccess::Kind::Integer;
  f.integer = [](const void* r) -> std::int64_t { return static_cast<const R*>(r)->*M; };
  return f;
}

template <class R, bool R::*M>
FieldAccess flagField(std::string_view name) {
  FieldAccess f;
  f.name = name;
  f.kind = FieldAccess::Kind::Flag;
  f.flag = [](const void* r) -> bool { return static_cast<const R*>(r)->*M; };
  return f;
}

// listAt does not check its index: with listSize 3, only 0 to 2 are valid.
template <class R, class E, std::vector<E> R::*M>
FieldAccess listField(std::string_view name) {
  FieldAccess f;
  f.name = name;
  f.kind = FieldAccess::Kind::List;
  f.listSize = [](const void* r) -> std::size_t { return (static_cast<const R*>(r)->*M).size(); };
  f.listAt = [](const void* r, std::size_t i) -> const void* { return &(static_cast<const R*>(r)->*M)[i]; };
  // Builds the element table first if needed; a record listing its own type would re-enter its own
  // initialisation here.
  f.element = &recordFields<E>();
  return f;
}

}  // namespace

// Matches exactly, case included and without a leading dot: "Name" is found in the FileInfo table,
// ".Name" gives null.
const FieldAccess* RecordFields::find(std::string_view name) const {
  for (const FieldAccess& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

template <>
const RecordFields& recordFields<ErrorPage>() {
  static const RecordFields fields{"pages.ErrorPage",
                                   {textField<ErrorPage, &ErrorPage::Message>("Message"),
                                    integerField<ErrorPage, &ErrorPage::StatusCode>("StatusCode")}};
  return fields;
}

template <>
const RecordFields& recordFields<FileInfo>() {
  static const RecordFields fields{"pages.FileInfo",
                                   {textField<FileInfo, &FileInfo::Name>("Name"),
                                    textField<FileInfo, &FileInfo::Path>("Path"),
                                    textField<FileInfo, &FileInfo::Size>("Size"),
                                    textField<FileInfo, &FileInfo::ModifiedTime>("ModifiedTime"),
                                    flagField<FileInfo, &FileInfo::IsDir>("IsDir"),
                                    flagField<FileInfo, &FileInfo::IsParent>("IsParent")}};
  return fields;
}

template <>
const RecordFields& recordFields<DirectoryListing>() {
  static const RecordFields fields{
      "pages.DirectoryListing",
      {textField<DirectoryListing, &DirectoryListing::Title>("Title"),
       textField<DirectoryListing, &DirectoryListing::DirectoryPath>("DirectoryPath"),
       textField<DirectoryListing, &DirectoryListing::ParentPath>("ParentPath"),
       listField<DirectoryListing, FileInfo, &DirectoryListing::Files>("Files"),
       textField<DirectoryListing, &DirectoryListing::BaseDir>("BaseDir")}};
  return fields;
}

}  // namespace mossgate::pages
