// The addon as the window sees it: the version lines and install offers of the status document, and
// the install button.

#include <string>
#include <vector>

#include "companion/internal/app/app.h"
#include "companion/internal/app/fault.h"
#include "companion/internal/copygen/copygen.h"

namespace app {

// Both arrays are set before the loops, so they appear as [] when there is nothing to list. "tone"
// is left out when empty, and HasAddon is not written at all.
nlohmann::ordered_json AddonUpdateView::Value() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["enabled"] = Enabled;
  out["lines"] = nlohmann::ordered_json::array();
  for (const AddonVersionLine& l : Lines) {
    nlohmann::ordered_json line = {{"text", l.Text}};
    if (!l.Tone.empty()) line["tone"] = l.Tone;
    out["lines"].push_back(std::move(line));
  }
  out["offers"] = nlohmann::ordered_json::array();
  for (const AddonOffer& o : Offers) out["offers"].push_back({{"path", o.Path}, {"label", o.Label}});
  return out;
}

// Ready is tested first, so a waiting version hides the installed one. A family with neither gives
// no line, as happens for a ".toc" without a version.
std::optional<std::string> familyLine(std::string_view name, const addonupdater::FamilyView& family) {
  if (!family.Ready.empty()) return copygen::CopyVersionLine(name, family.Ready, "ready");
  if (family.Version.empty()) return std::nullopt;
  return copygen::CopyVersionLine(name, family.Version, family.Fresh ? "installed" : "current");
}

// Counts the installs with the addon before building any line, because that count decides whether
// lines carry the folder's name. An install without the addon gets a muted line and its data
// family is not looked at.
AddonUpdateView buildAddonView(bool enabled, bool keyed, const std::vector<AddonInstall>& installs) {
  int present = 0;
  for (const AddonInstall& i : installs) present += i.View.Addon.Present ? 1 : 0;
  AddonUpdateView v{.Enabled = enabled, .HasAddon = present > 0};
  for (const AddonInstall& i : installs) {
    if (!i.View.Addon.Present) {
      v.Lines.push_back({.Text = copygen::CopyAddonNotFound(i.Folder), .Tone = "muted"});
      // The offer appears only when keyed is true; the "not found" line is shown either way.
      if (keyed) v.Offers.push_back({.Path = i.Path, .Label = copygen::CopyInstallAddon(i.Folder)});
      continue;
    }
    const std::pair<std::string_view, const addonupdater::FamilyView*> families[] = {
        {copygen::kVersionAddon, &i.View.Addon}, {copygen::kVersionData, &i.View.Data}};
    for (const auto& [name, family] : families) {
      std::optional<std::string> line = familyLine(name, *family);
      if (!line) continue;
      // With one present install the line stands alone, as "Addon 2.0 · up to date"; with two or
      // more it becomes "Retail: Addon 2.0 · up to date".
      v.Lines.push_back({.Text = present > 1 ? copygen::CopyForInstall(i.Folder, *line) : std::move(*line)});
    }
  }
  return v;
}

AddonUpdateView App::addonUpdateView() {
  std::vector<wow::Install> installs;
  bool enabled = true;
  {
    // The install list and the switch are copied under the lock, which is released before the
    // slower work on each install below.
    std::lock_guard lock(mu_);
    installs = installs_;
    enabled = cfg_.AddonUpdates();
  }
  std::vector<AddonInstall> views;
  views.reserve(installs.size());
  for (const wow::Install& in : installs) {
    // An install with no known activity passes the zero time.
    const base::Time active = wow::LastActivity(in).value_or(base::Time{});
    views.push_back({.Path = in.Path, .Folder = wow::FlavorName(in.Flavor), .View = addons_->View(in.Path, active)});
  }
  return buildAddonView(enabled, addons_->Keyed(), views);
}

base::Status App::InstallAddon(const base::Context& ctx, std::string_view path) {
  bool known = false;
  {
    std::lock_guard lock(mu_);
    // The path must equal a known install's path character for character, so a trailing slash is
    // enough to be refused, and the updater is not called.
    for (const wow::Install& in : installs_) known = known || in.Path == path;
  }
  if (!known) return base::Fail(fault(kCodeBadRequest, base::Error("that is not one of the game folders")));
  base::Status s = addons_->Install(ctx, path);
  const std::string install(path);
  if (s) {
    log_.Info("the addon was installed from the button", {{"install", install}});
    return s;
  }
  const base::Error& err = s.error();
  // A running game is passed on without a log line here, unlike the failures below.
  if (err.Is(addonupdater::kErrGameRunning)) return base::Fail(fault(kCodeGameRunning, err));
  // These three errors mean that no usable release was obtained, so they share the download code.
  // Every remaining error is reported as a failed install.
  if (err.Is(addonupdater::kErrReleaseUnavailable) || err.Is(addonupdater::kErrNoSignedAddon) ||
      err.Is(addonupdater::kErrNoPublicKey)) {
    log_.Warn("the addon could not be fetched", {{"install", install}, {"err", err}});
    return base::Fail(fault(kCodeAddonDownload, err));
  }
  log_.Warn("the addon could not be installed", {{"install", install}, {"err", err}});
  return base::Fail(fault(kCodeAddonInstall, err));
}

}  // namespace app
