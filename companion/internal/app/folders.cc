// The player's settings and game folders: the report visibility, the logging character, the addon
// update switch and the folders added by hand. Every change is validated, written to "config.json",
// made the in-memory settings, handed to the report pipeline and followed by a fresh detection of the
// installs. A refused change leaves all of that as it was.
//
// store, AddFolder (after looking at the folder) and RemoveFolder hold mu_ for their whole run, the
// settings-file write and the pipeline's SetConfig included (the pipeline's lock is inner to mu_).
#include <algorithm>
#include <utility>

#include "base/text.h"
#include "companion/internal/app/app.h"
#include "companion/internal/app/fault.h"

namespace app {

namespace {

bool allowedVisibility(std::string_view v) {
  return std::ranges::find(config::kReportVisibilities, v) != std::end(config::kReportVisibilities);
}

base::Error settingsField(std::string_view key, std::string_view what) {
  return base::Errorf("settings: {}: {}", key, what);
}

}  // namespace

base::Result<Settings> Settings::FromJSON(const nlohmann::ordered_json& v) {
  Settings s;
  if (v.is_null()) return s;
  if (!v.is_object()) return base::Fail("settings: not a JSON object");
  if (auto it = v.find("visibility"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail(settingsField("visibility", "not a text"));
    s.Visibility = it->get<std::string>();
  }
  if (auto it = v.find("wow_paths"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(settingsField("wow_paths", "not a list of texts"));
    std::vector<std::string> paths;
    paths.reserve(it->size());
    for (const auto& p : *it) {
      if (!p.is_string()) return base::Fail(settingsField("wow_paths", "not a list of texts"));
      paths.push_back(p.get<std::string>());
    }
    s.WoWPaths = std::move(paths);
  }
  if (auto it = v.find("logging_character"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(settingsField("logging_character", "not an object"));
    auto c = character::FromJSON(*it);
    if (!c) return base::Fail(base::Wrap(c.error(), "settings: logging_character"));
    s.LoggingCharacter = std::move(*c);
  }
  if (auto it = v.find("keep_addon_updated"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail(settingsField("keep_addon_updated", "not true or false"));
    s.KeepAddonUpdated = it->get<bool>();
  }
  return s;
}

// ---------------------------------------------------------------------------------------------------
// Storing the settings

base::Status App::SaveSettings(const Settings& s) {
  {
    std::lock_guard lock(mu_);
    if (auto st = store(s); !st) return st;
  }
  retarget();
  return base::Ok();
}

base::Status App::store(const Settings& s) {
  config::Config next = cfg_;
  next.ReportVisibility = s.Visibility;
  if (!allowedVisibility(next.ReportVisibility)) {
    return base::Fail(fault(kCodeBadRequest, base::Errorf("report visibility {} is not one of {}",
                                                          base::Quote(next.ReportVisibility),
                                                          base::FormatList(config::kReportVisibilities))));
  }
  if (s.WoWPaths) next.WoWPaths = *s.WoWPaths;
  next.LoggingCharacter = s.LoggingCharacter;
  if (s.KeepAddonUpdated) next.KeepAddonUpdated = s.KeepAddonUpdated;
  if (next.LoggingCharacter && !next.LoggingCharacter->Valid()) {
    return base::Fail(fault(kCodeBadCharacter, base::Error("the logging character needs a region, a ruleset and a name")));
  }
  for (const std::string& folder : next.WoWPaths) {
    if (auto picked = wow::Pick(folder); !picked) return base::Fail(fault(kCodeNotWoWFolder, picked.error()));
  }
  return persist(std::move(next));
}

base::Status App::persist(config::Config cfg) {
  if (auto s = cfg.Validate(); !s) return base::Fail(fault(kCodeSettings, s.error()));
  // The file may keep the device token (the settings-file store): carry it over so the write keeps it.
  auto file = config::Load(o_.Dirs.ConfigFile());
  if (!file) return base::Fail(fault(kCodeSettings, file.error()));
  cfg.DeviceToken = file->DeviceToken;
  if (auto s = config::Save(o_.Dirs.ConfigFile(), cfg); !s) return base::Fail(fault(kCodeSettings, s.error()));
  cfg.DeviceToken.clear();
  cfg_ = cfg;
  installs_ = detect();
  pipe_->SetConfig(cfg_);
  return base::Ok();
}

// ---------------------------------------------------------------------------------------------------
// Game folders

base::Status App::PickFolder() {
  auto chosen = o_.PickFolder();
  if (!chosen) {
    const base::Error& err = chosen.error();
    if (err.message() == kNoFolderChosen) return base::Ok();
    if (err.message() != kNoFolderDialog) log_.Warn("the folder dialog failed", {{"err", err}});
    return base::Fail(fault(kCodeNoPicker, err));
  }
  return AddFolder(*chosen);
}

base::Status App::AddFolder(std::string_view path) {
  auto picked = wow::Pick(path);
  if (!picked) return base::Fail(fault(kCodeNotWoWFolder, picked.error()));
  int appended = 0;
  {
    std::lock_guard lock(mu_);
    config::Config next = cfg_;
    std::set<std::string, std::less<>> known;
    for (const wow::Install& in : installs_) known.insert(in.Path);
    for (const wow::Install& in : *picked) {
      if (known.contains(in.Path)) continue;
      next.WoWPaths.push_back(in.Path);
      known.insert(in.Path);
      ++appended;
    }
    if (appended == 0) return base::Fail(fault(kCodeKnownFolder));
    if (auto s = persist(std::move(next)); !s) return s;
  }
  log_.Info("a game folder was added", {{"folder", std::string(path)}, {"installs", appended}});
  return base::Ok();
}

base::Status App::RemoveFolder(std::string_view path) {
  {
    std::lock_guard lock(mu_);
    auto it = std::ranges::find(cfg_.WoWPaths, path);
    if (it == cfg_.WoWPaths.end()) return base::Fail(fault(kCodeNotAdded));
    config::Config next = cfg_;
    next.WoWPaths.erase(next.WoWPaths.begin() + (it - cfg_.WoWPaths.begin()));
    if (auto s = persist(std::move(next)); !s) return s;
  }
  log_.Info("a game folder was removed", {{"folder", std::string(path)}});
  return base::Ok();
}

}  // namespace app
