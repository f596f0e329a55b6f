/*
 * Turns environment variables into the companion's folder layout and creates it on disk. Resolve
 * asks Home for the root, lets At derive the subfolders by joining paths, and then makes each
 * folder. Nothing is cached, so every call reads the environment anew.
 */
#include "companion/internal/paths/paths.h"

#include <cstdlib>
#include <string>

#include "base/file.h"

namespace paths {

namespace fs = std::filesystem;

namespace {

// Unset and empty both come back as an empty string, so callers need one check for the two.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

base::Result<fs::path> UserDataDir() {
#if defined(__APPLE__)
  const std::string home = env("HOME");
  if (home.empty()) return base::Fail("$HOME is not defined");
  return fs::path(home) / "Library" / "Application Support";
#else
  // XDG base directories: a relative $XDG_DATA_HOME is invalid and ignored.
  const std::string xdg = env("XDG_DATA_HOME");
  // A relative value falls through to $HOME: "xdg" with /home/u gives /home/u/.local/share.
  if (!xdg.empty() && fs::path(xdg).is_absolute()) return fs::path(xdg);
  const std::string home = env("HOME");
  if (home.empty()) return base::Fail("neither $XDG_DATA_HOME nor $HOME are defined");
  return fs::path(home) / ".local" / "share";
#endif
}

base::Result<fs::path> Home() {
  if (std::string custom = env("LW_COMPANION_HOME"); !custom.empty()) return fs::path(custom);
  auto base_dir = UserDataDir();
  if (!base_dir) return base::Fail(base::Wrap(base_dir.error(), "locate the application directory"));
  return *base_dir / kAppFolder;
}

Dirs At(const fs::path& home) {
  return Dirs{
      .Home = home,
      .Queue = home / "queue",
      .State = home / "state",
      .Logs = home / "logs",
      .Update = home / "update",
  };
}

base::Result<Dirs> Resolve() {
  auto home = Home();
  if (!home) return base::Fail(home.error());
  Dirs dirs = At(*home);
  // Home goes first, so a data home that cannot be made is named itself in the error, not one of
  // its subfolders.
  for (const fs::path* dir : {&dirs.Home, &dirs.Queue, &dirs.State, &dirs.Logs, &dirs.Update}) {
    if (auto made = base::file::MakeDirs(*dir, 0700); !made) {
      return base::Fail(base::Wrapf(made.error(), "create {}", dir->string()));
    }
  }
  return dirs;
}

}  // namespace paths
