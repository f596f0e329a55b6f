/*
 * Builds the companion's working parts, drives them from a one-second loop and answers a few
 * questions for the window. New fills in defaults, finds the game installs and wires the client,
 * pipeline, addon sync and updaters together through callbacks into the object. Run calls Step
 * through Every, and a refused device token met in a pass goes to signOutIfRefused, which ends
 * that pass. Settings, installs, the watched folder and the sign-out record are shared under mu_,
 * while the cached token has its own lock, taken inside mu_ where both are needed. Close must come
 * after Run has returned, since both touch the addon task and the pipeline.
 */
#include "companion/internal/app/app.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "base/crypto.h"
#include "base/file.h"
#include "base/text.h"
#include "companion/internal/app/fault.h"
#include "companion/internal/app/version.h"
#include "companion/internal/browser/browser.h"
#include "companion/internal/state/state.h"

namespace app {

namespace {

constexpr base::Duration kNewReportIdle = std::chrono::minutes(30);
constexpr base::Duration kCompleteIdle = std::chrono::minutes(15);
constexpr int64_t kReadChunk = int64_t{1} << 20;

// Used at start and again by retarget, so a watcher for a new folder keeps the same idle times and
// read size.
watch::Watcher newWatcher(const std::string& dir) {
  return watch::New({.Dir = dir, .NewReportIdle = kNewReportIdle, .CompleteIdle = kCompleteIdle, .ReadChunk = kReadChunk});
}

// 24 random bytes as unpadded URL-safe Base64.
std::string windowToken() {
  // 24 is a multiple of three, so the text is 24 / 3 * 4 = 32 characters with no padding. The
  // trimming loop below matters only if the byte count changes.
  std::string t = base::crypto::Base64(base::crypto::RandomBytes(24));
  for (char& c : t) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!t.empty() && t.back() == '=') t.pop_back();
  return t;
}

// One row of the table saidFailure searches to choose the level and wording for a failure key.
struct LoopKey {
  std::string_view key;
  base::log::Level level;
  std::string_view msg;
};
// The keys here must match the kKey constants in app.h. A key without a row is still remembered by
// saidFailure but produces no log line.
constexpr LoopKey kLoopKeys[] = {
    {"tail", base::log::Level::kError, "the tail failed"},
    {"drain", base::log::Level::kWarn, "uploads are behind"},
    {"addonsync", base::log::Level::kWarn, "the addon sync did not complete"},
    {"addonreport", base::log::Level::kWarn, "telling the site which addons are installed failed"},
    {"updatecheck", base::log::Level::kWarn, "the update check failed"},
};

// Turns a status into the form saidFailure and signOutIfRefused take, where an empty optional
// means success.
std::optional<base::Error> errorOf(const base::Status& s) {
  if (s) return std::nullopt;
  return s.error();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// The ticker

base::Status Every(const base::Context& ctx, base::Duration period, const std::function<void()>& step,
                   const TickClock& clock) {
  const auto now = [&] { return clock.now ? clock.now() : std::chrono::steady_clock::now(); };
  const auto sleepUntil = [&](base::SteadyTime t) -> base::Status {
    if (clock.sleepUntil) return clock.sleepUntil(ctx, t);
    const auto left = t - std::chrono::steady_clock::now();
    // A tick that is already due needs no sleep, but a cancelled context must still end the loop
    // here.
    if (left <= base::Duration::zero()) return ctx.Err() ? base::Fail(*ctx.Err()) : base::Ok();
    return ctx.Sleep(std::chrono::duration_cast<base::Duration>(left));
  };
  // A zero or negative period becomes one second, which also keeps the division by p below from
  // dividing by zero.
  const base::Duration p = period > base::Duration::zero() ? period : base::kSecond;
  base::SteadyTime tick = now() + p;  // the next tick of the grid
  for (;;) {
    if (auto s = sleepUntil(tick); !s) return s;
    if (auto err = ctx.Err()) return base::Fail(*err);
    // Moved on before the step runs, so the loop below can compare the next due tick with the time
    // the step ended.
    tick += p;
    step();
    // Ticks that fell due during the step make one more step at once; the others are dropped.
    for (base::SteadyTime end = now(); tick <= end; end = now()) {
      // Jumps to the first grid point after end. With p = 1 s, a next tick at 11 s and a step that
      // ended at 13.5 s, the quotient is 2, so tick moves by 3 to 14 s: the ticks at 11, 12 and 13
      // s become one extra step. A tick exactly equal to end counts as due.
      tick += ((end - tick) / p + 1) * p;
      if (auto err = ctx.Err()) return base::Fail(*err);
      step();
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// Building

App::App(Options options) : o_(std::move(options)) {}

// A std::thread destroyed while joinable terminates the process, so the destructor must join
// through Close. This also covers a New that fails halfway, when pipe_ may still be null.
App::~App() { (void)Close(); }

// The order of the steps matters, because later parts take pointers to or settings from earlier
// ones. The callbacks capture the raw App pointer, which stays valid because the object lives on
// the heap, cannot be copied and owns the parts that hold them. On failure the half-built object
// is destroyed and the error returned.
base::Result<std::unique_ptr<App>> App::New(Options options) {
  // 1. Defaults.
  if (!options.Log) options.Log = base::log::Logger(std::make_shared<base::log::StderrSink>());
  if (!options.Now) options.Now = [] { return base::Now(); };
  if (!options.Secret) options.Secret = std::make_shared<secret::ConfigFile>(options.Dirs.ConfigFile());
  if (!options.Open) options.Open = browser::Open;
  if (!options.Detect) options.Detect = [] { return wow::Detect(); };
  if (!options.MakeReports) options.MakeReports = NewPipeline;
  if (!options.PickFolder) {
    options.PickFolder = []() -> base::Result<std::string> { return base::Fail(base::Error(std::string(kNoFolderDialog))); };
  }

  std::unique_ptr<App> a(new App(std::move(options)));
  a->log_ = a->o_.Log->With({{"component", "app"}});
  a->now_ = a->o_.Now;
  // 2. The window token (the random source aborts the process when it cannot give bytes).
  a->token_ = windowToken();
  // 3. The in-memory settings never hold the token; it lives in the store.
  a->cfg_ = a->o_.Config;
  // Readers must go through deviceToken() instead of the settings, so that a cleared or replaced
  // token is not shadowed by the loaded one.
  a->cfg_.DeviceToken.clear();
  // Set before the first early return, because destroying the object runs Close, which calls
  // stop_.
  std::tie(a->bg_, a->stop_) = base::WithCancel(base::Context());

  {
    std::lock_guard lock(a->mu_);
    a->dropOtherGames();                                  // 4.
    a->installs_ = a->detect();                           // 5.
    a->watching_ = a->logsDir();
  }
  a->prune(a->now_());                                    // 7.
  a->exports_ = std::make_shared<addon::Cache>();

  // 8. The site client.
  auto c = client::Client::New({.BaseURL = a->o_.Config.APIBaseURL,
                                .Token = [raw = a.get()] { return raw->deviceToken(); },
                                .Retry = a->o_.Retry,
                                .Log = *a->o_.Log,
                                .UserAgent = client::UserAgent(BuildVersion())});
  if (!c) return base::Fail(c.error());
  a->client_ = std::move(*c);

  // 9.-11. The upload queue, the watcher and the report pipeline (resuming the newest open report).
  std::string watching;
  config::Config cfg;
  {
    // Copies are taken so that the pipeline factory runs without mu_ held.
    std::lock_guard lock(a->mu_);
    watching = a->watching_;
    cfg = a->cfg_;
  }
  auto pipe = a->o_.MakeReports(ReportsParts{.StateDir = a->o_.Dirs.State,
                                             .Client = a->client_.get(),
                                             .QueueDir = a->o_.Dirs.Queue,
                                             .Watch = newWatcher(watching),
                                             .Config = cfg,
                                             .Log = *a->o_.Log,
                                             .Token = [raw = a.get()] { return raw->deviceToken(); },
                                             .HeartbeatEvery = a->o_.HeartbeatEvery});
  if (!pipe) return base::Fail(pipe.error());
  a->pipe_ = std::move(*pipe);

  // 12. The addon sync.
  a->sync_ = addon::Sync::New({.Paths = [raw = a.get()] { return raw->savedVariables(); },
                               .API = a->client_.get(),
                               .Log = *a->o_.Log,
                               .Cache = a->exports_,
                               .StateDir = a->o_.Dirs.State,
                               .Now = a->now_});
  // 13. The self-updater, staging into the data home's update folder.
  updater::Options uo = a->o_.Updater;
  uo.Dir = a->o_.Dirs.Update;
  uo.Log = *a->o_.Log;
  // Must exist before the addon updater's options are completed, as the fallbacks below read its
  // key, feed base and HTTP client.
  a->updater_ = std::make_unique<updater::Updater>(std::move(uo));
  // 14. The addon updater, staging into the update folder's "addons".
  addonupdater::Options ao = a->o_.Addons;
  ao.Dir = a->o_.Dirs.Update / "addons";
  ao.Log = *a->o_.Log;
  if (ao.PublicKey.empty()) ao.PublicKey = a->updater_->options().PublicKey;  // else the build's
  if (ao.FeedBase.empty()) ao.FeedBase = a->updater_->options().FeedBase;
  if (!ao.HTTP) ao.HTTP = a->updater_->options().HTTP;
  if (!ao.Now) ao.Now = a->now_;
  ao.Installs = [raw = a.get()] { return raw->installPaths(); };
  ao.Enabled = [raw = a.get()] { return raw->addonUpdatesOn(); };
  a->addons_ = std::make_unique<addonupdater::Updater>(std::move(ao));
  a->noteVersion();  // 15.
  return a;
}

// Folders of "wow_paths" that hold only another flavour of the game are dropped from the in-memory
// settings (the file keeps them).
void App::dropOtherGames() {
  // Only a wow::Refusal drops a path. A folder that fails for another reason stays in the
  // settings, and detect() warns about it instead.
  std::erase_if(cfg_.WoWPaths, [&](const std::string& path) {
    auto picked = wow::Pick(path);
    if (picked) return false;
    const wow::Refusal* r = picked.error().As<wow::Refusal>();
    if (r == nullptr) return false;
    log_.Info("dropped a stored game folder that is not a Lumivar variant", {{"path", path}, {"folder", r->Folder}});
    return true;
  });
}

// Configured folders come before the automatically detected ones, and the first sighting of a path
// wins. An install found both ways is therefore listed once, at its configured position, and still
// counts as added.
std::vector<wow::Install> App::detect() {
  std::vector<wow::Install> out;
  std::set<std::string> seen;
  std::set<std::string> added;
  for (const std::string& folder : cfg_.WoWPaths) {
    auto picked = wow::Pick(folder);
    if (!picked) {
      log_.Warn("a configured game folder is not readable", {{"path", folder}, {"err", picked.error()}});
      continue;
    }
    for (wow::Install& in : *picked) {
      // Must precede the next line, which may move the install and its path away.
      added.insert(in.Path);
      if (seen.insert(in.Path).second) out.push_back(std::move(in));
    }
  }
  for (wow::Install& in : o_.Detect()) {
    if (seen.insert(in.Path).second) out.push_back(std::move(in));
  }
  // Replaced as a whole, so paths from folders no longer configured do not linger.
  added_ = std::move(added);
  return out;
}

// Copies the installs under mu_ and searches the disk after releasing it. An install whose files
// cannot be listed is skipped without failing the others.
std::vector<std::string> App::savedVariables() {
  std::vector<wow::Install> installs;
  {
    std::lock_guard lock(mu_);
    installs = installs_;
  }
  std::vector<std::string> out;
  for (const wow::Install& in : installs) {
    auto files = in.SavedVariables(addon::kAddonName);
    if (!files) continue;
    out.insert(out.end(), files->begin(), files->end());
  }
  return out;
}

// Picks the install with the latest activity, with a preference for the folder already watched.
// Without installs it falls back to the data home, so there is still a folder to watch.
std::string App::logsDir() {
  if (installs_.empty()) return o_.Dirs.Home.string();
  size_t best = 0;
  std::optional<base::Time> bestAt;
  std::optional<size_t> current;
  std::optional<base::Time> currentAt;
  for (size_t i = 0; i < installs_.size(); ++i) {
    const std::optional<base::Time> at = wow::LastActivity(installs_[i]);
    if (i == 0) bestAt = at;
    // The comparison is strict, so a tie keeps the earlier install. An install with a known
    // activity time beats one without.
    if (at && i > 0 && (!bestAt || at->After(*bestAt))) {
      best = i;
      bestAt = at;
    }
    if (installs_[i].Logs == watching_) {
      current = i;
      currentAt = at;
    }
  }
  if (!current) return installs_[best].Logs;
  // Keeps the tail from hopping between installs that are nearly level. If the watched one is 0.6
  // s behind the best it stays, while at a full second or more the best one wins.
  if (best != *current && bestAt && currentAt && bestAt->Sub(*currentAt) < base::kSecond) return installs_[*current].Logs;
  return installs_[best].Logs;
}

// watching_ changes only after the pipeline has accepted the watcher. A refused move therefore
// leaves the old value in place, and the next call sees the difference again.
void App::retarget() {
  std::string dir;
  {
    std::lock_guard lock(mu_);
    dir = logsDir();
    if (dir == watching_) return;
  }
  if (!pipe_->SetWatch(newWatcher(dir))) return;  // a report is open: the next tick tries again
  std::lock_guard lock(mu_);
  watching_ = dir;
  log_.Info("the tail moved to a new game folder", {{"dir", dir}});
}

void App::prune(base::Time now) {
  auto reports = state::List(o_.Dirs.State);
  if (!reports) {
    log_.Warn("could not list the reports to prune", {{"err", reports.error()}});
    return;
  }
  const base::Time cutoff = now.Add(-kRetention);
  int removed = 0;
  for (const state::Report& r : *reports) {
    // An unfinished report is kept whatever its age, and one that started exactly at the cutoff is
    // kept too.
    if (!r.Done || !r.StartedAt.Before(cutoff)) continue;
    if (auto s = state::Remove(o_.Dirs.State, r.Key); !s) {
      log_.Warn("could not remove an old report's state", {{"report", r.Key}, {"err", s.error()}});
      continue;
    }
    ++removed;
  }
  // The logged retention is fixed text equal to 180 * 24 = 4320 hours, so it has to change
  // together with kRetention.
  if (removed > 0) log_.Info("forgot reports older than the retention", {{"reports", removed}, {"retention", "4320h0m0s"}});
}

// Compares the version recorded by the previous start with the running one. If the file holds
// "1.2.0" and "1.3.0" runs, updatedTo_ becomes "1.3.0". Only inequality is tested, so going back
// to a lower version counts as well, while an empty file is rewritten without setting updatedTo_.
void App::noteVersion() {
  const std::filesystem::path file = o_.Dirs.Home / "last-version";
  auto held = base::file::ReadFile(file);
  const std::string running(BuildVersion());
  if (held && base::TrimSpace(*held) == running) return;
  if (held) {
    if (!base::TrimSpace(*held).empty()) updatedTo_ = running;
  } else if (held.error().Is(base::file::kNotExist)) {
    std::error_code ec;
    // With no version file, the tray marker shows that this data home was used before, which
    // separates an update from a first run.
    if (std::filesystem::exists(o_.Dirs.Home / "tray-notice-seen", ec)) updatedTo_ = running;
  }
  if (auto s = base::file::WriteAtomic(file, running + "\n", {.temp_pattern = ".last-version-*"}); !s) {
    log_.Warn("could not record the running version", {{"err", s.error()}});
  }
}

// ---------------------------------------------------------------------------------------------------
// The token cache

std::string App::deviceToken() {
  // Held across the store read, so concurrent callers wait for one read and then share its result.
  std::lock_guard lock(tokMu_);
  if (tokKnown_) return tok_;
  auto t = o_.Secret->Token();
  if (!t) {
    log_.Warn("could not read the device token", {{"err", t.error()}});
    // A failed read is not cached, so the next call tries the store again. Meanwhile callers see
    // an empty token, just as when signed out.
    return {};
  }
  tok_ = std::move(*t);
  tokKnown_ = true;
  return tok_;
}

// Makes the next deviceToken() read the store again. Needed whenever the stored token changes,
// since even an empty token is cached once read.
void App::forgetToken() {
  std::lock_guard lock(tokMu_);
  tok_.clear();
  tokKnown_ = false;
}

// ---------------------------------------------------------------------------------------------------
// The loop

base::Status App::Run(const base::Context& ctx) {
  return Every(ctx, base::kSecond, [&] { Step(ctx, now_()); });
}

void App::Step(const base::Context& ctx, base::Time now) {
  // The token is noted before any request, so a refusal later in the pass can be matched against
  // the token in use when the pass began.
  const std::string tok = deviceToken();  // 1.
  retarget();                             // 2.
  // Runs ahead of the sign-in checks below, so addon updates and the tail do not depend on being
  // signed in.
  tickAddons(now);                        // 3.
  saidFailure(kKeyTail, errorOf(pipe_->Tick(now)));  // 4.
  if (signOutIfRefused(pipe_->HeartbeatRefused(), tok)) return;  // 5.
  if (auto live = pipe_->Live(ctx, now); !live) {  // 6. only a refusal comes back, and it ends the step
    (void)signOutIfRefused(live.error(), tok);
    return;
  }
  {  // 7.
    std::lock_guard lock(mu_);
    if (signedOut_) return;
  }
  if (deviceToken().empty()) return;
  // 8.
  base::Status drained = pipe_->Drain(ctx);
  // An error that only reflects the context ending is not a failure: it takes the else branch and
  // is not logged. The two steps below follow the same pattern.
  if (!drained && !(ctx.Done() && base::IsContextError(drained.error()))) {
    if (signOutIfRefused(drained.error(), tok)) return;
    saidFailure(kKeyDrain, drained.error());
  } else {
    saidFailure(kKeyDrain, std::nullopt);
  }
  // 9. The addon sync.
  base::Status synced = sync_->Poll(ctx, now);
  if (!synced && !(ctx.Done() && base::IsContextError(synced.error()))) {
    if (signOutIfRefused(synced.error(), tok)) return;
    saidFailure(kKeyAddonSync, synced.error());
  } else {
    saidFailure(kKeyAddonSync, std::nullopt);
  }
  // 10. The installed-addons report.
  base::Status reported = reportAddons(ctx, now, tok);
  if (!reported && !(ctx.Done() && base::IsContextError(reported.error()))) {
    if (signOutIfRefused(reported.error(), tok)) return;
    saidFailure(kKeyAddonReport, reported.error());
  } else {
    saidFailure(kKeyAddonReport, std::nullopt);
  }
  // 11. The self-update check.
  auto staged = updater_->Poll(ctx, now);
  saidFailure(kKeyUpdateCheck, staged ? std::nullopt : std::optional<base::Error>(staged.error()));
  // The first test asks whether the poll succeeded, the second whether it yielded an update.
  if (staged && *staged) log_.Info("an update is ready and will be applied on the next launch");
}

std::vector<std::string> App::installPaths() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const wow::Install& i : installs_) out.push_back(i.Path);
  return out;
}

bool App::addonUpdatesOn() const {
  std::lock_guard lock(mu_);
  return cfg_.AddonUpdates();
}

// Called once per pass and does not wait for a running cycle. The flag is claimed atomically, so a
// cycle that outlasts several passes is not started twice.
void App::tickAddons(base::Time now) {
  if (!addons_->Due(now)) return;
  bool idle = false;
  if (!addonsBusy_.compare_exchange_strong(idle, true)) return;
  // The last cycle has ended (it cleared the flag): its task is joined before the next one starts, so
  // finished tasks do not pile up over a long run.
  if (addonsTask_.joinable()) addonsTask_.join();
  // The cycle runs under bg_ rather than the loop's context, so it is Close that cancels it.
  addonsTask_ = std::thread([this, now] {
    addons_->Tick(bg_, now);
    addonsBusy_.store(false);
  });
}

// Keeps a failure that recurs every second from flooding the log. Ten passes failing with the same
// text give one line; a success forgets the key, so the same text is logged again if it returns
// later.
void App::saidFailure(std::string_view key, const std::optional<base::Error>& err) {
  std::lock_guard lock(failMu_);
  if (!err) {
    // Looked up first because the map can find by string_view without building a string, whereas
    // erasing by key would need one before C++23.
    if (auto it = failSaid_.find(key); it != failSaid_.end()) failSaid_.erase(it);
    return;
  }
  const std::string text = err->message();
  auto it = failSaid_.find(key);
  if (it != failSaid_.end() && it->second == text) return;
  failSaid_.insert_or_assign(std::string(key), text);
  for (const LoopKey& k : kLoopKeys) {
    if (k.key == key) {
      log_.Log(k.level, k.msg, {{"err", text}});
      return;
    }
  }
}

// An account label or any stored report counts as evidence of an earlier connection. If the
// reports cannot be listed, the answer is no.
bool App::connectedBefore() {
  if (!cfg_.AccountLabel.empty()) return true;
  auto reports = state::List(o_.Dirs.State);
  return reports && !reports->empty();
}

// True tells the caller to stop its pass, including when the refusal concerned an outdated token.
// Other errors, and refusals met with no token, give false and are left to the caller.
bool App::signOutIfRefused(const std::optional<base::Error>& err, const std::string& tok) {
  if (!err || tok.empty() || !client::Unauthorized(*err)) return false;
  std::lock_guard lock(mu_);
  // Without this check, a late refusal of the old token would wipe a new one saved by a sign-in
  // during the pass. Calling deviceToken() here follows the lock order, mu_ before tokMu_.
  if (signedOut_ || deviceToken() != tok) return true;  // the token changed during the step
  const bool before = connectedBefore();
  if (before) signedOut_ = SignedOut{.Reason = "revoked", .AccountLabel = cfg_.AccountLabel, .At = now_()};
  if (auto s = o_.Secret->Clear(); !s) log_.Error("could not forget the refused device token", {{"err", s.error()}});
  // Follows the store's clearing; the other way round, a concurrent deviceToken() could cache the
  // old token again in between.
  forgetToken();
  if (before) {
    log_.Warn("the site no longer accepts this device's sign-in; sign in again", {{"err", *err}});
  } else {
    log_.Info("a device token left by an earlier install was refused; starting as a first run", {{"err", *err}});
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Window-facing answers

base::Status App::CheckNow(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (signedOut_ || deviceToken().empty()) return base::Fail(fault(kCodeNotPaired));
  }
  const std::string tok = deviceToken();
  auto checked = sync_->CheckNow(ctx, now_());
  if (checked) {
    log_.Info("checked the inbox");
    return base::Ok();
  }
  // Handles a refusal just as the loop does, so the device is signed out at once instead of at the
  // next pass.
  if (signOutIfRefused(checked.error(), tok)) return base::Fail(fault(kCodeNotPaired, checked.error()));
  log_.Warn("checking the inbox failed", {{"err", checked.error()}});
  return base::Fail(fault(netCode<client::Error>(checked.error(), kCodeServer), checked.error()));
}

bool App::FirstClose() {
  std::lock_guard lock(mu_);
  if (noticeShown_) return false;
  noticeShown_ = true;
  const std::string marker = (o_.Dirs.Home / "tray-notice-seen").string();
  // O_EXCL makes the existence check and the creation one atomic step, so of two processes sharing
  // a data home only one gets the descriptor.
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  // ENOENT means the data home itself is missing, so no marker can be kept and the notice is
  // shown. An existing marker and other failures suppress it.
  return errno == ENOENT;
}

std::string App::Watching() const {
  std::lock_guard lock(mu_);
  return watching_;
}

std::vector<wow::Install> App::Installs() const {
  std::lock_guard lock(mu_);
  return installs_;
}

std::optional<SignedOut> App::SignedOutRecord() const {
  std::lock_guard lock(mu_);
  return signedOut_;
}

// May run twice, once by the caller and once by the destructor: the emptied list, the joinable
// test and the null pipeline leave the second call nothing to wait for or close.
base::Status App::Close() {
  // Cancels first, otherwise the joins below would wait for tasks that have not been told to end.
  stop_();
  // The background tasks (the sign-in polls; the addon-updater cycles join later) end with bg_.
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(bgMu_);
    // The list is taken out under the lock and joined after it is released, so a task that needs
    // bgMu_ can still finish.
    tasks.swap(bgTasks_);
  }
  for (std::thread& t : tasks) t.join();
  if (addonsTask_.joinable()) addonsTask_.join();
  if (pipe_) {
    pipe_->Close();
    pipe_.reset();
  }
  return base::Ok();
}

}  // namespace app
