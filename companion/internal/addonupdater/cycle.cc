// The update cycle, the window's install, the per-install view and the install records.
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "companion/internal/addonupdater/addonupdater.h"

namespace addonupdater {
namespace fs = std::filesystem;

namespace {

// Keeps the addon folders of several game installs up to date, on a timer through Tick and on
// request through Install. Tick asks the feed for releases, stages those some install needs and
// lets apply swap them in where the game is closed; Install takes the same path at once for one
// install. Staged files on disk carry a release from one tick to the next. run_ lets one Tick or
// Install work at a time, while mu_ guards the poll times, backoffs and records for short moments.
constexpr std::string_view kRecordsFile = "installed.json";

std::string pairKey(std::string_view a, std::string_view b) {
  std::string k(a);
  k.push_back('|');
  k.append(b);
  return k;
}

std::vector<std::string> intersect(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  for (const auto& x : a) {
    if (std::find(b.begin(), b.end(), x) != b.end()) out.push_back(x);
  }
  return out;
}

}  // namespace

fs::path Updater::AddonsDir(std::string_view install) { return fs::path(install) / "Interface" / "AddOns"; }

// ---------------------------------------------------------------------------------------------------
// Records

void Updater::loadRecords() {
  if (o_.Dir.empty()) return;
  auto text = base::file::ReadFile(o_.Dir / kRecordsFile);
  if (!text) return;
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  // Entries are gathered here and moved into recs_ only when the whole file has been read. One
  // entry of the wrong type therefore leaves recs_ untouched, while a missing "version" or "at"
  // just keeps the field's default.
  std::map<std::string, std::map<std::string, Record>> recs;
  for (const auto& [install, families] : j.items()) {
    if (!families.is_object()) return;
    for (const auto& [key, rec] : families.items()) {
      if (!rec.is_object()) return;
      Record r;
      if (auto it = rec.find("version"); it != rec.end()) {
        if (!it->is_string()) return;
        r.Version = it->get<std::string>();
      }
      if (auto it = rec.find("at"); it != rec.end()) {
        if (!it->is_string()) return;
        auto t = base::Time::ParseRFC3339(it->get<std::string>());
        if (!t) return;
        r.At = *t;
      }
      recs[install][key] = std::move(r);
    }
  }
  recs_ = std::move(recs);
}

// Replaces the family's entry for this install, then writes the whole map out under mu_, so file
// writes keep the order of the map changes. A failed write is at most logged, as the install
// itself has already succeeded.
void Updater::recordInstalled(const std::string& install, const std::string& version, const std::string& key) {
  std::lock_guard lock(mu_);
  recs_[install][key] = Record{.Version = version, .At = now()};
  if (o_.Dir.empty()) return;  // nowhere to keep them: not worth a warning
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [i, families] : recs_) {
    nlohmann::ordered_json f = nlohmann::ordered_json::object();
    for (const auto& [k, r] : families) f[k] = {{"version", r.Version}, {"at", r.At.RFC3339()}};
    j[i] = std::move(f);
  }
  base::Status s = base::file::MakeDirs(o_.Dir, 0700);
  if (s) s = base::file::WriteAtomic(o_.Dir / kRecordsFile, j.dump(), {.temp_pattern = ".installed-*", .mode = 0600});
  if (!s && !s.error().Is(base::file::kNotExist)) log_.Warn("could not remember the install", {{"err", s.error()}});
}

std::optional<Updater::Record> Updater::recorded(const std::string& install, const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = recs_.find(install);
  if (it == recs_.end()) return std::nullopt;
  auto r = it->second.find(key);
  if (r == it->second.end()) return std::nullopt;
  return r->second;
}

// True only before the stored time; at that very moment the install may be tried again. The tag is
// part of the key, so a release with another tag is not held back by an earlier failure.
bool Updater::backedOff(std::string_view install, std::string_view tag) const {
  std::lock_guard lock(mu_);
  auto it = backoff_.find(pairKey(install, tag));
  return it != backoff_.end() && now().Before(it->second);
}

// ---------------------------------------------------------------------------------------------------
// Which installs

bool Updater::eligible(std::string_view install, const Family& f) const {
  const fs::path a = AddonsDir(install);
  // The main addon must be readable here whichever family f is, so needs does not pick an install
  // without the addon for another family.
  if (!ReadVersion(a, kAddonFamily.Main()).opened) return false;
  return !isDevCopy(a / kAddonFamily.Main()) && !isDevCopy(a / f.Main());
}

// Lists the eligible installs where the family cannot be read or is older. With A lacking the
// folder, B older and C already at this version, it returns A and B. An empty result lets callers
// drop a staged release.
std::vector<std::string> Updater::needs(const Family& f, std::string_view version) const {
  std::vector<std::string> out;
  for (const std::string& i : o_.Installs()) {
    if (!eligible(i, f)) continue;
    const TocVersion cur = ReadVersion(AddonsDir(i), f.Main());
    if (!cur.opened || Newer(f, version, cur.version)) out.push_back(i);
  }
  return out;
}

void Updater::sayNotNewer(const Family& f, std::string_view version) const {
  std::string best;
  for (const std::string& i : o_.Installs()) {
    if (!eligible(i, f)) continue;
    const TocVersion cur = ReadVersion(AddonsDir(i), f.Main());
    if (!cur.opened || cur.version.empty()) continue;
    // The first readable version seeds best and later ones replace it only when newer, so the
    // message names the highest installed version.
    if (best.empty() || Newer(f, cur.version, best)) best = cur.version;
  }
  if (!best.empty()) {
    log_.Info(fmt::format("{} {} is not newer than the installed {}; nothing to install", f.Key, version, best));
  }
}

// ---------------------------------------------------------------------------------------------------
// The cycle

bool Updater::Due(base::Time now) const {
  if (o_.PublicKey.empty() || !o_.Enabled()) return false;
  std::lock_guard lock(mu_);
  if (lastPoll_.IsZero() || now.Sub(lastPoll_) >= o_.Every) return true;
  return now.Sub(lastLook_) >= o_.ApplyEvery;
}

void Updater::Tick(const base::Context& ctx, base::Time now) {
  if (o_.PublicKey.empty() || !o_.Enabled()) return;
  bool poll = false;
  {
    std::lock_guard lock(mu_);
    if (lastPoll_.IsZero() || now.Sub(lastPoll_) >= o_.Every) {
      // The turn is claimed before the work starts, so a second caller finds it taken and a failed
      // poll also waits a full Every. A poll counts as a look because it ends in apply: with Every
      // at 60 minutes and ApplyEvery at 5, a poll at minute 0 puts the first look at 5 and the
      // next poll at 60.
      lastPoll_ = lastLook_ = now;
      poll = true;
    } else if (now.Sub(lastLook_) >= o_.ApplyEvery) {
      lastLook_ = now;
    } else {
      return;
    }
  }
  // A look with nothing staged ends here, without waiting for run_, which a long Install may hold.
  if (!poll) {
    bool any = false;
    for (const Family& f : Families()) any = any || readStaged(f).has_value();
    if (!any) return;
  }
  std::lock_guard run(run_);
  if (poll) {
    if (auto s = refresh(ctx); !s) log_.Warn("the addon update check failed", {{"err", s.error()}});
  }
  // Runs after a failed refresh too, because a release staged earlier can still be installed.
  apply(ctx);
}

base::Status Updater::refresh(const base::Context& ctx) {
  auto cands = candidates(ctx, Families());
  if (!cands) return base::Fail(cands.error());
  for (const Family& f : Families()) {
    auto it = cands->find(f.Key);
    if (it == cands->end()) {
      log_.Info("the update check found no signed " + f.Key + " release");
      continue;
    }
    const Candidate& c = it->second;
    // Asked before the download, so a release that no install can use is not fetched, and whatever
    // is staged for the family goes.
    if (needs(f, c.version).empty()) {
      log_.Info("the " + f.Key + " is up to date everywhere", {{"newest", c.version}});
      clearStaged(f);
      continue;
    }
    if (isRejected(c.tag)) continue;
    if (auto s = stage(ctx, c); !s) log_.Warn("the " + f.Key + " release " + c.tag + " was not taken", {{"err", s.error()}});
  }
  return base::Ok();
}

// Decides which release apply installs: a newer one that could be staged just now, or else the one
// passed in. Each failure falls back to the given tag and version, so a feed that cannot be
// reached does not block an install.
std::pair<std::string, std::string> Updater::newest(const base::Context& ctx, const std::string& tag,
                                                    const std::string& version, const Family& f) {
  auto cands = candidates(ctx, std::span<const Family>(&f, 1));
  if (!cands) {
    log_.Warn("could not re-read the release feed before installing; using the one that was staged",
              {{"staged", version}, {"err", cands.error()}});
    return {tag, version};
  }
  auto it = cands->find(f.Key);
  if (it != cands->end() && Newer(f, it->second.version, version) && !isRejected(it->second.tag)) {
    const Candidate& c = it->second;
    if (auto s = stage(ctx, c); !s) {
      log_.Warn("the " + f.Key + " release " + c.tag + " was not taken; using the one that was staged",
                {{"err", s.error()}});
      return {tag, version};
    }
    if (auto st = readStaged(f)) {
      log_.Info(fmt::format("a newer {} release, {}, replaces the staged {}", f.Key, c.version, version));
      return {st->Tag, st->Version};
    }
  }
  return {tag, version};
}

void Updater::apply(const base::Context& ctx) {
  for (const Family& f : Families()) {
    const auto st = readStaged(f);
    if (!st) continue;
    const auto need = needs(f, st->Version);
    if (need.empty()) {
      sayNotNewer(f, st->Version);
      clearStaged(f);
      continue;
    }
    std::vector<std::string> ready;
    for (const std::string& i : need) {
      if (backedOff(i, st->Tag)) continue;
      const std::string said = pairKey(i, st->Version);
      if (running(i)) {
        bool fresh;
        {
          std::lock_guard lock(mu_);
          // insert reports true only the first time, so a long game session logs one waiting line
          // instead of one per look. The key is erased below once the game is closed, and a later
          // wait is logged again.
          fresh = waitSaid_.insert(said).second;
        }
        if (fresh) log_.Info("an addon update is waiting for the game to close", {{"install", i}, {"version", st->Version}});
        continue;
      }
      {
        std::lock_guard lock(mu_);
        waitSaid_.erase(said);
      }
      ready.push_back(i);
    }
    if (ready.empty()) continue;
    const auto [tag, version] = newest(ctx, st->Tag, st->Version, f);
    // newest may have changed the version, so the need is worked out anew and then limited to the
    // installs that passed the backoff and game checks above.
    const auto want = needs(f, version);
    if (want.empty()) {
      sayNotNewer(f, version);
      clearStaged(f);
      continue;
    }
    const auto targets = intersect(ready, want);
    if (targets.empty()) continue;
    auto zip = verifiedZip(f);
    base::Result<Unpacked> u = zip ? unpack(*zip, f) : base::Result<Unpacked>(base::Fail(zip.error()));
    if (!u) {
      log_.Warn("the waiting addon release was dropped", {{"err", u.error()}});
      clearStaged(f);
      continue;
    }
    for (const std::string& i : targets) {
      if (ctx.Done()) break;
      // Fetching and unpacking take time, and the game may have been started meanwhile.
      if (running(i)) continue;
      installInto(f, i, u->dir, tag, version);
    }
    u->cleanup();
    // Installs that were skipped or failed still need the release, so it stays staged for a later
    // look.
    if (needs(f, version).empty()) clearStaged(f);
  }
}

void Updater::installInto(const Family& f, const std::string& install, const fs::path& unpacked,
                          const std::string& tag, const std::string& version) {
  const fs::path a = AddonsDir(install);
  const TocVersion cur = ReadVersion(a, f.Main());
  if (cur.opened && !Newer(f, version, cur.version)) {
    log_.Info(fmt::format("{} {} is not newer than the installed {}; nothing to install", f.Key, version, cur.version),
              {{"install", install}});
    return;
  }
  if (auto s = replace(a, unpacked, f.Folders, version, o_.Log.value_or(base::log::Logger())); !s) {
    {
      std::lock_guard lock(mu_);
      // Only this install and tag have to wait; other installs still get the release. Folders left
      // alone are backed off too, though logged more quietly.
      backoff_[pairKey(install, tag)] = now().Add(kBackoff);
    }
    if (s.error().Is(kErrLeftAlone)) {
      log_.Info("an addon folder is a link or a source checkout, so it was not updated",
                {{"install", install}, {"err", s.error()}});
    } else {
      log_.Warn(fmt::format("the {} update to {} could not be installed in {}; the folder was left as it was", f.Key,
                            version, install),
                {{"err", s.error()}});
    }
    return;
  }
  recordInstalled(install, version, f.Key);
  log_.Info(fmt::format("installed the {} {} in {}", f.Key, version, install), {{"install", install}});
}

// ---------------------------------------------------------------------------------------------------
// The window's install and view

namespace {
base::Error unavailable(const base::Error& cause) {
  return base::WrapMessage(kErrReleaseUnavailable, kErrReleaseUnavailable.message() + ": " + cause.message());
}
}  // namespace

// Does not compare versions or look at the backoff, so a request from the window also reinstalls
// the version already there.
base::Status Updater::installOne(const base::Context& ctx, const std::string& install, const Candidate& c) {
  if (auto s = stage(ctx, c); !s) return base::Fail(unavailable(s.error()));
  auto zip = verifiedZip(c.family);
  if (!zip) return base::Fail(zip.error());
  auto u = unpack(*zip, c.family);
  if (!u) return base::Fail(u.error());
  auto s = replace(AddonsDir(install), u->dir, c.family.Folders, c.version, o_.Log.value_or(base::log::Logger()));
  u->cleanup();
  if (!s) return s;
  recordInstalled(install, c.version, c.family.Key);
  log_.Info(fmt::format("installed the {} {} in {}", c.family.Key, c.version, install), {{"install", install}});
  return base::Ok();
}

base::Status Updater::Install(const base::Context& ctx, std::string_view install0) {
  if (o_.PublicKey.empty()) return base::Fail(kErrNoPublicKey);
  const std::string install(install0);
  std::lock_guard run(run_);
  // Tested after run_ is held, since waiting for a running Tick can take long enough for the game
  // to start.
  if (running(install)) return base::Fail(kErrGameRunning);
  auto cands = candidates(ctx, Families());
  if (!cands) return base::Fail(unavailable(cands.error()));
  if (!cands->contains(kAddonFamily.Key)) return base::Fail(kErrNoSignedAddon);
  for (const Family& f : Families()) {
    auto it = cands->find(f.Key);
    if (it == cands->end()) continue;
    if (auto s = installOne(ctx, install, it->second); !s) {
      log_.Warn("the " + f.Key + " could not be installed", {{"install", install}, {"err", s.error()}});
      // Only the main addon's failure fails the call; for another family the log line is all, and
      // the loop goes on.
      if (f.Key == kAddonFamily.Key) return s;
    }
  }
  for (const Family& f : Families()) {
    if (auto st = readStaged(f); st && needs(f, st->Version).empty()) clearStaged(f);
  }
  return base::Ok();
}

InstallView Updater::View(std::string_view install, base::Time lastActivity) const {
  InstallView view;
  const std::string i(install);
  for (const Family& f : Families()) {
    FamilyView& v = f.Key == kAddonFamily.Key ? view.Addon : view.Data;
    const TocVersion cur = ReadVersion(AddonsDir(i), f.Main());
    v.Present = cur.opened;
    v.Version = cur.version;
    // Mirrors what apply would accept, apart from the game check, so a version shown as ready may
    // still be waiting for the game to close.
    if (auto st = readStaged(f); st && eligible(i, f) && !backedOff(i, st->Tag) &&
                                 (!cur.opened || Newer(f, st->Version, cur.version))) {
      v.Ready = st->Version;
    }
    const auto rec = recorded(i, f.Key);
    // Fresh means the version on disk is still the recorded one and nothing happened after the
    // install: installed at 10:00, activity at 09:50 or 10:00 keeps it fresh, and activity at
    // 10:05 ends it.
    v.Fresh = rec && cur.opened && rec->Version == cur.version && !lastActivity.After(rec->At);
  }
  return view;
}

}  // namespace addonupdater
