// The game-running test.
#include <re2/re2.h>

#include <cerrno>

#include "base/dir.h"
#include "base/file.h"
#include "base/text.h"
#include "companion/internal/addonupdater/addonupdater.h"
#include "companion/internal/addonupdater/internal.h"

namespace addonupdater {
namespace {

// The last element of a program's path; a program started through a compatibility layer names itself
// with a path of the other system, so "\\" separates elements too.
std::string lastElement(std::string_view p) {
  while (p.size() > 1 && (p.ends_with('/') || p.ends_with('\\'))) p.remove_suffix(1);
  const size_t slash = p.find_last_of("/\\");
  // A single separator is kept as it is. "C:\Games\Wow.exe" gives "Wow.exe", and a name without
  // separators comes back whole.
  return std::string(slash == std::string_view::npos || p.size() == 1 ? p : p.substr(slash + 1));
}

// Cleans the path and lowers ASCII letters only, so that two spellings of one folder compare
// equal; other bytes stay as they are.
std::string fold(std::string_view p) {
  std::string s = internal::cleanSlashPath(p);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The folder that holds a cleaned path.
std::string parentOf(const std::string& cleaned) {
  const size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return cleaned.substr(0, slash);
}

}  // namespace

namespace internal {
Proc procOf(std::string_view path) {
  // Only a path of this system places the program; any other is unknown, which counts for every install.
  return Proc{.Name = lastElement(path), .Path = path.starts_with('/') ? std::string(path) : std::string()};
}
}  // namespace internal

base::Result<std::vector<Proc>> ListProcesses() {
  auto entries = base::file::ReadDir("/proc");
  if (!entries) return base::Fail(entries.error());
  std::vector<Proc> out;
  for (const auto& e : *entries) {
    if (!e.dir || e.name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::filesystem::path dir = std::filesystem::path("/proc") / e.name;
    std::string path;
    // cmdline holds the arguments separated by zero bytes, and the first is normally the path the
    // program was started by. When it is empty, the short name in comm is used, and a name without
    // a leading slash leaves Path empty in procOf.
    if (auto cmd = base::file::ReadFile(dir / "cmdline"); cmd) path = cmd->substr(0, cmd->find('\0'));
    if (path.empty()) {
      auto comm = base::file::ReadFile(dir / "comm");
      if (!comm) continue;  // it ended meanwhile
      path = std::string(base::TrimSpace(*comm));
    }
    path = std::string(base::TrimSpace(path));
    if (path.empty()) continue;
    out.push_back(internal::procOf(path));
  }
  return out;
}

bool IsClientName(std::string_view name) {
  // Both patterns are anchored, so PartialMatch tests the whole name; the second allows its
  // suffixes in any number and order.
  static const RE2 exe("(?i)^wow[a-z0-9_-]*\\.exe$");
  static const RE2 app("(?i)^World of Warcraft( (Classic|Beta|Lumivar|Public Test|PTR|Test))*$");
  const re2::StringPiece s(name.data(), name.size());
  return RE2::PartialMatch(s, exe) || RE2::PartialMatch(s, app);
}

bool GameRunning(std::string_view install, std::span<const Proc> processes) {
  const std::string in = fold(install);
  const std::string inDir = parentOf(in);
  for (const Proc& p : processes) {
    if (!IsClientName(p.Name)) continue;
    // A client with no known place might belong to any install, so it blocks them all.
    if (p.Path.empty()) return true;
    const std::string prog = fold(p.Path);
    if (prog == in) return true;
    // The added slash keeps "/g/retail2/wow.exe" out of "/g/retail"; for "/" it would make "//",
    // which no cleaned path starts with.
    if (prog.starts_with(in == "/" ? in : in + "/")) return true;
    // A client next to the install folder counts too: "/g/wow.exe" for the install "/g/retail".
    if (parentOf(prog) == inDir) return true;
  }
  return false;
}

bool Updater::running(std::string_view install) {
  auto list = o_.Processes();
  if (!list) {
    bool already;
    {
      std::lock_guard lock(mu_);
      // Warns once per run of failures: the flag is set here and reset by the next listing that
      // works. Until then the answer is true, so no folder is swapped while the state of the game
      // is unknown.
      already = std::exchange(listFailed_, true);
    }
    if (!already) {
      log_.Warn("could not list the running programs, so the game is assumed to be running", {{"err", list.error()}});
    }
    return true;
  }
  {
    std::lock_guard lock(mu_);
    listFailed_ = false;
  }
  return GameRunning(install, *list);
}

}  // namespace addonupdater
