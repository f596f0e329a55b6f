// The companion's data folders: the data home and the four folders inside it.
//
//   auto dirs = paths::Resolve();   // finds the data home and creates every folder (mode 0700)
//   dirs->ConfigFile()              // <home>/config.json
//
// The data home is LW_COMPANION_HOME when that is set and not empty (used as given, so a relative path
// is relative to the working folder); otherwise the platform's per-user data folder joined with
// "LumivarWexal".
#pragma once

#include <filesystem>

#include "base/error.h"

namespace paths {

struct Dirs {
  std::filesystem::path Home;
  std::filesystem::path Queue;   // upload queue
  std::filesystem::path State;   // report state files
  std::filesystem::path Logs;    // the companion's own log
  std::filesystem::path Update;  // staged self-update and the addon updater's folder

  // Home joined with "config.json".
  std::filesystem::path ConfigFile() const { return Home / "config.json"; }
};

// The folder name of the data home inside the platform's per-user data folder.
inline constexpr const char* kAppFolder = "LumivarWexal";

// The platform's per-user folder that holds application data: "Library/Application Support" in the home
// folder on macOS; elsewhere $XDG_DATA_HOME when it is an absolute path, else ".local/share" in the home
// folder. Fails when the home folder is not known ($HOME unset or empty).
base::Result<std::filesystem::path> UserDataDir();

// The data home (see above). Fails with "locate the application directory: ..." when the per-user data
// folder cannot be found.
base::Result<std::filesystem::path> Home();

// The folders under `home`, without touching the disk.
Dirs At(const std::filesystem::path& home);

// Home(), then creates Home, Queue, State, Logs and Update in that order, with any missing parents; new
// folders get mode 0700, existing ones keep theirs. Stops at the first failure: "create <folder>: ...".
base::Result<Dirs> Resolve();

}  // namespace paths
