/*
 * Lists a folder through readdir and sorts the result, because the system returns entries in no
 * fixed order.
 */
#include "base/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file.h"

namespace base::file {

Result<std::vector<DirEntry>> ReadDir(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(SysError("open", dir, errno));
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only a cleared errno tells them apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        // Saved first, since closedir may overwrite errno.
        const int err = errno;
        ::closedir(d);
        return Fail(SysError("read", dir, err));
      }
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), false};
    if (e->d_type == DT_DIR) {
      entry.dir = true;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      // Some file systems leave the type unknown. Not following links keeps a link to a folder
      // from counting as one; if the stat fails, the entry is still listed, as a non-folder.
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.dir = S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace base::file
