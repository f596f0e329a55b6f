// The application object: the one object that owns the companion's work for the life of the process.
// It builds the site client, the upload queue, the log watcher and the report pipeline, keeps the
// in-memory settings, the game installs, the watched folder and the cached device token, and runs the
// loop that drives the pipeline once a second.
//
//   auto a = app::App::New({.Dirs = dirs, .Config = cfg, .Log = log});
//   std::thread loop([&] { (void)(*a)->Run(ctx); });   // until ctx ends
//   ... loop.join(); (*a)->Close();
//
// Threads: Run (and through it Step) runs on one task. The window-facing operations join later and
// may run beside it; the fields they share are guarded as noted. Lock order, outer before inner: the
// addon report's lock, then mu_, then tokMu_ or the pipeline's own lock; failMu_ is always taken alone.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "companion/internal/addon/savedvars.h"
#include "companion/internal/addon/sync.h"
#include "companion/internal/addonupdater/addonupdater.h"
#include "companion/internal/character/character.h"
#include "companion/internal/client/client.h"
#include "companion/internal/config/config.h"
#include "companion/internal/paths/paths.h"
#include "companion/internal/secret/secret.h"
#include "companion/internal/updater/updater.h"
#include "companion/internal/watch/watch.h"
#include "companion/internal/wow/wow.h"

namespace app {

// What the loop drives of the report pipeline (the real one unless a test puts another in Options).
class Reports {
 public:
  virtual ~Reports() = default;
  virtual base::Status Tick(base::Time now) = 0;
  // The 401 or 403 failure a heartbeat met since the last call, cleared by reading it.
  virtual std::optional<base::Error> HeartbeatRefused() = 0;
  // Sends the live snapshot when one is due; fails only with a 401 or 403 answer.
  virtual base::Status Live(const base::Context& ctx, base::Time now) = 0;
  virtual base::Status Drain(const base::Context& ctx) = 0;
  // Takes the new watcher unless a report is open.
  virtual bool SetWatch(watch::Watcher watcher) = 0;
  // Starts the open report's heartbeat again when it is not running (after a new sign-in).
  virtual void ResumeHeartbeat() {}
  // Replaces the settings the pipeline applies from its next report on.
  virtual void SetConfig(const config::Config& /*cfg*/) {}
  virtual void Close() = 0;
};

// What the pipeline is built from.
struct ReportsParts {
  std::filesystem::path StateDir;
  client::Client* Client = nullptr;  // owned by the App, outlives the pipeline
  std::filesystem::path QueueDir;
  watch::Watcher Watch;
  config::Config Config;
  base::log::Logger Log;
  std::function<std::string()> Token;  // the device-token source the client was given
  base::Duration HeartbeatEvery{0};
};
using ReportsFactory = std::function<base::Result<std::unique_ptr<Reports>>(ReportsParts)>;
// The real report pipeline over the parts.
base::Result<std::unique_ptr<Reports>> NewPipeline(ReportsParts parts);

struct Options {
  paths::Dirs Dirs;                          // required
  config::Config Config;                     // as loaded
  std::shared_ptr<secret::Store> Secret;     // empty: the settings-file store on Dirs.ConfigFile()
  std::optional<base::log::Logger> Log;      // empty: standard error
  std::function<base::Time()> Now;           // empty: the system clock
  client::Retry Retry;                       // MaxAttempts 0: the client's default
  std::function<base::Status(std::string_view link)> Open;  // empty: browser::Open
  std::function<std::vector<wow::Install>()> Detect;  // empty: wow::Detect
  base::Duration ConnectInterval{0};         // the sign-in's poll period; 0 or less: the service's
  base::Duration HeartbeatEvery{0};          // 0: the pipeline's default
  ReportsFactory MakeReports;                // empty: NewPipeline
  updater::Options Updater;                  // the self-updater's; Dir and Log are the object's own
  // The addon updater's; Dir, Log, Installs and Enabled are the object's own, an empty key, feed base
  // or HTTP client is the self-updater's, and an empty clock the object's.
  addonupdater::Options Addons;
  // The folder dialog: the chosen folder, or an error whose text is kNoFolderChosen (the player
  // cancelled), kNoFolderDialog or the dialog's own failure. Empty: this machine has no dialog.
  std::function<base::Result<std::string>()> PickFolder;
};

// The folder dialog's answers that PickFolder tells apart.
inline constexpr std::string_view kNoFolderChosen = "no folder was chosen";
inline constexpr std::string_view kNoFolderDialog = "there is no folder dialog on this machine";

// A change of the player's settings, as the window sends it.
struct Settings {
  std::string Visibility;                                // "visibility"; required
  std::optional<std::vector<std::string>> WoWPaths;      // "wow_paths"; absent or null: unchanged
  std::optional<character::Character> LoggingCharacter;  // "logging_character"; absent or null: automatic
  std::optional<bool> KeepAddonUpdated;                  // "keep_addon_updated"; absent or null: unchanged

  // Reads a JSON object (null reads as the empty record); other keys are ignored. A value of the wrong
  // type fails with "settings: <key>: ...".
  static base::Result<Settings> FromJSON(const nlohmann::ordered_json& v);
};

// A sign-out by the service: it refused the device token of a device that had been connected.
struct SignedOut {
  std::string Reason;  // "revoked"
  std::string AccountLabel;
  base::Time At;
};

// The browser sign-in as the window sees it.
struct ConnectView {
  std::string State;                 // "idle", "waiting", "blocked" or "failed"; empty is "idle"
  std::string UserCode;              // the code the player sees on the site
  std::string URL;                   // the sign-in link
  std::optional<base::Time> Expires;  // after this the sign-in counts as expired
  bool Trouble = false;              // 3 or more polls in a row failed
  std::string Reason;                // for "failed": "offline", "server", "denied", "expired" or "save"
  std::string Message;               // the player's sentence for a failed sign-in (connectView only)
  bool operator==(const ConnectView&) const = default;
  // {"state", "user_code", "url", "expires_at", "trouble", "reason", "message"}; empty texts and an
  // absent expiry are left out, "trouble" is always there.
  std::string JSON() const;
};

// The platform text the sign-in and the pairing send.
inline constexpr std::string_view kPlatform = "darwin/amd64";

// The addon block of the status document: a version line per release family of each install that has
// the addon, a muted line for each install without it, and the install offers.
struct AddonVersionLine {
  std::string Text;  // "text"
  std::string Tone;  // "tone", left out when empty; "muted" for an install without the addon
  bool operator==(const AddonVersionLine&) const = default;
};
struct AddonOffer {
  std::string Path;   // "path": the install's folder
  std::string Label;  // "label": the button's text
  bool operator==(const AddonOffer&) const = default;
};
struct AddonUpdateView {
  bool Enabled = false;                 // "enabled": the player keeps the addon updated
  std::vector<AddonVersionLine> Lines;  // "lines", an empty array when there are none
  std::vector<AddonOffer> Offers;       // "offers", an empty array when there are none
  bool HasAddon = false;                // not written: some install has the addon
  // {"enabled", "lines", "offers"}.
  nlohmann::ordered_json Value() const;
  std::string JSON() const { return Value().dump(); }
};

// One install as the addon block is built from it.
struct AddonInstall {
  std::string Path;
  std::string Folder;  // the flavour's display name
  addonupdater::InstallView View;
};
AddonUpdateView buildAddonView(bool enabled, bool keyed, const std::vector<AddonInstall>& installs);
// The version line of one release family ("Addon" or "Data"), or none when it has nothing to show.
std::optional<std::string> familyLine(std::string_view name, const addonupdater::FamilyView& family);

// The newest version of one addon folder over the installs.
struct NewestFolder {
  std::string Folder;
  std::string Version;
  bool Found = false;  // some install has the folder
};
NewestFolder newestInstalled(const addonupdater::Family& family, std::string_view folder,
                             const std::vector<std::string>& installs);
// The installed-addons report: one row per addon folder that some install has, families and their
// folders in their fixed order.
std::vector<client::InstalledAddon> ScanAddons(const std::vector<std::string>& installs);

// Installed-addons reports are rescanned at most this often once one went through with the token.
inline constexpr base::Duration kAddonScanEvery = std::chrono::seconds(60);

// The loop's failure keys and how each is logged.
inline constexpr std::string_view kKeyTail = "tail";
inline constexpr std::string_view kKeyDrain = "drain";
inline constexpr std::string_view kKeyAddonSync = "addonsync";
inline constexpr std::string_view kKeyUpdateCheck = "updatecheck";
inline constexpr std::string_view kKeyAddonReport = "addonreport";

// Reports are forgotten this long after they started, once the service accepted their completion.
inline constexpr base::Duration kRetention = std::chrono::hours(24 * 180);

// Calls `step` every `period` until `ctx` ends: the first call one period after the start; calls never
// overlap; periods that pass during a slow call add one call at most, made as soon as it returns.
// Gives the context's reason.
// The clock is replaceable for tests.
struct TickClock {
  std::function<base::SteadyTime()> now;                                        // empty: steady clock
  std::function<base::Status(const base::Context&, base::SteadyTime)> sleepUntil;  // empty: ctx.Sleep
};
base::Status Every(const base::Context& ctx, base::Duration period, const std::function<void()>& step,
                   const TickClock& clock = {});

class App {
 public:
  static base::Result<std::unique_ptr<App>> New(Options options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The loop: Step once a second until ctx ends; gives the context's reason.
  base::Status Run(const base::Context& ctx);
  // One pass of the loop.
  void Step(const base::Context& ctx, base::Time now);
  // Stops the background work and closes the pipeline. Call after Run returned.
  base::Status Close();

  // Whether to show the tray notice on a window close (once per process, and while the marker can be
  // made, once per data home).
  bool FirstClose();

  // The window's private token (32 characters of URL-safe Base64).
  const std::string& WindowToken() const { return token_; }
  // The folder being tailed.
  std::string Watching() const;
  // The installs found at start.
  std::vector<wow::Install> Installs() const;
  // The sign-out by the service, when one happened in this process.
  std::optional<SignedOut> SignedOutRecord() const;
  // The version that this start follows an update to, else empty.
  const std::string& UpdatedTo() const { return updatedTo_; }

  // The device's sign-in and pairing. Failures are Faults (fault.h).
  // Starts a browser sign-in; fails only with "already_connected", every other outcome is in the view.
  base::Status StartConnect(const base::Context& ctx);
  // Ends any sign-in; the view becomes "idle".
  void CancelConnect();
  // Opens the sign-in link again; "no_connect" when no sign-in is waiting or blocked.
  base::Status ReopenConnect();
  // Pairs with a code from the site: "empty_code", "save", or "bad_code", "offline" or "server".
  base::Status Pair(const base::Context& ctx, std::string_view code);
  // Forgets the device: whether the site took the revocation, and the failure ("save") if any.
  struct Unpaired {
    bool revoked = true;
    base::Status status;
  };
  Unpaired Unpair(const base::Context& ctx);
  // A copy of the sign-in's view with a failed sign-in's sentence filled in.
  ConnectView connectView();

  // The player's settings and game folders (folders.cc). Failures are Faults (fault.h).
  // Validates and stores a settings change, then follows the folder to watch.
  base::Status SaveSettings(const Settings& s);
  // Opens the folder dialog and adds the chosen folder; a cancelled dialog changes nothing.
  base::Status PickFolder();
  // Adds the installs found in `path` to the configured folders.
  base::Status AddFolder(std::string_view path);
  // Removes one configured folder.
  base::Status RemoveFolder(std::string_view path);
  // The player's inbox check: fetches the addon's inbox now and writes it where it can. Fails with
  // "not_paired" (signed out, or the site refused the token), else "offline" or "server".
  base::Status CheckNow(const base::Context& ctx);

  // The addon (addons.cc). Installs the newest signed addon and data releases into one of the detected
  // installs: "bad_request" for any other path, "game_running", "addon_download" or "addon_install".
  base::Status InstallAddon(const base::Context& ctx, std::string_view path);
  // The status document's addon block.
  AddonUpdateView addonUpdateView();
  // Tells the site which addon folders the installs hold, when that changed or the token is new
  // (addonreport.cc).
  base::Status reportAddons(const base::Context& ctx, base::Time now, const std::string& tok);

  // Internal operations, also used by the parts of the object that join later.
  std::string deviceName();
  // Why the settings file keeps the token, for the store `backend` (empty when it does not).
  static std::string tokenNote(std::string_view backend) { return secret::FallbackNote(backend, "darwin"); }
  std::string deviceToken();
  void forgetToken();
  std::vector<wow::Install> detect();        // with mu_ held
  std::string logsDir();                     // with mu_ held
  // The addon's saved-variables file of every account of every install (takes mu_).
  std::vector<std::string> savedVariables();
  void retarget();
  // The paths of the installs, for the addon updater (takes mu_).
  std::vector<std::string> installPaths() const;
  // Whether the settings keep the addon updated (takes mu_).
  bool addonUpdatesOn() const;
  // Starts an addon-updater cycle in the background when one is due and none runs.
  void tickAddons(base::Time now);
  bool signOutIfRefused(const std::optional<base::Error>& err, const std::string& tok);
  // Logs `err` under `key` once until its text changes; no error forgets the key.
  void saidFailure(std::string_view key, const std::optional<base::Error>& err);

 private:
  explicit App(Options options);
  void dropOtherGames();
  void prune(base::Time now);
  void noteVersion();
  bool connectedBefore();  // with mu_ held

  // The browser sign-in (connect.cc); the members marked "with mu_ held" expect the main lock.
  bool connectActive();                                               // with mu_ held
  void endConnect(std::string_view state, std::string_view reason = {});  // with mu_ held
  void cancelConnect() { endConnect("idle"); }                        // with mu_ held
  void pollConnect(const base::Context& ctx, uint64_t gen, std::string id, base::Time expires, base::Duration period);
  void failConnect(uint64_t gen, std::string_view reason);
  void finishConnect(uint64_t gen, const std::string& deviceID, const std::string& token, const std::string& label);
  base::Status saveDevice(const std::string& token, const std::string& label);  // takes mu_
  base::Status writeLabel(const std::string& label);                  // with mu_ held
  base::Status clearLocal();                                          // takes mu_
  // The settings operations (folders.cc), with mu_ held.
  base::Status store(const Settings& s);
  base::Status persist(config::Config cfg);
  // Starts a background task that Close waits for.
  void goBackground(std::function<void()> task);

  Options o_;
  base::log::Logger log_;
  std::function<base::Time()> now_;
  std::string token_;

  std::mutex tokMu_;
  bool tokKnown_ = false;     // tokMu_
  std::string tok_;           // tokMu_

  mutable std::mutex mu_;
  config::Config cfg_;                   // mu_; DeviceToken always empty
  std::optional<SignedOut> signedOut_;   // mu_
  std::vector<wow::Install> installs_;   // mu_
  std::set<std::string> added_;          // mu_: installs found in the folders of "wow_paths"
  std::string watching_;                 // mu_
  bool noticeShown_ = false;             // mu_
  struct ConnectState {
    ConnectView view;
    std::string id;        // the connect id being polled
    bool minting = false;  // a start request is with the service
    uint64_t gen = 0;      // raised by every start and end of a sign-in
    int failures = 0;      // failed polls in a row
    std::optional<base::CancelFunc> cancel;  // the poll task's
  };
  ConnectState conn_;                    // mu_

  struct AddonReport {
    std::mutex mu;                              // held across the scan and the request; before mu_
    base::Time scanned;                         // zero until the first scan
    std::string sentTok;                        // the token of the last report that went through
    std::vector<client::InstalledAddon> sent;   // what it held
    bool sentOnce = false;
  };
  AddonReport addonReport_;

  std::mutex failMu_;
  std::map<std::string, std::string, std::less<>> failSaid_;  // failMu_

  std::unique_ptr<client::Client> client_;
  std::unique_ptr<Reports> pipe_;
  std::shared_ptr<addon::Cache> exports_;  // the saved-variables cache, shared with the addon sync
  std::unique_ptr<addon::Sync> sync_;      // uses client_; used by the loop task and CheckNow
  std::unique_ptr<updater::Updater> updater_;  // used by the loop task only
  std::unique_ptr<addonupdater::Updater> addons_;
  std::atomic<bool> addonsBusy_{false};  // an addon-updater cycle runs
  std::thread addonsTask_;               // the loop task's; joined by the next cycle's start and by Close

  // The parent of the background tasks the object starts (the sign-in polls; the addon-updater cycles
  // join later); Close cancels it and waits for them.
  base::Context bg_;
  base::CancelFunc stop_;
  std::mutex bgMu_;
  std::vector<std::thread> bgTasks_;  // bgMu_; joined by Close
  std::string updatedTo_;
};

}  // namespace app
