// The game's install folders: finding them, telling which belong to WoW Lumivar, validating a folder
// the player picks, and the few things other parts ask about an install (advanced combat logging,
// account folders, saved-variables paths, the last log activity).
//
// Everything here only reads the game's folders; nothing writes into them. The tables are fixed and
// every operation is a plain function on paths, safe to call from any thread.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace wow {

// A product code of ".flavor.info" and the flavour folder it installs into.
struct ProductFolder {
  std::string_view product;
  std::string_view folder;
};
// The product this companion serves.
inline constexpr ProductFolder kOwnProducts[] = {{"wowl", "_lumivar_"}};
// The game's other products.
inline constexpr ProductFolder kOtherProducts[] = {
    {"wow", "_retail_"},
    {"wow_anniversary", "_anniversary_"},
    {"wow_classic_era", "_classic_era_"},
    {"wow_classic_beta", "_classic_beta_"},
};
// The accepted flavour folder names, compared without regard to letter case.
inline constexpr std::string_view kAcceptedFolders[] = {"_lumivar_"};

// One game install folder.
struct Install {
  std::string Path;     // the folder as given, neither cleaned nor resolved
  std::string Flavor;   // the flavour folder of its product code, else the folder's own name
  std::string Logs;     // Path joined with "Logs"
  std::string WTF;      // Path joined with "WTF"
  std::string Product;  // the lower-case product code of ".flavor.info"; empty when there is none

  // Whether the install is of the flavour this companion serves: by its product code when it has
  // one, else by its folder name.
  bool Lumivar() const;

  // WTF joined with "Config.wtf".
  std::string AdvancedLoggingPath() const;
  // Whether "Config.wtf" switches advanced combat logging on. A missing file fails with
  // "read <path>: <cause>"; a failed read (a line over kMaxConfigLine included) fails with the
  // reader's error and means off.
  base::Result<bool> AdvancedLogging() const;

  // The account folders under WTF/Account (every folder but "SavedVariables"), sorted.
  base::Result<std::vector<std::string>> Accounts() const;
  // For each account, <account>/SavedVariables/<addon>.lua. The files need not exist.
  base::Result<std::vector<std::string>> SavedVariables(std::string_view addon) const;

  // {"path", "flavor", "logs", "wtf", "product"}, the product left out when empty.
  void WriteJSON(base::json::Writer& w) const;

  bool operator==(const Install&) const = default;
};

// A picked folder that holds installs of another flavour only. Pick returns it inside its error;
// find it with err.As<wow::Refusal>().
struct Refusal {
  std::string Folder;  // the Flavor of the first install found
  std::string Path;    // that install's Path
  bool Known = false;  // whether the refusal can name the flavour

  // "not a Lumivar variant: <path>", for the log.
  std::string Error() const;
  // The sentence the window shows for the refusal.
  std::string Words() const;
};

// Pick's answer for a folder that holds no game install.
extern const base::Error kErrNotInstall;
// The reader's failure for a "Config.wtf" line longer than kMaxConfigLine (its newline included).
extern const base::Error kErrLineTooLong;
inline constexpr size_t kMaxConfigLine = 65536;

// The display name of a flavour folder ("_retail_" is "Retail"); any other name is its own.
std::string FlavorName(std::string_view folder);
// Whether the folder name is an accepted one, ignoring letter case.
bool IsLumivar(std::string_view folder);

// The accepted installs in the candidate folders, each Path once.
std::vector<Install> Detect();
// The candidate folders of the system the program is built for.
std::vector<std::string> Candidates();
// The candidate folders of a system ("darwin", "windows", any other), given the home folder and a
// reader of environment variables (empty when unset). Candidates under the home folder are left out
// when the home folder is unknown (empty).
std::vector<std::string> candidatesFor(std::string_view system, std::string_view home,
                                       const std::function<std::string(const std::string&)>& getenv);
// The Install of a folder, whether or not it is one; Path is `folder` as given.
Install installAt(std::string_view folder);
// Scan of each folder in order, keeping the first Install of each Path.
std::vector<Install> detectIn(std::span<const std::string> folders);

// The accepted installs in a folder and its direct subfolders, ordered by Path. A subfolder that is
// a symbolic link is not followed.
std::vector<Install> Scan(std::string_view folder);

// Validates a folder the player chose or the settings name: its accepted installs (never empty), or
// the failure to look at the folder ("open <folder>: <cause>"), an error carrying a Refusal, or
// kErrNotInstall.
base::Result<std::vector<Install>> Pick(std::string_view folder);

// The newest modification time among the regular files of the install's Logs folder; none when the
// folder cannot be listed or holds no regular file.
std::optional<base::Time> LastActivity(const Install& install);

}  // namespace wow
