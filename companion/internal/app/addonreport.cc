// The installed-addons report: which addon folders the game installs hold, and at which version, told
// to the site when it changed or the device has a new token.

#include <string>
#include <vector>

#include "companion/internal/app/app.h"

namespace app {

NewestFolder newestInstalled(const addonupdater::Family& family, std::string_view folder,
                             const std::vector<std::string>& installs) {
  NewestFolder out{.Folder = std::string(folder)};
  for (const std::string& install : installs) {
    const addonupdater::TocVersion toc = addonupdater::ReadVersion(addonupdater::Updater::AddonsDir(install), folder);
    if (!toc.opened) continue;
    if (!out.Found) {
      out.Found = true;
      out.Version = toc.version;
    } else if (!toc.version.empty() && addonupdater::Newer(family, toc.version, out.Version)) {
      out.Version = toc.version;
    }
  }
  return out;
}

std::vector<client::InstalledAddon> ScanAddons(const std::vector<std::string>& installs) {
  std::vector<client::InstalledAddon> out;
  for (const addonupdater::Family& family : addonupdater::Families()) {
    for (const std::string& folder : family.Folders) {
      NewestFolder n = newestInstalled(family, folder, installs);
      if (n.Found) out.push_back({.Folder = std::move(n.Folder), .Version = std::move(n.Version)});
    }
  }
  return out;
}

base::Status App::reportAddons(const base::Context& ctx, base::Time now, const std::string& tok) {
  std::lock_guard lock(addonReport_.mu);
  AddonReport& r = addonReport_;
  if (r.sentOnce && tok == r.sentTok && !r.scanned.IsZero()) {
    const base::Duration since = now.Sub(r.scanned);
    if (since >= base::Duration::zero() && since < kAddonScanEvery) return base::Ok();
  }
  r.scanned = now;
  std::vector<client::InstalledAddon> list = ScanAddons(installPaths());
  if (r.sentOnce && tok == r.sentTok && list == r.sent) return base::Ok();
  if (base::Status s = client_->ReportAddons(ctx, list); !s) {
    // Until a report goes through again, every step scans and sends.
    r.sentOnce = false;
    return s;
  }
  r.sent = std::move(list);
  r.sentTok = tok;
  r.sentOnce = true;
  return base::Ok();
}

}  // namespace app
