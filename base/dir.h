// Reading a folder's entries.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace base::file {

struct DirEntry {
  std::string name;
  // The entry itself is a folder (a symbolic link is not, whatever it points at).
  bool dir = false;
};

// The entries of `dir` other than "." and "..", sorted by name in byte order. Failures are SysErrors
// ("open /x: No such file or directory" wraps kNotExist).
Result<std::vector<DirEntry>> ReadDir(const std::filesystem::path& dir);

}  // namespace base::file
