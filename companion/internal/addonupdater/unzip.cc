// Unpacking a release archive within its limits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <string>
#include <utility>

#include "base/file.h"
#include "base/text.h"
#include "companion/internal/addonupdater/addonupdater.h"
#include "companion/internal/addonupdater/internal.h"
#include "companion/internal/updater/ziparchive.h"

namespace addonupdater {
namespace fs = std::filesystem;

namespace internal {

// Builds the result as a stack of parts, so "a/./b/../c" becomes "a/c" and a doubled slash
// vanishes. The parts are views into p, and their text is copied only when they are joined.
// Nothing on disk is looked at.
std::string cleanSlashPath(std::string_view p) {
  const bool rooted = p.starts_with('/');
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      // A ".." takes away the name before it. With no name left to take, a relative path keeps it,
      // so "a/../../b" becomes "../b" and unsafe() can see it; a rooted path drops it, since
      // nothing lies above the root.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
    } else {
      out.push_back(part);
    }
    i = j + 1;
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s.push_back('/');
    s.append(out[k]);
  }
  if (s.empty()) s = ".";
  return s;
}

}  // namespace internal

namespace {

using updater::ziparchive::Fd;
using updater::ziparchive::Zip;
using updater::ziparchive::ZipFile;

enum class Kind { kFile, kDir, kSpecial };

// The entry's kind from the mode the archive records; a name ending in "/" marks a folder.
Kind kindOf(zip_t* z, zip_uint64_t index, std::string_view name) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  Kind k = Kind::kFile;
  // Only Unix and macOS entries are asked for a mode, which sits in the high 16 bits of the
  // attributes. For the rest the trailing slash alone decides.
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attr) == 0 &&
      (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X)) {
    const mode_t m = static_cast<mode_t>(attr >> 16);
    switch (m & S_IFMT) {
      // A mode without type bits counts as a regular file. Leaving the switch instead of returning
      // lets the slash check below still turn the entry into a folder.
      case 0:
      case S_IFREG: break;
      case S_IFDIR: k = Kind::kDir; break;
      default: return Kind::kSpecial;  // link, device, pipe, socket or no known type
    }
  }
  if (name.ends_with('/')) k = Kind::kDir;
  return k;
}

// Returns true when the name must be refused. Only after false are both outputs complete:
// "LumivarWexal/./a.lua" gives "LumivarWexal/a.lua" and the pieces "LumivarWexal" and "a.lua", so
// pieces then has at least one element.
bool unsafe(std::string_view n, std::string* cleaned, std::vector<std::string>* pieces) {
  // The length 3 is spelled out because the set ends in a NUL, which a view made from the bare
  // literal would lose.
  if (n.empty() || n.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos || n.starts_with('/')) {
    return true;
  }
  if (n.ends_with('/')) n.remove_suffix(1);
  *cleaned = internal::cleanSlashPath(n);
  if (*cleaned == ".") return true;
  pieces->clear();
  size_t i = 0;
  while (true) {
    const size_t j = cleaned->find('/', i);
    pieces->push_back(cleaned->substr(i, j == std::string::npos ? std::string::npos : j - i));
    // After cleaning, ".." is left only where the path climbs above its start, so "a/../b" passes
    // as "b" while "../b" is refused.
    if (pieces->back() == "..") return true;
    if (j == std::string::npos) return false;
    i = j + 1;
  }
}

std::string joinFolders(std::span<const std::string> folders) {
  std::string s;
  for (const auto& f : folders) {
    if (!s.empty()) s += ", ";
    s += f;
  }
  return s;
}

base::Status writeEntry(zip_t* z, zip_uint64_t index, const std::string& name, uint64_t size, const fs::path& target) {
  if (auto s = base::file::MakeDirs(target.parent_path(), 0755); !s) return s;
  ZipFile in{zip_fopen_index(z, index, 0)};
  if (!in.f) return base::Fail("{}: {}", name, zip_strerror(z));
  // O_EXCL makes the open fail when the target exists. Two entries that clean to the same path
  // therefore cannot overwrite one another, and dest must not already hold the files.
  Fd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
  if (out.fd < 0) return base::Fail(base::file::SysError("open", target, errno));
  std::string buf(1 << 16, '\0');
  // At most one byte beyond the declared size, which is enough to tell that it lied.
  const uint64_t limit = size == UINT64_MAX ? size : size + 1;
  uint64_t written = 0;
  while (written < limit) {
    const zip_uint64_t want = std::min<uint64_t>(buf.size(), limit - written);
    const zip_int64_t n = zip_fread(in.f, buf.data(), want);
    if (n < 0) return base::Fail("{}: {}", name, zip_file_strerror(in.f));
    if (n == 0) break;
    for (zip_int64_t off = 0; off < n;) {
      // write may take fewer bytes than it is offered, so the loop carries on from off, and an
      // interrupted call is repeated.
      const ssize_t w = ::write(out.fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::file::SysError("write", target, errno));
      }
      off += w;
    }
    written += static_cast<uint64_t>(n);
  }
  // The descriptor leaves its holder before it is closed, so it is not closed a second time. A
  // write error that surfaces only at close still fails the entry.
  if (::close(std::exchange(out.fd, -1)) != 0) return base::Fail(base::file::SysError("close", target, errno));
  // With a size of 10, an entry of 12 bytes stops at 11 and one of 8 bytes at 8; both differ from
  // 10 and fail.
  if (written != size) return base::Fail("{} is not the size the zip says", name);
  return base::Ok();
}

}  // namespace

// Entries are checked and written one at a time, so a failure at a later entry leaves the earlier
// files in dest. For each entry the name, kind and size checks come before its own write.
base::Status Extract(std::string_view archive, const fs::path& dest, std::span<const std::string> folders) {
  auto opened = updater::ziparchive::Open(archive);
  if (!opened) return base::Fail(base::Wrap(base::Error(std::move(opened.error())), "the zip is unreadable"));
  Zip z = std::move(*opened);

  const zip_int64_t count = zip_get_num_entries(z.z, 0);
  if (count > kMaxEntries) return base::Fail("the zip holds {} entries, over the {} ceiling", count, kMaxEntries);

  uint64_t total = 0;
  std::string cleaned;
  std::vector<std::string> pieces;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.z, index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      return base::Fail(base::Wrap(base::Error(zip_strerror(z.z)), "the zip is unreadable"));
    }
    const std::string name = st.name;
    if (unsafe(name, &cleaned, &pieces)) return base::Fail("the zip holds an unsafe path {}", base::Quote(name));
    bool owned = false;
    for (const auto& f : folders) owned = owned || pieces.front() == f;
    if (!owned) {
      return base::Fail("the zip holds {}, which is not one of {}", base::Quote(name), joinFolders(folders));
    }
    const Kind kind = kindOf(z.z, index, name);
    if (kind == Kind::kSpecial) return base::Fail("the zip holds a link or special file {}", base::Quote(name));
    const fs::path target = dest / cleaned;
    if (kind == Kind::kDir) {
      if (auto s = base::file::MakeDirs(target, 0755); !s) return s;
      continue;
    }
    // The first piece is already known to be one of the folders, so a file with a single piece
    // would take the folder's own name.
    if (pieces.size() == 1) return base::Fail("the zip holds a file {} at the top level", base::Quote(name));
    // An entry without a recorded size counts as 0, so writeEntry accepts it only when it is
    // empty.
    const uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    // total stays at or below kMaxUnpacked, so this subtraction cannot wrap, whereas total + size
    // could for a huge declared size.
    if (size > kMaxUnpacked - total) return base::Fail("the zip unpacks to more than the ceiling");
    total += size;
    if (auto s = writeEntry(z.z, index, name, size, target); !s) return s;
  }
  // Each folder needs its own ".toc", so a zip that fills only the first of two folders fails
  // here, after its files were written.
  for (const auto& f : folders) {
    struct stat sb {};
    const fs::path toc = dest / f / (f + ".toc");
    if (::stat(toc.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return base::Fail("the zip has no {}/{}.toc", f, f);
  }
  return base::Ok();
}

}  // namespace addonupdater
