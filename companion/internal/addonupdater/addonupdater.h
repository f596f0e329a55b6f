// The addon updater: keeps the in-game addon and its data package current in the game's installs.
//
// A release family is one thing the feed publishes (the addon, the data package); its newest signed
// release is found in the release feed, downloaded, verified with minisign, proved by unpacking it and
// reading its main ".toc", and kept in the staging folder until it is installed:
//
//   <Dir>/<key>.zip           the archive exactly as downloaded
//   <Dir>/<key>.zip.minisig   its detached signature
//   <Dir>/<key>.json          {"tag":...,"version":...}; written last, it makes the release count as staged
//
// An archive is only ever unpacked into a fresh "unpack-<key>-<random>" folder of the staging folder,
// within fixed limits (4000 entries, 64 MiB of declared file content) and refusing any entry that could
// land outside its family's folders. The swap then moves the unpacked folders into an install's
// "Interface/AddOns" through ".lw-new" and ".lw-previous" siblings, so each folder is at every moment
// either the old one or the complete new one; an interrupted swap is repaired by the next one, a failed
// one puts the old folders back, and a linked folder or a source checkout is never touched.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/log.h"
#include "base/time.h"
#include "companion/internal/updater/updater.h"

namespace addonupdater {

using fs_path = std::filesystem::path;

// ---------------------------------------------------------------------------------------------------
// Families and versions

struct Family {
  std::string Key;                   // folder under the feed base, stem of the staged files
  std::string TagPrefix;             // every release tag of the family begins with it
  std::vector<std::string> Folders;  // folders it owns under Interface/AddOns; the first is the main one
  bool Dates = false;                // versions are dates rather than dotted numbers

  const std::string& Main() const { return Folders.front(); }
};

extern const Family kAddonFamily;  // "addon", "addon-v", LumivarWexal + LumivarWexalInbox
extern const Family kDataFamily;   // "data", "data-v", LumivarWexalData, dated
// Both families; every pass over the families walks them in this order.
const std::vector<Family>& Families();

// A version in its compared form: a byte-order mark, surrounding blanks and one of the prefixes
// "addon-v", "data-v", "v", "V" dropped.
std::string NormalizeVersion(std::string_view text);
// The version a release tag names ("addon-v1.4.0" gives "1.4.0").
std::string VersionOfTag(const Family& family, std::string_view tag);

struct TocVersion {
  std::string version;  // empty when the file has no "## Version:" line
  bool opened = false;  // whether <folder>/<folder>.toc could be opened
};
// The version in <addons>/<folder>/<folder>.toc.
TocVersion ReadVersion(const std::filesystem::path& addons, std::string_view folder);

// Whether version a is newer than b for the family (dotted numbers, or dates for a dated family).
bool Newer(const Family& family, std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------------------------------
// Archives

inline constexpr int64_t kMaxEntries = 4000;
inline constexpr uint64_t kMaxUnpacked = uint64_t{64} << 20;  // declared bytes of all file entries

// Extracts the archive (held in memory) into `dest`, which must exist, refusing the whole archive when
// an entry breaks a rule. A failure can leave earlier entries in `dest`; the caller removes it.
base::Status Extract(std::string_view archive, const std::filesystem::path& dest,
                     std::span<const std::string> folders);

// ---------------------------------------------------------------------------------------------------
// Running programs

struct Proc {
  std::string Name;  // the last element of the program's path
  std::string Path;  // the program's path as the list shows it; may be empty
};
using ProcessLister = std::function<base::Result<std::vector<Proc>>()>;

// The running programs. On this system: each process's first command-line argument (its name from
// "comm" when it has none), read from /proc, with the path left empty when it is not an absolute path
// of this system (a program of a compatibility layer); a process that ends while it is read is skipped.
base::Result<std::vector<Proc>> ListProcesses();
// Whether a program name is a game client's.
bool IsClientName(std::string_view name);
// Whether the game of the install at `install` is among the programs.
bool GameRunning(std::string_view install, std::span<const Proc> processes);

// ---------------------------------------------------------------------------------------------------
// The folder swap

// A swap refused because a family folder is a developer's copy; the error wraps it as "<folder>: ...".
inline const base::Error kErrLeftAlone = base::Error("the folder is a link or a source checkout, so it is left alone");

// Whether what stands at `path` (not followed when a link) is a developer's copy: a link, an irregular
// file, or a folder holding ".git".
bool isDevCopy(const std::filesystem::path& path);
// Copies one file into a new file of mode 0644 (failing when the target exists).
base::Status copyFile(const std::filesystem::path& source, const std::filesystem::path& target);
// Swaps the family folders `folders` from `unpacked` into the addon folder `addons` and checks that the
// first one reads back as `version`; on failure the previous folders are put back.
base::Status replace(const std::filesystem::path& addons, const std::filesystem::path& unpacked,
                     std::span<const std::string> folders, std::string_view version, const base::log::Logger& log);

// Test seam of the swap: asked before each of its steps ("restore", "clear", "copy", "aside", "in",
// "putback", "readback", "undo-remove", "undo-rename", "cleanup") with the path the step works on.
base::file::FaultSeam& swapFaultsForTesting();

// ---------------------------------------------------------------------------------------------------
// The updater

// The failures of a window install, compared by identity (also when wrapped).
inline const base::Error kErrNoPublicKey =
    base::Error("addonupdater: this build has no minisign public key, so it installs no addon");
inline const base::Error kErrGameRunning = base::Error("addonupdater: the game is running");
inline const base::Error kErrReleaseUnavailable =
    base::Error("addonupdater: the release could not be downloaded or verified");  // wraps its cause
inline const base::Error kErrNoSignedAddon = base::Error("addonupdater: no signed addon release was found");

inline constexpr base::Duration kCheckEvery = std::chrono::hours(6);
inline constexpr base::Duration kLookEvery = std::chrono::seconds(60);
inline constexpr base::Duration kBackoff = std::chrono::hours(1);

struct Options {
  std::filesystem::path Dir;                 // the staging folder and the folder of "installed.json";
                                             // empty: no install records on disk
  std::string FeedBase;                      // the release feed's base address
  std::shared_ptr<updater::HTTPClient> HTTP; // empty: updater::NewHTTP(300 seconds)
  std::string PublicKey;                     // empty: nothing is ever staged or installed
  std::optional<base::log::Logger> Log;      // empty: discards every record
  std::function<std::vector<std::string>()> Installs;  // the install paths to keep current; empty: none
  std::function<bool()> Enabled;             // automatic updates on; empty: always
  ProcessLister Processes;                   // empty: ListProcesses
  std::function<base::Time()> Now;           // empty: base::Now
  base::Duration Every{};                    // feed checks; zero or less: kCheckEvery
  base::Duration ApplyEvery{};               // looks for a staged release; zero or less: kLookEvery
};

struct FamilyView {
  bool Present = false;  // the family's main ".toc" opened
  std::string Version;   // the version it names
  std::string Ready;     // the staged version waiting for this install, or empty
  bool Fresh = false;    // the companion installed this version and the game has been idle since
};
struct InstallView {
  FamilyView Addon;
  FamilyView Data;
};

// The newest signed release of a family as the feed offers it.
struct Candidate {
  Family family;
  std::string tag;
  std::string version;
  updater::Asset zip;
  updater::Asset sig;
};

struct Staged {
  std::string Tag;      // "tag"
  std::string Version;  // "version"
};

// An unpack folder and the action that removes it with everything in it.
struct Unpacked {
  std::filesystem::path dir;
  std::function<void()> cleanup;
};

class Updater {
 public:
  // Reads the install records of "installed.json" in Dir (none when it is missing or unreadable).
  explicit Updater(Options options);

  // Whether a cycle has work now; changes nothing and reads no file.
  bool Due(base::Time now) const;
  // One cycle: every Every the feed is checked and the newest needed releases staged; every ApplyEvery
  // a staged release is installed where the game is closed. Reports nothing; logs what happened.
  void Tick(const base::Context& ctx, base::Time now);
  // The player's install of the newest addon and data releases into one install.
  base::Status Install(const base::Context& ctx, std::string_view install);
  // What the window shows of an install; `lastActivity` is the install's latest log activity.
  InstallView View(std::string_view install, base::Time lastActivity) const;
  bool Keyed() const { return !o_.PublicKey.empty(); }
  static std::filesystem::path AddonsDir(std::string_view install);

  // The release operations below, but for readStaged, isRejected and reject, run only under the run
  // lock (one cycle or install at a time).
  std::mutex& runLock() { return run_; }

  // Per given family that has a usable signed release, its candidate; or the first feed failure.
  base::Result<std::map<std::string, Candidate>> candidates(const base::Context& ctx,
                                                            std::span<const Family> families);
  // Makes the candidate its family's staged release: downloaded, verified, proved and written.
  base::Status stage(const base::Context& ctx, const Candidate& c);
  // The family's staged release, when K.json reads and names a version.
  std::optional<Staged> readStaged(const Family& family) const;
  // Removes the family's staged files; what cannot be removed stays, unreported.
  void clearStaged(const Family& family) const;
  // The staged archive, verified again against its stored signature.
  base::Result<std::string> verifiedZip(const Family& family) const;
  // Extracts the archive into a new unpack folder.
  base::Result<Unpacked> unpack(std::string_view archive, const Family& family) const;

  bool isRejected(std::string_view tag) const;
  void reject(std::string_view tag);

  // Whether the game of the install is running; a list that cannot be had counts as running, and its
  // warning is logged once until a listing succeeds again.
  bool running(std::string_view install);

  std::filesystem::path zipPath(const Family& f) const { return o_.Dir / (f.Key + ".zip"); }
  std::filesystem::path sigPath(const Family& f) const { return o_.Dir / (f.Key + ".zip.minisig"); }
  std::filesystem::path metaPath(const Family& f) const { return o_.Dir / (f.Key + ".json"); }

  const Options& options() const { return o_; }

 private:
  struct Record {
    std::string Version;
    base::Time At;
  };
  base::Status prove(std::string_view archive, const Candidate& c) const;
  bool eligible(std::string_view install, const Family& f) const;
  std::vector<std::string> needs(const Family& f, std::string_view version) const;
  void sayNotNewer(const Family& f, std::string_view version) const;
  base::Status refresh(const base::Context& ctx);
  void apply(const base::Context& ctx);
  std::pair<std::string, std::string> newest(const base::Context& ctx, const std::string& tag,
                                             const std::string& version, const Family& f);
  void installInto(const Family& f, const std::string& install, const fs_path& unpacked, const std::string& tag,
                   const std::string& version);
  base::Status installOne(const base::Context& ctx, const std::string& install, const Candidate& c);
  bool backedOff(std::string_view install, std::string_view tag) const;
  void recordInstalled(const std::string& install, const std::string& version, const std::string& key);
  std::optional<Record> recorded(const std::string& install, const std::string& key) const;
  base::Time now() const { return o_.Now(); }
  void loadRecords();

  Options o_;
  base::log::Logger log_;
  updater::Feed feed_;
  std::mutex run_;
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> rejected_;
  bool listFailed_ = false;
  base::Time lastPoll_, lastLook_;
  std::map<std::string, base::Time, std::less<>> backoff_;  // install "|" tag
  std::set<std::string, std::less<>> waitSaid_;             // install "|" version
  std::map<std::string, std::map<std::string, Record>> recs_;
};

}  // namespace addonupdater
