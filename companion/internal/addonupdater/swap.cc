// Swapping a family's folders into an install's addon folder.
//
// For one family folder T the disk passes through: T (old); T and T.lw-new (the copy being built);
// T.lw-previous (old, moved aside) and T.lw-new; T.lw-previous and T (new); T (new). Only the two
// renames in the middle leave T missing, and a swap cut off between them is repaired by the next one,
// which first moves T.lw-previous back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/file.h"
#include "base/text.h"
#include "companion/internal/addonupdater/addonupdater.h"

namespace addonupdater {
namespace fs = std::filesystem;

namespace {

// Replaces addon folders by copying the new one beside the old and renaming, so that a failed step
// can lead back to the old folders. replace notes each finished swap, and a later failure hands
// those notes to undo; the old folders are deleted only after the new version has been read back.
// removeTree, renamePath and the file copies in copyTree first ask g_faults by step name, so a
// test can make a chosen step fail.
base::file::FaultSeam g_faults;

// The seam's failure for a step, as the file system would report it.
base::Status fault(std::string_view step, const fs::path& path) {
  if (auto e = g_faults.Check(step, path)) return base::Fail(base::file::SysError(step, path, *e));
  return base::Ok();
}

bool standsAt(const fs::path& p) {
  // lstat does not follow links, so a dangling link counts as standing too.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

base::Status removeTree(std::string_view step, const fs::path& p) {
  if (auto s = fault(step, p); !s) return s;
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return base::Fail(base::file::SysError("remove", p, ec.value()));
  return base::Ok();
}

base::Status renamePath(std::string_view step, const fs::path& from, const fs::path& to) {
  if (auto s = fault(step, from); !s) return s;
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(base::file::SysError("rename", from, errno));
  return base::Ok();
}

base::Status copyTree(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return base::Fail(base::file::SysError("lstat", from, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail("{} is not a plain file", from.string());
  if (auto s = base::file::MakeDirs(to, 0755); !s) return s;
  std::error_code ec;
  fs::recursive_directory_iterator it(from, fs::directory_options::none, ec);
  if (ec) return base::Fail(base::file::SysError("open", from, ec.value()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return base::Fail(base::file::SysError("read", from, ec.value()));
    const fs::path src = it->path();
    const fs::path dst = to / src.lexically_relative(from);
    const auto status = it->symlink_status(ec);
    if (ec) return base::Fail(base::file::SysError("lstat", src, ec.value()));
    if (status.type() == fs::file_type::directory) {
      if (auto s = base::file::MakeDirs(dst, 0755); !s) return s;
    } else if (status.type() == fs::file_type::regular) {
      if (auto s = fault("copy", dst); !s) return s;
      if (auto s = copyFile(src, dst); !s) return s;
    } else {
      return base::Fail("{} is not a plain file", src.string());
    }
  }
  // A failed increment turns the iterator into the end, so the loop stops without seeing ec and
  // the error is caught here.
  if (ec) return base::Fail(base::file::SysError("read", from, ec.value()));
  return base::Ok();
}

// One finished swap, kept for undo and the final clean-up. Without a previous folder, undo only
// removes the target.
struct Swap {
  fs::path target;
  fs::path previous;
  bool hadPrevious = false;
};

// Puts the previous folders back, last swap first, and says so in the failure.
base::Error undo(const base::Error& e, const std::vector<Swap>& swaps) {
  std::vector<base::Error> failed;
  for (auto it = swaps.rbegin(); it != swaps.rend(); ++it) {
    // The new folder has to go first, as a rename does not replace a folder that has contents. If
    // that fails, the old one stays at its previous path and the loop goes on with the others.
    if (auto s = removeTree("undo-remove", it->target); !s) {
      failed.push_back(s.error());
      continue;
    }
    if (it->hadPrevious) {
      if (auto s = renamePath("undo-rename", it->previous, it->target); !s) failed.push_back(s.error());
    }
  }
  if (!failed.empty()) {
    const base::Error joined = failed.size() == 1 ? failed.front() : base::Join(failed);
    return base::WrapMessage(e, e.message() + "; putting the previous folders back also failed: " + joined.message());
  }
  if (!swaps.empty()) return base::WrapMessage(e, e.message() + "; the previous version was put back");
  return e;
}

}  // namespace

base::file::FaultSeam& swapFaultsForTesting() { return g_faults; }

// Tells whether an update must leave a path alone: a link, something neither folder nor file, or a
// folder with a ".git" entry of any kind. A missing path gives false, so a first install goes
// ahead.
bool isDevCopy(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode) || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))) return true;
  return standsAt(path / ".git");
}

// O_EXCL makes an existing target an error, and the new file gets mode 0644 less the umask,
// whatever the source had. A failure can leave a partial target, which replace removes with the
// whole copy.
base::Status copyFile(const fs::path& source, const fs::path& target) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(base::file::SysError("open", source, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeIn{in};
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) return base::Fail(base::file::SysError("open", target, errno));
  std::string buf(1 << 16, '\0');
  while (true) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      const int e = errno;
      ::close(out);
      return base::Fail(base::file::SysError("read", source, e));
    }
    if (n == 0) break;
    // write may take only part: of 65536 bytes read, 40000 written leave 25536 to go from offset
    // 40000.
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        ::close(out);
        return base::Fail(base::file::SysError("write", target, e));
      }
      off += w;
    }
  }
  // close can be the call that reports a write error, so out is closed by hand here and not by a
  // Closer.
  if (::close(out) != 0) return base::Fail(base::file::SysError("close", target, errno));
  return base::Ok();
}

base::Status replace(const fs::path& addons, const fs::path& unpacked, std::span<const std::string> folders,
                     std::string_view version, const base::log::Logger& log) {
  if (auto s = base::file::MakeDirs(addons, 0755); !s) return s;
  // All folders are tested before one is touched. folders must not be empty, as front() is read
  // below.
  for (const auto& f : folders) {
    if (isDevCopy(addons / f)) return base::Fail(base::Wrap(kErrLeftAlone, f));
  }
  std::vector<Swap> swaps;
  for (const auto& f : folders) {
    const fs::path t = addons / f;
    const fs::path p = addons / (f + ".lw-previous");
    const fs::path n = addons / (f + ".lw-new");
    // Must come before the clearing below, which would delete the only copy of the old folder.
    if (!standsAt(t) && standsAt(p)) {
      if (auto s = renamePath("restore", p, t); !s) {
        return base::Fail(undo(base::Wrapf(s.error(), "restore {} from an interrupted update", f), swaps));
      }
    }
    if (auto s = removeTree("clear", p); !s) return base::Fail(undo(base::Wrapf(s.error(), "clear {}", p.string()), swaps));
    if (auto s = removeTree("clear", n); !s) return base::Fail(undo(base::Wrapf(s.error(), "clear {}", n.string()), swaps));
    // The slow copy is made while the old folder is still in place, and a failed copy leaves that
    // folder untouched.
    if (auto s = copyTree(unpacked / f, n); !s) {
      std::error_code ec;
      fs::remove_all(n, ec);
      return base::Fail(undo(base::Wrapf(s.error(), "copy {}", f), swaps));
    }
    // Looked up after the restore, so a folder that was just moved back counts as a previous one.
    const bool had = standsAt(t);
    if (had) {
      if (auto s = renamePath("aside", t, p); !s) {
        std::error_code ec;
        fs::remove_all(n, ec);
        return base::Fail(undo(base::Wrapf(s.error(), "move {} aside", f), swaps));
      }
    }
    if (auto s = renamePath("in", n, t); !s) {
      std::error_code ec;
      fs::remove_all(n, ec);
      // This folder is not in swaps yet, so undo would not see it and it is put back here.
      if (had) {
        if (auto back = renamePath("putback", p, t); !back) {
          return base::Fail(undo(base::WrapMessage(s.error(), fmt::format("move the new {} in: {}; putting the old one back also failed: {}",
                                                                          f, s.error().message(), back.error().message())),
                                 swaps));
        }
      }
      return base::Fail(undo(base::Wrapf(s.error(), "move the new {} in", f), swaps));
    }
    swaps.push_back(Swap{.target = t, .previous = p, .hadPrevious = had});
  }
  // Only the first folder's version is read back. On a mismatch the swaps are undone, which is
  // possible because the old folders have not been deleted yet.
  const TocVersion got = ReadVersion(addons, folders.front());
  const auto readFault = fault("readback", addons / folders.front());
  if (!got.opened || got.version != version || !readFault) {
    return base::Fail(undo(base::Errorf("the new {} reads back as version {}, not {}", folders.front(),
                                        base::Quote(got.version), base::Quote(version)),
                           swaps));
  }
  for (const Swap& s : swaps) {
    if (!s.hadPrevious) continue;
    // The new version is in place by now, so a failed deletion is only logged; the next replace
    // clears the leftover.
    if (auto r = removeTree("cleanup", s.previous); !r) {
      log.Warn("the previous addon folder could not be deleted",
               {{"component", "addonupdater"}, {"folder", s.previous.string()}, {"err", r.error()}});
    }
  }
  return base::Ok();
}

}  // namespace addonupdater
