// The media type of a file by its extension: built-in rows, extended once per
// process from the host's MIME databases (the first readable globs2 file, or
// else every mime.types file that exists). On a host with none of them, a
// small table of common types (text, audio, video, archives, fonts) stands in.
//   mimeTypeByExtension(".png")  -> "image/png"
//   mimeTypeByExtension(".PNG")  -> "image/png" (lower-cased when the exact key is unknown)
//   mimeTypeByExtension(".zzz")  -> ""
#pragma once
#include <functional>
#include <unordered_map>
#include <span>
#include <string>
#include <string_view>

namespace mossgate::browse {

class MimeTable {
 public:
  // The built-in rows only.
  MimeTable();

  // Enters type under ext (dot included) when type parses as a media type; a
  // "text/" type without a charset gets "; charset=utf-8". With replace false
  // an ext already known, spelled exactly so, keeps its type. False when
  // nothing was entered.
  bool add(std::string_view ext, std::string_view type, bool replace);

  // Reads a globs2 file (weight:type:*.ext lines); existing rows win.
  void addGlobs(std::string_view text);
  // Reads a mime.types file (type ext ext ... lines); its rows replace.
  void addMimeTypes(std::string_view text);

  // The exact key first, then the lower-cased one; empty when unknown.
  std::string_view lookup(std::string_view ext) const;

 private:
  // Hashed: every file reply looks its type up here.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Table = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;
  Table exact_;
  Table lower_;
};

// The built-in rows extended from files: the first of globsFiles that can be
// opened, and only when none can, every one of mimeTypesFiles that can, in
// order. Files that cannot be read are passed over. When not one file can be
// read, the common types stand in (".txt" and ".md" as text/plain, ".mp4",
// ".mp3", ".zip", ".woff2", ...); with any file read they are not used.
MimeTable loadMimeTable(std::span<const std::string_view> globsFiles,
                        std::span<const std::string_view> mimeTypesFiles);

// Lower-cases an extension: base::lowerCase, bytes that are not UTF-8 kept
// as they are.
std::string lowerExtension(std::string_view ext);

// Names the files the process-wide table is read from instead of the host's
// (tests). Only before the first lookup; false once the table is built.
bool useMimeDatabases(std::span<const std::string_view> globsFiles,
                      std::span<const std::string_view> mimeTypesFiles);

// The process-wide table, loaded from the host's databases on the first call
// (once, even when first calls race) and only read afterwards.
std::string_view mimeTypeByExtension(std::string_view ext);

}  // namespace mossgate::browse
