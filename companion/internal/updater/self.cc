// The self-updater: the six-hourly check of the feed's "companion" family and the staging of a newer
// build for the next start.
#include <algorithm>
#include <charconv>
#include <vector>
#include <utility>

#include "base/file.h"
#include "companion/internal/config/config.h"
#include "companion/internal/updater/updater.h"

#ifndef LW_BUILD_VERSION
#define LW_BUILD_VERSION "0.0.0"
#endif
#ifndef LW_RELEASE_PUBLIC_KEY
#define LW_RELEASE_PUBLIC_KEY ""
#endif

namespace updater {

namespace {

constexpr std::string_view kFamily = "companion";
constexpr std::string_view kTagPrefix = "companion-v";
constexpr base::Duration kHTTPTimeout = std::chrono::seconds(300);

// A version's number at one position: what comes before a "-", without leading "v"s, as a decimal
// whole number with an optional sign; 0 when there is nothing there or it is not a number.
int64_t part(const std::vector<std::string_view>& parts, size_t i) {
  if (i >= parts.size()) return 0;
  std::string_view p = parts[i];
  if (const size_t dash = p.find('-'); dash != std::string_view::npos) p = p.substr(0, dash);
  while (p.starts_with('v')) p.remove_prefix(1);
  const bool plus = p.starts_with('+');
  if (plus) p.remove_prefix(1);
  if (plus && p.starts_with('-')) return 0;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec != std::errc() || end != p.data() + p.size()) return 0;
  return v;
}

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s = s.substr(dot + 1);
  }
}

// -1, 0 or 1 as a is less than, equal to or greater than b.
int compare(std::string_view a, std::string_view b) {
  const auto pa = split(a);
  const auto pb = split(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const int64_t x = part(pa, i);
    const int64_t y = part(pb, i);
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

bool hasAsset(const Release& r, std::string_view name) {
  for (const Asset& a : r.Assets) {
    if (a.Name == name) return true;
  }
  return false;
}

std::filesystem::path pendingSig(const std::filesystem::path& dir) { return dir / "pending.minisig"; }

}  // namespace

std::string_view BuildVersion() { return LW_BUILD_VERSION; }
std::string_view ReleasePublicKey() { return LW_RELEASE_PUBLIC_KEY; }

std::string AssetName(std::string_view system, std::string_view processor) {
  if (system == "darwin") return "lumivarwexal-companion_darwin_universal.app.zip";
  std::string name = fmt::format("lumivarwexal-companion_{}_{}", system, processor);
  if (system == "windows") name += ".exe";
  return name;
}

bool Newer(std::string_view tag, std::string_view version) {
  if (tag.starts_with(kTagPrefix)) tag.remove_prefix(kTagPrefix.size());
  return compare(tag, version) > 0;
}

std::filesystem::path PendingPath(const std::filesystem::path& dir) { return dir / "pending"; }

Updater::Updater(Options options) : o_(std::move(options)) {
  if (o_.FeedBase.empty()) o_.FeedBase = std::string(config::DefaultSiteBaseURL()) + "/dl";
  if (!o_.HTTP) o_.HTTP = NewHTTP(kHTTPTimeout);
  if (!o_.Log) o_.Log = base::log::Logger();
  if (o_.Version.empty()) o_.Version = std::string(BuildVersion());
  if (o_.PublicKey.empty()) o_.PublicKey = std::string(ReleasePublicKey());
  if (o_.System.empty()) o_.System = "darwin";
  if (o_.Processor.empty()) o_.Processor = "amd64";
  log_ = o_.Log->With({{"component", "updater"}});
  feed_ = Feed{.Base = o_.FeedBase, .HTTP = o_.HTTP};
}

base::Result<Release> Updater::Latest(const base::Context& ctx) const {
  auto r = feed_.Latest(ctx, kFamily);
  if (!r) return base::Fail(r.error());
  if (!r->TagName.starts_with(kTagPrefix)) return Release{};
  const std::string name = AssetName(o_.System, o_.Processor);
  if (!hasAsset(*r, name) || !hasAsset(*r, name + ".minisig")) return Release{};
  return r;
}

base::Result<bool> Updater::Stage(const base::Context& ctx, const Release& release) const {
  if (o_.PublicKey.empty()) return base::Fail(kErrNoUpdateKey);
  const std::string name = AssetName(o_.System, o_.Processor);
  const std::string sigName = name + ".minisig";
  const Asset* archive = nullptr;
  const Asset* sig = nullptr;
  for (const Asset& a : release.Assets) {
    if (a.Name == name) archive = &a;
    if (a.Name == sigName) sig = &a;
  }
  if (archive == nullptr || sig == nullptr || archive->URL.empty() || sig->URL.empty()) {
    return base::Fail("release {} carries no {} with a signature", release.TagName, name);
  }
  auto bytes = feed_.Fetch(ctx, *archive);
  if (!bytes) return base::Fail(bytes.error());
  auto sigText = feed_.Fetch(ctx, *sig);
  if (!sigText) return base::Fail(sigText.error());
  if (auto v = Verify(o_.PublicKey, *bytes, *sigText); !v) {
    return base::Fail(base::Wrapf(v.error(), "release {}", release.TagName));
  }
  // Each file is replaced whole (a temporary sibling flushed and renamed over it), so a crash leaves the
  // earlier file or the new one, never a torn one; a pair whose halves differ fails its check at start.
  if (auto s = base::file::MakeDirs(o_.Dir, 0700); !s) return base::Fail(s.error());
  if (auto s = base::file::WriteAtomic(PendingPath(o_.Dir), *bytes, {.temp_pattern = ".pending-*", .mode = 0755}); !s) {
    return base::Fail(s.error());
  }
  if (auto s = base::file::WriteAtomic(pendingSig(o_.Dir), *sigText, {.temp_pattern = ".pending-*.minisig", .mode = 0600});
      !s) {
    return base::Fail(s.error());
  }
  log_.Info("staged an update", {{"tag", release.TagName}, {"bytes", bytes->size()}});
  return true;
}

base::Result<bool> Updater::Poll(const base::Context& ctx, base::Time now) {
  if (!lastPoll_.IsZero() && now.Sub(lastPoll_) < kPollEvery) return false;
  lastPoll_ = now;  // before anything can fail, so a failed check also waits
  if (o_.PublicKey.empty()) return false;
  auto r = Latest(ctx);
  if (!r) return base::Fail(r.error());
  if (r->Empty()) {
    log_.Info("the update check found no companion release for this platform", {{"running", o_.Version}});
    return false;
  }
  if (Newer(r->TagName, o_.Version)) return Stage(ctx, *r);
  log_.Info(fmt::format("the update check found nothing newer: newest companion release {} is not newer than {}",
                        std::string_view(r->TagName).substr(kTagPrefix.size()), o_.Version));
  return false;
}

}  // namespace updater
