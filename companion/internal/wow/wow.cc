/*
 * Finds World of Warcraft installs on disk, sorts accepted from refused ones, and reads logging
 * settings, account folders and log times from them. A folder counts as an install when it holds a
 * WTF folder. ScanAll checks a folder and its direct subfolders and fills each record through
 * installAt; Scan and Pick then filter that list with Install::Lumivar, and Detect runs Scan over
 * the usual locations of the system. Nothing is cached, so every call sees the disk as it is at
 * that moment.
 */
#include "companion/internal/wow/wow.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

#include "base/file.h"
#include "base/text.h"
#include "base/unicode.h"
#include "companion/internal/copygen/copygen.h"

namespace wow {

// Pick returns this both for a path that is not a folder and for a folder with no install in it or
// directly below it.
const base::Error kErrNotInstall(
    "that folder is not a World of Warcraft install: pick the folder that contains WTF and Logs, such as "
    "_lumivar_");
const base::Error kErrLineTooLong("line too long");

namespace {

#if defined(__APPLE__)
constexpr std::string_view kSystem = "darwin";
#elif defined(_WIN32)
constexpr std::string_view kSystem = "windows";
#else
constexpr std::string_view kSystem = "linux";
#endif

// The path in its shortest lexical form: one slash between elements, "." elements gone, ".." taking
// the element before it (at the root it is dropped), no trailing slash; "" becomes ".".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." that was kept must not be cancelled by the next one, so "../.." stays as it is.
      // "a/../../b" becomes "../b", while "/a/../../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

// The elements joined with slashes and cleaned; empty elements are ignored.
std::string Join(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    // Skipping empties keeps a path relative when the folder is "": the result is "WTF", not
    // "/WTF".
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  return joined.empty() ? std::string() : Clean(joined);
}

// The last element of a path, trailing slashes ignored.
std::string Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// kOther also covers entries whose type could not be found out.
enum class Kind { kDir, kRegular, kSymlink, kOther };

struct DirEntry {
  std::string name;
  Kind kind;
};

Kind KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return Kind::kDir;
  if (S_ISREG(mode)) return Kind::kRegular;
  if (S_ISLNK(mode)) return Kind::kSymlink;
  return Kind::kOther;
}

// The entries of a folder in name order, each with its own type (a symbolic link is a link, not what
// it points at).
base::Result<std::vector<DirEntry>> List(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::file::SysError("open", dir, errno));
  std::vector<DirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be zero before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      // Saved before closedir, which may overwrite errno.
      const int err = errno;
      ::closedir(d);
      if (err != 0) return base::Fail(base::file::SysError("readdirent", dir, err));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Kind kind = Kind::kOther;
    switch (e->d_type) {
      case DT_DIR: kind = Kind::kDir; break;
      case DT_REG: kind = Kind::kRegular; break;
      case DT_LNK: kind = Kind::kSymlink; break;
      // Some file systems do not report a type here, so the entry is examined itself, without
      // following a link. If that fails it stays in the list as kOther, which the callers skip.
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) kind = KindOf(st.st_mode);
        break;
      }
      default: break;
    }
    entries.push_back({std::string(name), kind});
  }
  // readdir gives no promised order; sorting makes the results repeatable.
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

// Whether the path names a folder, symbolic links followed.
bool IsDir(const std::string& path) {
  struct stat st {};
  // Every stat failure, such as a missing path or denied access, reads as "not a folder".
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The product code of ".flavor.info": its first line that is neither blank nor holds "!", trimmed and
// in lower case; empty when the file cannot be read or has no such line.
std::string ProductAt(std::string_view folder) {
  const auto text = base::file::ReadFile(Join({folder, ".flavor.info"}));
  if (!text) return "";
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // For the text "Name!STRING:0", newline, "WoW", the first line is skipped for its "!" and the
    // result is "wow".
    if (line.empty() || line.find('!') != std::string_view::npos) continue;
    return base::unicode::ToLower(line);
  }
  return "";
}

// Returns a pointer into the table, or null when there is no match. The comparison is exact and
// ProductAt gives lower case, so a code in the table has to be in lower case to match.
const ProductFolder* FindProduct(std::span<const ProductFolder> table, std::string_view product) {
  for (const ProductFolder& p : table) {
    if (p.product == product) return &p;
  }
  return nullptr;
}

// Only WTF is required; an install without a Logs folder still counts.
bool IsInstall(std::string_view folder) { return IsDir(Join({folder, "WTF"})); }

}  // namespace

// Fills the record without checking that the folder is an install; ScanAll tests that first. Path
// keeps the caller's spelling while Logs and WTF are cleaned, so "/g/" gives Path "/g/" but Logs
// "/g/Logs".
Install installAt(std::string_view folder) {
  Install in;
  in.Path = std::string(folder);
  // The folder's own name is the fallback. A product code found in either table replaces it below,
  // so a renamed folder still gets its table name.
  in.Flavor = Base(folder);
  in.Logs = Join({folder, "Logs"});
  in.WTF = Join({folder, "WTF"});
  in.Product = ProductAt(folder);
  if (const ProductFolder* own = FindProduct(kOwnProducts, in.Product)) {
    in.Flavor = std::string(own->folder);
  } else if (const ProductFolder* other = FindProduct(kOtherProducts, in.Product)) {
    in.Flavor = std::string(other->folder);
  }
  return in;
}

namespace {

// Every install in the folder and its direct subfolders, whatever its flavour, ordered by Path.
std::vector<Install> ScanAll(std::string_view folder) {
  std::vector<Install> found;
  if (IsInstall(folder)) found.push_back(installAt(folder));
  // opendir needs a real name, so "" is listed as "."; the paths found are still joined to the
  // empty folder and stay relative without a "./".
  const std::string dir = folder.empty() ? "." : std::string(folder);
  const auto entries = List(dir);
  // An unreadable folder is not an error here: what was found so far, possibly nothing, is
  // returned.
  if (!entries) return found;
  for (const DirEntry& e : *entries) {
    // List does not follow links, so a linked subfolder is not scanned, though the starting folder
    // may itself be a link.
    if (e.kind != Kind::kDir) continue;
    const std::string path = Join({folder, e.name});
    if (IsInstall(path)) found.push_back(installAt(path));
  }
  std::sort(found.begin(), found.end(), [](const Install& a, const Install& b) { return a.Path < b.Path; });
  return found;
}

base::Time ModTime(const struct stat& st) {
  int64_t ns = 0;
  // Nanoseconds in 64 bits overflow for far-off times: 10,000,000,000 seconds would need 10^19,
  // above the maximum of about 9.2 * 10^18. Such times are clamped to the nearest end of the
  // range, chosen by the sign of the seconds.
  if (__builtin_mul_overflow(static_cast<int64_t>(st.st_mtim.tv_sec), int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<int64_t>(st.st_mtim.tv_nsec), &ns)) {
    ns = st.st_mtim.tv_sec < 0 ? INT64_MIN : INT64_MAX;
  }
  return base::Time::FromUnixNanos(ns);
}

bool IsFieldSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The line's white-space separated fields, at most `limit` + 1 of them (enough to tell "too many").
std::vector<std::string_view> Fields(std::string_view line, size_t limit) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size() && fields.size() <= limit) {
    while (i < line.size() && IsFieldSpace(line[i])) ++i;
    if (i == line.size()) break;
    size_t end = i;
    while (end < line.size() && !IsFieldSpace(line[end])) ++end;
    fields.push_back(line.substr(i, end - i));
    i = end;
  }
  return fields;
}

// The setting a "Config.wtf" line gives, when it is the line that decides: exactly the three fields
// SET, advancedCombatLogging and the value, whose double quotes at both ends do not count.
std::optional<bool> AdvancedLoggingLine(std::string_view line) {
  const auto fields = Fields(line, 3);
  // No value means "keep reading", which differs from false, a line that sets something other than
  // 1. Names are matched with their case, and a quoted value holding a space splits into more
  // fields, so that line does not count.
  if (fields.size() != 3 || fields[0] != "SET" || fields[1] != "advancedCombatLogging") return std::nullopt;
  std::string_view value = fields[2];
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return value == "1";
}

// Owns a descriptor and closes it on every way out of the scope. A negative value, from a failed
// open, is left alone. Copying is disabled because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// A product code, when there is one, decides alone; the folder name counts only without it. An
// install whose code is in neither table is therefore refused whatever its folder is called.
bool Install::Lumivar() const {
  if (!Product.empty()) return FindProduct(kOwnProducts, Product) != nullptr;
  return IsLumivar(Flavor);
}

std::string Install::AdvancedLoggingPath() const { return Join({WTF, "Config.wtf"}); }

// The first deciding line wins and ends the reading. A readable file without such a line gives
// false; a file that cannot be opened gives an error.
base::Result<bool> Install::AdvancedLogging() const {
  const std::string path = AdvancedLoggingPath();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::Wrapf(base::file::SysError("open", path, errno), "read {}", path));

  // Line by line with a bounded line buffer: a huge file is never held in memory, and a line that does
  // not fit ends the reading with kErrLineTooLong.
  std::string line;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; trying again loses nothing.
      if (errno == EINTR) continue;
      return base::Fail(base::file::SysError("read", path, errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      // A line and its newline fit in kMaxConfigLine bytes.
      if (line.size() + piece.size() >= kMaxConfigLine) {
        // Checked before appending, so the buffer stays below the limit. A deciding line further
        // up has already returned, so an overlong line matters only when it comes before the
        // setting.
        return base::Fail(base::Wrapf(kErrLineTooLong, "read {}", path));
      }
      line.append(piece);
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      std::string_view whole = line;
      if (!whole.empty() && whole.back() == '\r') whole.remove_suffix(1);
      if (const auto on = AdvancedLoggingLine(whole)) return *on;
      // Only now may the buffer be emptied, as the views used above point into it.
      line.clear();
    }
  }
  // The last line may lack a newline and would otherwise be ignored.
  if (!line.empty()) {
    std::string_view whole = line;
    if (whole.back() == '\r') whole.remove_suffix(1);
    if (const auto on = AdvancedLoggingLine(whole)) return *on;
  }
  return false;
}

base::Result<std::vector<std::string>> Install::Accounts() const {
  const std::string dir = Join({WTF, "Account"});
  const auto entries = List(dir);
  if (!entries) return base::Fail(base::Wrapf(entries.error(), "read {}", dir));
  std::vector<std::string> accounts;
  for (const DirEntry& e : *entries) {
    // "SavedVariables" can sit beside the account folders but is not an account. Plain files and
    // links are left out too.
    if (e.kind == Kind::kDir && e.name != "SavedVariables") accounts.push_back(Join({dir, e.name}));
  }
  std::sort(accounts.begin(), accounts.end());
  return accounts;
}

// Builds one path per account, in the order of Accounts, without checking that the file exists.
// For the addon "X" and an account folder "A" the path ends in "A/SavedVariables/X.lua".
base::Result<std::vector<std::string>> Install::SavedVariables(std::string_view addon) const {
  auto accounts = Accounts();
  if (!accounts) return base::Fail(accounts.error());
  const std::string file = std::string(addon) + ".lua";
  std::vector<std::string> paths;
  paths.reserve(accounts->size());
  for (const std::string& account : *accounts) paths.push_back(Join({account, "SavedVariables", file}));
  return paths;
}

void Install::WriteJSON(base::json::Writer& w) const {
  w.BeginObject();
  w.Key("path").String(Path);
  w.Key("flavor").String(Flavor);
  w.Key("logs").String(Logs);
  w.Key("wtf").String(WTF);
  // The key is left out when there is no code, so a reader has to treat it as optional.
  if (!Product.empty()) w.Key("product").String(Product);
  w.EndObject();
}

std::string Refusal::Error() const { return "not a Lumivar variant: " + Path; }

std::string Refusal::Words() const {
  // Without Known there is no readable flavour to name, so only the advice on which folder to pick
  // is given.
  if (!Known) return std::string(copygen::kFolderPick);
  std::string words = copygen::Fill(copygen::kFolderThatIs, {{"{flavor}", FlavorName(Folder)}});
  words.push_back(' ');
  words.append(copygen::kFolderPick);
  return words;
}

// An unlisted folder comes back unchanged, and Pick relies on that to tell whether a name is
// known. The match is case-sensitive, unlike the one in IsLumivar.
std::string FlavorName(std::string_view folder) {
  struct Name {
    std::string_view folder;
    std::string_view name;
  };
  static constexpr Name kNames[] = {
      {"_retail_", copygen::kFlavorRetail},
      {"_lumivar_", copygen::kFlavorLumivar},
      {"_anniversary_", copygen::kFlavorAnniversary},
      {"_classic_era_", copygen::kFlavorClassicEra},
      {"_classic_beta_", copygen::kFlavorClassicBeta},
  };
  for (const Name& n : kNames) {
    if (n.folder == folder) return std::string(n.name);
  }
  return std::string(folder);
}

bool IsLumivar(std::string_view folder) {
  for (std::string_view accepted : kAcceptedFolders) {
    if (base::unicode::EqualFold(folder, accepted)) return true;
  }
  return false;
}

// Lists places to look, in search order, without checking that they exist. The system, home and
// environment are passed in, so the result depends on the arguments alone.
std::vector<std::string> candidatesFor(std::string_view system, std::string_view home,
                                       const std::function<std::string(const std::string&)>& getenv) {
  std::vector<std::string> out;
  if (system == "darwin") {
    out.emplace_back("/Applications/World of Warcraft");
    // With an empty home, Join would give the relative path "Applications/World of Warcraft", so
    // the entry is left out.
    if (!home.empty()) out.push_back(Join({home, "Applications", "World of Warcraft"}));
  } else if (system == "windows") {
    for (const char* name : {"ProgramFiles(x86)", "ProgramFiles"}) {
      std::string value = getenv ? getenv(name) : std::string();
      if (value.empty()) continue;
      while (!value.empty() && (value.back() == '\\' || value.back() == '/')) value.pop_back();
      // Trailing separators are gone by now, so "D:\Apps\" gives "D:\Apps\World of Warcraft" with
      // single separators.
      out.push_back(value + "\\World of Warcraft");
    }
    // Often the same as the first entry; detectIn drops the repeated installs.
    out.emplace_back("C:\\Program Files (x86)\\World of Warcraft");
  } else if (!home.empty()) {
    // The Lutris prefix, then the default Wine prefix.
    out.push_back(Join({home, "Games", "world-of-warcraft", "drive_c", "Program Files (x86)", "World of Warcraft"}));
    out.push_back(Join({home, ".wine", "drive_c", "Program Files (x86)", "World of Warcraft"}));
  }
  return out;
}

std::vector<std::string> Candidates() {
  const char* home = std::getenv("HOME");
  return candidatesFor(kSystem, home != nullptr ? home : "", [](const std::string& name) {
    // getenv returns null for an unset variable, which must not be used to build a string.
    const char* v = std::getenv(name.c_str());
    return std::string(v != nullptr ? v : "");
  });
}

std::vector<Install> detectIn(std::span<const std::string> folders) {
  std::vector<Install> out;
  std::set<std::string> seen;
  for (const std::string& folder : folders) {
    for (Install& in : Scan(folder)) {
      // The set copies Path before the install is moved away, so the test has to come first.
      // Duplicates are judged by the text of Path: the first one stays, and two spellings of one
      // folder both remain.
      if (seen.insert(in.Path).second) out.push_back(std::move(in));
    }
  }
  return out;
}

std::vector<Install> Detect() { return detectIn(Candidates()); }

// A missing or unreadable folder gives an empty list, which lets Detect try places that may not
// exist. Pick reports a failed stat instead.
std::vector<Install> Scan(std::string_view folder) {
  std::vector<Install> all = ScanAll(folder);
  std::erase_if(all, [](const Install& in) { return !in.Lumivar(); });
  return all;
}

// Has four outcomes: the accepted installs, never an empty list; a stat error; an error carrying a
// Refusal when only refused installs were found; or kErrNotInstall.
base::Result<std::vector<Install>> Pick(std::string_view folder) {
  const std::string path(folder);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return base::Fail(base::Wrapf(base::file::SysError("stat", path, errno), "open {}", path));
  }
  if (S_ISDIR(st.st_mode)) {
    std::vector<Install> all = ScanAll(folder);
    std::vector<Install> accepted;
    for (const Install& in : all) {
      if (in.Lumivar()) accepted.push_back(in);
    }
    if (!accepted.empty()) return accepted;
    if (!all.empty()) {
      const Install& first = all.front();
      Refusal r;
      r.Folder = first.Flavor;
      r.Path = first.Path;
      // A flavour is named only when there is exactly one install and FlavorName has a name for
      // it; "_foo_" comes back unchanged, so Known is false. The last test covers an accepted
      // folder name refused because of its product code.
      r.Known = all.size() == 1 && FlavorName(r.Folder) != r.Folder && !IsLumivar(r.Folder);
      // Taken before r is moved, as the evaluation order of call arguments is not fixed.
      std::string text = r.Error();
      return base::Fail(base::Error::WithDetail(std::move(text), std::move(r)));
    }
  }
  return base::Fail(kErrNotInstall);
}

// The newest modification time among the regular files directly in Logs. There is no value when
// the folder cannot be listed or holds no such file.
std::optional<base::Time> LastActivity(const Install& install) {
  const auto entries = List(install.Logs);
  if (!entries) return std::nullopt;
  std::optional<base::Time> newest;
  for (const DirEntry& e : *entries) {
    if (e.kind != Kind::kRegular) continue;
    struct stat st {};
    // A file can vanish between the listing and this call; it is skipped and the others still
    // count.
    if (::lstat(Join({install.Logs, e.name}).c_str(), &st) != 0) continue;
    const base::Time t = ModTime(st);
    if (!newest || t > *newest) newest = t;
  }
  return newest;
}

}  // namespace wow
