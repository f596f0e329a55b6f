// Applying a staged self-update at start-up: verify the staged pair, swap the new bundle or executable in
// place of the running one, start the new build.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/file.h"
#include "base/text.h"
#include "companion/internal/updater/updater.h"
#include "companion/internal/updater/ziparchive.h"

extern char** environ;

namespace updater {

namespace fs = std::filesystem;

namespace {

// 1 << 29 is 536,870,912 bytes, or 512 MiB. unpackBundle holds the declared sizes against it
// before it writes an entry; unpackFile bounds the bytes it really copies, since a declared size
// may be missing and then counts as 0.
constexpr uint64_t kUnpackLimit = uint64_t{1} << 29;  // declared bytes of all entries, and copied bytes of one
constexpr size_t kLinkLimit = 4096;                   // bytes of a link's target

fs::path pendingSig(const fs::path& dir) { return dir / "pending.minisig"; }

// The archive goes first: if only the signature is left, ApplyPending finds no archive and reports
// that nothing is staged. Failures are ignored, as whatever remains is looked at again by the next
// ApplyPending.
void clearPending(const fs::path& dir) {
  (void)base::file::RemoveIfExists(PendingPath(dir));
  (void)base::file::RemoveIfExists(pendingSig(dir));
}

// Picks between the two kinds of update, a zipped bundle or a bare executable; it does not tell
// whether the zip can be read. The length 4 is given for the literal so that all four bytes are
// compared.
bool isZip(std::string_view data) { return data.size() >= 4 && data.substr(0, 4) == std::string_view("PK\x03\x04", 4); }

// Whether `rel` names a place inside the folder it is taken from: not empty, not absolute, no ".." that
// climbs out, no NUL.
bool isLocal(std::string_view rel) {
  // A NUL is refused because the system calls would take the name only up to it, and so act on
  // another path than the one checked.
  if (rel.empty() || rel.starts_with('/') || rel.find('\0') != std::string_view::npos) return false;
  // Depth counts the folders entered so far and may never drop below zero, even for a moment.
  // "a/../b" goes 1, 0, 1 and passes; "a/../../b" goes 1, 0, -1 and is refused, although it ends
  // on a name.
  int depth = 0;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    const std::string_view part = rel.substr(i, j - i);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    i = j + 1;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Unpacking

using updater::ziparchive::Fd;
using updater::ziparchive::Zip;
using updater::ziparchive::ZipFile;

// kOther stands for types such as devices and sockets, which unpackEntry refuses.
enum class Kind { kFile, kDir, kLink, kOther };

// One archive entry, filled by unpackBundle and then by modeOf. The name is kept as the raw bytes
// in the archive, and perm stays 0 when no mode is recorded.
struct Entry {
  zip_uint64_t index;
  std::string name;
  uint64_t size;
  Kind kind;
  mode_t perm;
};

// The entry's type and permission bits from the mode the archive records (unix or MS-DOS attributes; a
// name ending in "/" marks a folder).
void modeOf(zip_t* z, Entry* e) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  e->kind = Kind::kFile;
  e->perm = 0;
  if (zip_file_get_external_attributes(z, e->index, 0, &opsys, &attr) == 0) {
    if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) {
      // Unix archives keep the mode in the upper 16 bits: 0x81ED0000 gives 0x81ED, which is octal
      // 0100755, a regular file with 0755. Masking with 0777 drops the setuid, setgid and sticky
      // bits.
      const mode_t m = static_cast<mode_t>(attr >> 16);
      e->perm = m & 0777;
      switch (m & S_IFMT) {
        case S_IFDIR: e->kind = Kind::kDir; break;
        case S_IFLNK: e->kind = Kind::kLink; break;
        case S_IFREG:
        // A mode with no type bits counts as a plain file.
        case 0: break;
        default: e->kind = Kind::kOther; break;
      }
    } else if (opsys == ZIP_OPSYS_DOS || opsys == 10 || opsys == 11 || opsys == ZIP_OPSYS_VFAT) {
      if (attr & 0x10) {
        e->kind = Kind::kDir;
        e->perm = 0777;
      } else {
        e->perm = (attr & 0x01) ? 0444 : 0666;
      }
    }
  }
  // Comes last so that the trailing slash wins over whatever the attributes said, also when they
  // could not be read.
  if (e->name.ends_with('/')) e->kind = Kind::kDir;
}

// Copied into a string because the text belongs to libzip and goes with the archive.
std::string zipError(zip_t* z) { return zip_strerror(z); }

// Refuses a place reached through a link unpacked earlier: each link is checked to point inside the app,
// but a path through one would be resolved by the system, not by that check.
base::Status throughNoLink(const fs::path& dest, std::string_view name) {
  fs::path at = dest;
  const fs::path rel(name);
  auto it = rel.begin();
  // Walks the parents only: for "A.app/Contents/x" it looks at A.app and A.app/Contents. The last
  // part is left to the call that creates it. std::prev needs a name that is not empty, which
  // isLocal has ensured by now.
  for (auto last = std::prev(rel.end()); it != rel.end() && it != last; ++it) {
    if (it->empty() || *it == ".") continue;
    at /= *it;
    // lstat and not stat, since stat would follow the link and report what it points to.
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return base::Ok();  // not there yet: created as a folder
    if (S_ISLNK(st.st_mode)) return base::Fail("the staged zip names {}, through a link", base::Quote(name));
  }
  return base::Ok();
}

// An archive need not list a folder before the files in it, so each file and link makes sure of
// its own.
base::Status makeParents(const fs::path& target) { return base::file::MakeDirs(target.parent_path(), 0755); }

// Copies one entry to a new file, with the archived permissions plus read and write for the owner:
// 0555 becomes 0755. On an error the partial file stays; applyBundle removes the whole temporary
// folder.
base::Status unpackFile(zip_t* z, const Entry& e, const fs::path& target) {
  if (auto s = makeParents(target); !s) return s;
  ZipFile in{zip_fopen_index(z, e.index, 0)};
  if (!in.f) return base::Fail("read {} from the staged zip: {}", e.name, zipError(z));
  // O_EXCL makes a second entry of the same name fail instead of overwriting the first. It also
  // refuses a link at the last part of the path, the one throughNoLink does not look at.
  Fd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, (e.perm & 0777) | 0600)};
  if (out.fd < 0) return base::Fail(base::file::SysError("open", target, errno));
  // The mode asked at creation is narrowed by the umask; the archived bits are wanted as they are.
  if (::fchmod(out.fd, (e.perm & 0777) | 0600) != 0) return base::Fail(base::file::SysError("chmod", target, errno));
  std::string buf(1 << 16, '\0');
  uint64_t copied = 0;
  while (copied < kUnpackLimit) {
    // Near the limit only the remaining bytes are asked for, so `copied` cannot go past it.
    const zip_uint64_t want = std::min<uint64_t>(buf.size(), kUnpackLimit - copied);
    const zip_int64_t n = zip_fread(in.f, buf.data(), want);
    if (n < 0) return base::Fail("unpack {}: {}", e.name, zip_file_strerror(in.f));
    if (n == 0) break;
    // write may take fewer bytes than offered, so the rest is offered again from `off`; a call
    // interrupted by a signal is repeated.
    for (zip_int64_t off = 0; off < n;) {
      const ssize_t w = ::write(out.fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Wrapf(base::file::SysError("write", target, errno), "unpack {}", e.name));
      }
      off += w;
    }
    copied += static_cast<uint64_t>(n);
  }
  // On disk before the swap, so that a power cut after it cannot leave an empty file in the new app.
  if (::fsync(out.fd) != 0) return base::Fail(base::file::SysError("sync", target, errno));
  // The descriptor is taken out of its holder before closing, so that it is closed once and the
  // result of close can still be checked.
  const int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0) return base::Fail(base::file::SysError("close", target, errno));
  return base::Ok();
}

// The entry's content is the link's target. It is read whole and checked before anything is
// created, so a refused link leaves nothing behind.
base::Status unpackLink(zip_t* z, const Entry& e, const fs::path& target) {
  std::string text;
  {
    ZipFile in{zip_fopen_index(z, e.index, 0)};
    if (!in.f) return base::Fail("read {} from the staged zip: {}", e.name, zipError(z));
    text.assign(kLinkLimit, '\0');
    size_t got = 0;
    // Reads until the entry ends or the buffer is full, because one zip_fread may give less than
    // was asked for.
    while (got < kLinkLimit) {
      const zip_int64_t n = zip_fread(in.f, text.data() + got, kLinkLimit - got);
      if (n < 0) return base::Fail("read {} from the staged zip: {}", e.name, zip_file_strerror(in.f));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
    // Closed by hand for its result: libzip can report here an error noticed while reading. The
    // exchange leaves the holder empty, so the handle is not closed twice.
    const int closed = zip_fclose(std::exchange(in.f, nullptr));
    if (closed != 0) {
      zip_error_t err;
      zip_error_init_with_code(&err, closed);
      const std::string why = zip_error_strerror(&err);
      zip_error_fini(&err);
      return base::Fail("read {} from the staged zip: {}", e.name, why);
    }
  }
  // The target, taken from the link's own folder, must stay inside the destination.
  const std::string linkDir = fs::path(e.name).parent_path().string();
  // In "A.app/Contents/x" the target "../y" joins to "A.app/Contents/../y", depth 1, 2, 1, 2, and
  // passes. "../../../y" reaches -1 and is refused. The leading slash is tested on the text
  // itself, since joining would hide it.
  const std::string joined = linkDir.empty() ? text : linkDir + "/" + text;
  if (text.starts_with('/') || !isLocal(joined)) {
    return base::Fail("the staged zip links {} outside the app", base::Quote(e.name));
  }
  if (auto s = makeParents(target); !s) return s;
  int rc = 0;
  do {
    rc = ::symlink(text.c_str(), target.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Fail("symlink {} {}: {}", text, target.string(), std::strerror(errno));
  return base::Ok();
}

// The order matters: the name is checked as text first, then against the links already on disk,
// and only then is anything created. Both checks are repeated for each entry because an earlier
// one may have added a link.
base::Status unpackEntry(zip_t* z, const Entry& e, const fs::path& dest) {
  if (!isLocal(e.name)) return base::Fail("the staged zip names {}, outside the app", base::Quote(e.name));
  if (auto s = throughNoLink(dest, e.name); !s) return s;
  const fs::path target = dest / e.name;
  switch (e.kind) {
    case Kind::kDir: return base::file::MakeDirs(target, 0755);
    case Kind::kLink: return unpackLink(z, e, target);
    case Kind::kFile: return unpackFile(z, e, target);
    case Kind::kOther: break;
  }
  return base::Fail("the staged zip holds {}, which is neither a file, a folder nor a link", base::Quote(e.name));
}

// Unpacks the archive into `dest`; gives the unpacked bundle's folder.
base::Result<fs::path> unpackBundle(std::string_view archive, const fs::path& dest) {
  auto opened = ziparchive::Open(archive);
  if (!opened) return base::Fail("the staged app is not a readable zip: {}", opened.error());
  Zip z = std::move(*opened);

  const zip_int64_t count = zip_get_num_entries(z.z, 0);
  // The top folder is set by the first entry that counts, and each later entry must share it.
  // "Lumivar.app/Contents/Info.plist" sets it to "Lumivar.app".
  std::string top;
  uint64_t total = 0;
  bool any = false;
  for (zip_int64_t i = 0; i < count; ++i) {
    Entry e{.index = static_cast<zip_uint64_t>(i)};
    zip_stat_t st;
    zip_stat_init(&st);
    // The raw flag gives the name's bytes as stored, without conversion to another encoding.
    if (zip_stat_index(z.z, e.index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      return base::Fail("the staged app is not a readable zip: {}", zipError(z.z));
    }
    e.name = st.name;
    // These are side entries that macOS archivers add next to the bundle; they are neither
    // unpacked nor counted.
    if (e.name.starts_with("__MACOSX/")) continue;
    const std::string_view first = std::string_view(e.name).substr(0, e.name.find('/'));
    if (!any) top = std::string(first);
    if (first != top || !top.ends_with(".app")) {
      return base::Fail("the staged zip holds {}, not one app bundle", base::Quote(e.name));
    }
    e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    // Written as a subtraction because total + size could wrap around. total never exceeds the
    // limit, so the difference cannot go below zero.
    if (e.size > kUnpackLimit - total) return base::Fail("the staged app unpacks to more than any companion could be");
    total += e.size;
    modeOf(z.z, &e);
    // Entries before a failing one are already on disk; the caller owns `dest` and clears it.
    if (auto s = unpackEntry(z.z, e, dest); !s) return base::Fail(s.error());
    any = true;
  }
  if (!any) return base::Fail("the staged zip is empty");
  return dest / top;
}

// ---------------------------------------------------------------------------------------------------
// Swapping

base::Status applyBundle(std::string_view archive, const fs::path& root, const fs::path& executable) {
  const fs::path parent = root.parent_path();
  // Placed in the same folder as the running app, because rename works only within one file
  // system. mkdtemp replaces the six X in the string itself, so tmpl holds the real name
  // afterwards.
  std::string tmpl = (parent / ("." + root.filename().string() + ".update-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    const fs::path pattern = parent / ("." + root.filename().string() + ".update-*");
    return base::Fail(base::Wrap(base::file::SysError("mkdirtemp", pattern, errno), "stage the new app next to the running one"));
  }
  const fs::path tmp = tmpl;
  bool keep = false;  // the running app lies only in the temporary folder
  // Removes the temporary folder on every return. After a successful swap that includes the
  // previous app, which has been moved into it. The members are references, so `keep` is read as
  // it stands at the end.
  struct Cleanup {
    const fs::path& tmp;
    const bool& keep;
    ~Cleanup() {
      std::error_code ec;
      if (!keep) fs::remove_all(tmp, ec);
    }
  } cleanup{tmp, keep};

  auto unpacked = unpackBundle(archive, tmp / "new");
  if (!unpacked) return base::Fail(unpacked.error());
  // The new bundle must hold an executable with the running one's file name, since
  // ApplyAndRelaunch starts that same path. This is checked while the running app is still in
  // place.
  const fs::path exe = *unpacked / "Contents" / "MacOS" / executable.filename();
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Fail("the staged app has no Contents/MacOS/{}", executable.filename().string());
  }
  const fs::path previous = tmp / "previous.app";
  // From here until the next rename succeeds nothing lies at root, so all that can fail early, the
  // unpacking and the check, has been done before.
  if (::rename(root.c_str(), previous.c_str()) != 0) {
    return base::Fail(base::Wrap(base::file::SysError("rename", root, errno), "move the running app aside"));
  }
  // The new bundle takes the running one's name, whatever the archive calls its folder.
  if (::rename(unpacked->c_str(), root.c_str()) != 0) {
    // The error is built at once, because the rename that restores the old app may overwrite
    // errno.
    const base::Error swap = base::file::SysError("rename", *unpacked, errno);
    if (::rename(previous.c_str(), root.c_str()) != 0) {
      // The temporary folder now holds the only copy of the previous app, so Cleanup must leave
      // it.
      keep = true;
      const base::Error restore = base::file::SysError("rename", previous, errno);
      return base::Fail(base::WrapMessage(swap, fmt::format("swap in the new app: {}; restoring the previous app also failed: {}",
                                                            swap.message(), restore.message())));
    }
    return base::Fail(base::Wrap(swap, "swap in the new app"));
  }
  (void)base::file::SyncDir(parent);
  return base::Ok();
}

base::Status applyExecutable(std::string_view archive, const fs::path& executable) {
  // Next to the executable for the same reason as in applyBundle: the final rename must not cross
  // file systems.
  std::string tmpl = executable.string() + ".update-XXXXXX";
  Fd out{::mkstemp(tmpl.data())};
  if (out.fd < 0) {
    return base::Fail(base::Wrap(base::file::SysError("open", tmpl, errno), "stage the new binary next to the running one"));
  }
  const fs::path tmp = tmpl;
  bool swapped = false;
  // Removes the staged copy on every early return. Once swapped, its old name no longer exists and
  // there is nothing to remove.
  struct Cleanup {
    const fs::path& tmp;
    const bool& swapped;
    ~Cleanup() {
      if (!swapped) (void)::unlink(tmp.c_str());
    }
  } cleanup{tmp, swapped};

  for (size_t off = 0; off < archive.size();) {
    const ssize_t w = ::write(out.fd, archive.data() + off, archive.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Wrap(base::file::SysError("write", tmp, errno), "write the new binary"));
    }
    off += static_cast<size_t>(w);
  }
  // The bytes are flushed and the file closed before any rename, so a late write error still
  // leaves the running binary where it is.
  if (::fsync(out.fd) != 0) return base::Fail(base::Wrap(base::file::SysError("sync", tmp, errno), "write the new binary"));
  if (::close(std::exchange(out.fd, -1)) != 0) {
    return base::Fail(base::Wrap(base::file::SysError("close", tmp, errno), "write the new binary"));
  }
  // mkstemp creates the file with mode 0600, which could not be executed.
  if (::chmod(tmp.c_str(), 0755) != 0) {
    return base::Fail(base::Wrap(base::file::SysError("chmod", tmp, errno), "make the new binary executable"));
  }
  // The old binary stays under this name after a successful update, and the next update replaces
  // it. The unlink's result is not needed, since a rename that cannot go ahead is reported below.
  const fs::path previous = executable.string() + ".previous";
  (void)::unlink(previous.c_str());
  if (::rename(executable.c_str(), previous.c_str()) != 0) {
    return base::Fail(base::Wrap(base::file::SysError("rename", executable, errno), "move the running binary aside"));
  }
  if (::rename(tmp.c_str(), executable.c_str()) != 0) {
    const base::Error swap = base::file::SysError("rename", tmp, errno);
    // If this fails as well, the old binary is still there under ".previous"; Cleanup removes only
    // the new copy.
    if (::rename(previous.c_str(), executable.c_str()) != 0) {
      const base::Error restore = base::file::SysError("rename", previous, errno);
      return base::Fail(base::WrapMessage(
          swap, fmt::format("swap in the new binary: {}; restoring the previous binary also failed: {}", swap.message(),
                            restore.message())));
    }
    return base::Fail(base::Wrap(swap, "swap in the new binary"));
  }
  swapped = true;
  (void)base::file::SyncDir(executable.parent_path());
  return base::Ok();
}

// Sets the bundle folder's times to now, so that the system's icon caches look at it again.
base::Status touchBundle(const fs::path& root) {
  if (::utimensat(AT_FDCWD, root.c_str(), nullptr, 0) != 0) return base::Fail(base::file::SysError("chtimes", root, errno));
  return base::Ok();
}

// The second icon refresh belongs to another system; here there is nothing to tell.
base::Status shellNotifyIconChange() { return base::Ok(); }

// Runs after the swap, so the folder touched is the new bundle. For a bare executable BundleRoot
// is empty and there is no folder to touch.
base::Status refreshIcons(const fs::path& executable) {
  const fs::path root = BundleRoot(executable);
  if (!root.empty()) {
    if (auto s = touchBundle(root); !s) return s;
  }
  return shellNotifyIconChange();
}

}  // namespace

// Goes by the path's text alone, without looking at the disk:
// "/Applications/A.app/Contents/MacOS/a" gives "/Applications/A.app". An empty path means the
// program does not run from a bundle.
fs::path BundleRoot(const fs::path& executable) {
  const fs::path f = executable.parent_path();
  const fs::path c = f.parent_path();
  const fs::path b = c.parent_path();
  if (f.filename() == "MacOS" && c.filename() == "Contents" && b.string().ends_with(".app")) return b;
  return {};
}

// Gives true when an update was installed, false when none is staged, and an error otherwise.
// Staged files that can never fit, with a missing or wrong signature or of the wrong kind, are
// removed so that they do not fail again at each start. When the installing itself fails they
// stay, and the next call tries again.
base::Result<bool> ApplyPending(const fs::path& dir, std::string_view public_key, const fs::path& executable) {
  auto archive = base::file::ReadFile(PendingPath(dir));
  if (!archive) {
    if (archive.error().Is(base::file::kNotExist)) return false;
    return base::Fail(archive.error());
  }
  auto sig = base::file::ReadFile(pendingSig(dir));
  if (!sig) {
    clearPending(dir);
    return base::Fail(base::Wrap(sig.error(), "the staged update has no signature"));
  }
  // Checked on the bytes in memory, and the same bytes are installed below; the file is not read a
  // second time.
  if (auto v = Verify(public_key, *archive, *sig); !v) {
    clearPending(dir);
    return base::Fail(v.error());
  }
  const fs::path root = BundleRoot(executable);
  const bool zip = isZip(*archive);
  // The kind of archive and the way this program runs must agree: zip with bundle, or bare binary
  // with bare executable. Both mixed cases are refused before anything on disk is replaced.
  if (!root.empty() && zip) {
    if (auto s = applyBundle(*archive, root, executable); !s) return base::Fail(s.error());
  } else if (zip) {
    clearPending(dir);
    return base::Fail("the staged update is an app bundle, but this companion is not running from one");
  } else if (!root.empty()) {
    clearPending(dir);
    return base::Fail("the staged update is not an app bundle, but this companion runs from {}", root.string());
  } else if (auto s = applyExecutable(*archive, executable); !s) {
    return base::Fail(s.error());
  }
  clearPending(dir);
  return true;
}

// Gives true only when the new build has been started. False covers three outcomes: nothing
// staged, not installed, and installed but not started; in the last one the new build is already
// in place.
bool ApplyAndRelaunch(const fs::path& dir, std::string_view public_key, const fs::path& executable,
                      const std::vector<std::string>& args, const fs::path& working_dir, const base::log::Logger& log,
                      const StartFunc& start, const std::function<void()>& before_start,
                      const std::function<void()>& on_start_fail) {
  const base::log::Logger l = log.With({{"component", "updater"}});
  auto applied = ApplyPending(dir, public_key, executable);
  if (!applied) {
    l.Warn("the staged update was not installed; staying on this build", {{"err", applied.error()}});
    return false;
  }
  if (!*applied) return false;
  l.Info("installed the staged update; starting the new build", {{"path", executable.string()}});
  // Stale icons are only logged, as the update itself is complete by now.
  if (auto s = refreshIcons(executable); !s) {
    l.Warn("the update was installed; the Dock may show the old icon until the next login", {{"err", s.error()}});
  }
  // Runs after the install and before the start, so it is not called when there is nothing to
  // start. on_start_fail is its counterpart and runs only when the start fails.
  if (before_start) before_start();
  // An empty start function counts as a failed start, so on_start_fail runs then too.
  base::Status started = start ? start(executable, args, working_dir) : base::Status(base::Fail("no way to start a program"));
  if (started) return true;
  l.Warn("the update was installed; it starts on the next launch", {{"err", started.error()}});
  if (on_start_fail) on_start_fail();
  return false;
}

// Success means the process was created, not that the new build runs well. The posix_spawn calls
// return the error number instead of setting errno, which is why rc goes into the messages.
base::Status StartDetached(const fs::path& path, const std::vector<std::string>& args, const fs::path& dir) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return base::Fail(base::file::SysError("start", path, rc));
  // `s` stays null until the attributes are initialised, so a failure in between does not destroy
  // an object that was never set up.
  struct Done {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* s = nullptr;
    ~Done() {
      posix_spawn_file_actions_destroy(a);
      if (s) posix_spawnattr_destroy(s);
    }
  } done{&actions};
  if (int rc = posix_spawnattr_init(&attr); rc != 0) return base::Fail(base::file::SysError("start", path, rc));
  done.s = &attr;
  // The child leads a new session, apart from this process's terminal and its signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // Standard input, output and error go to /dev/null, so the child does not hold on to this
  // process's terminal or pipes.
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  const std::string prog = path.string();
  // The pointers lead into prog and args, which must outlive the spawn call. The program's own
  // path comes first, so args must not contain it, and a null pointer ends the list. The casts
  // only satisfy the signature; the strings are not changed.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(prog.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int rc = posix_spawn(&pid, prog.c_str(), &actions, &attr, argv.data(), environ); rc != 0) {
    return base::Fail(base::file::SysError("fork/exec", path, rc));
  }
  return base::Ok();  // not waited for
}

// Fails with the one error that SyncInstalledVersion takes as "nothing to update", not as a
// failure.
base::Result<std::unique_ptr<UserKey>> OpenUserKey(std::string_view) { return base::Fail(kErrNoRegistryKey); }

// Gives true only when a new value was written. Without a key to open the answer is false and no
// error, while other failures are passed on.
base::Result<bool> SyncInstalledVersion(const OpenKeyFunc& open_key, const fs::path&, std::string_view version) {
  auto key = open_key ? open_key() : base::Result<std::unique_ptr<UserKey>>(base::Fail(kErrNoRegistryKey));
  if (!key) {
    if (key.error().Is(kErrNoRegistryKey)) return false;
    return base::Fail(key.error());
  }
  auto held = (*key)->Get("DisplayVersion");
  if (held && *held == version) return false;
  // A key without this value is not an error: the value is written below, as when it differs, for
  // example "0.6.4" held and "0.6.5" given.
  if (!held && !held.error().Is(kErrNoRegistryKey)) return base::Fail(held.error());
  if (auto s = (*key)->Set("DisplayVersion", version); !s) return base::Fail(s.error());
  return true;
}

}  // namespace updater
