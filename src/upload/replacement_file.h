// Writes a file that replaces its destination only once it is whole: the
// bytes go into a new hidden file beside it (".mossgate-upload-" and a random
// suffix, created exclusively, 0666 less the file-creation mask), which is
// renamed over the destination on commit and removed otherwise. An existing
// file is therefore never truncated or half-written, and a symbolic link at
// the destination is replaced, never written through.
//
// Refusals keep the forms an in-place create would give: a destination that
// is a directory is "open <dest>: is a directory", one that exists but may
// not be written is "open <dest>: permission denied", a name holding a NUL
// byte is "open <dest>: invalid argument".
#pragma once
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "base/sys_file.h"

namespace mossgate::upload {

class ReplacementFile {
 public:
  ReplacementFile() = default;
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;
  // Removes the hidden file unless it was committed.
  ~ReplacementFile();

  using Outcome = boost::system::result<void, base::SysError>;

  // Prepares to replace destination, a direct child of directory. A failure
  // names "open" and the destination ("open /srv/a: is a directory").
  Outcome open(std::string_view directory, std::string_view destination);

  // Writes all of bytes; a failure names "write" and the destination.
  Outcome write(std::string_view bytes);

  // Closes the hidden file; a failure to close is ignored.
  void close();

  // Closes and renames the hidden file over the destination. A failure names
  // "rename" and "<hidden> <dest>" (the hidden file removed).
  Outcome commit();

  // Closes and removes the hidden file; the destination stays as it was.
  void abandon();

 private:
  std::string destination_;
  std::string temporary_;  // empty once committed or abandoned
  base::FileDescriptor fd_;
};

}  // namespace mossgate::upload
