// Finding, staging and re-verifying a family's signed release.
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/file.h"
#include "base/text.h"
#include "companion/internal/addonupdater/addonupdater.h"

namespace addonupdater {
namespace fs = std::filesystem;

// Finds a family's newest signed release, keeps one copy of it on disk and hands out its contents
// only after checking the signature again. candidates picks the zip and signature from the feed,
// stage downloads and checks them and writes three files, readStaged tells what is waiting, and
// verifiedZip and unpack turn it into folders for the swap. The constructor fills the empty
// options first, because feed_ is built from them.
Updater::Updater(Options options) : o_(std::move(options)) {
  if (!o_.HTTP) o_.HTTP = updater::NewHTTP(300 * base::kSecond);
  if (!o_.Processes) o_.Processes = ListProcesses;
  if (!o_.Installs) o_.Installs = [] { return std::vector<std::string>{}; };
  if (!o_.Enabled) o_.Enabled = [] { return true; };
  if (!o_.Now) o_.Now = base::Now;
  if (o_.Every <= base::Duration::zero()) o_.Every = kCheckEvery;
  if (o_.ApplyEvery <= base::Duration::zero()) o_.ApplyEvery = kLookEvery;
  loadRecords();
  log_ = o_.Log.value_or(base::log::Logger()).With({{"component", "addonupdater"}});
  feed_ = updater::Feed{.Base = o_.FeedBase, .HTTP = o_.HTTP};
}

base::Result<std::map<std::string, Candidate>> Updater::candidates(const base::Context& ctx,
                                                                   std::span<const Family> families) {
  std::map<std::string, Candidate> out;
  for (const Family& f : families) {
    auto rel = feed_.Latest(ctx, f.Key);
    if (!rel) return base::Fail(rel.error());
    // A release with the wrong prefix, no zip or no signature just leaves the family out of the
    // map, while a feed error fails the whole call. The test for an empty tag matters when the
    // prefix is empty too.
    if (!rel->TagName.starts_with(f.TagPrefix) || rel->TagName.empty()) continue;
    const updater::Asset* zip = nullptr;
    for (const auto& a : rel->Assets) {
      if (a.Name.starts_with(f.Main() + "-") && a.Name.ends_with(".zip")) {
        zip = &a;
        break;
      }
    }
    if (!zip) continue;
    const updater::Asset* sig = nullptr;
    for (const auto& a : rel->Assets) {
      if (a.Name == zip->Name + ".minisig") {
        sig = &a;
        break;
      }
    }
    if (!sig) continue;
    out.emplace(f.Key, Candidate{.family = f,
                                 .tag = rel->TagName,
                                 .version = VersionOfTag(f, rel->TagName),
                                 .zip = *zip,
                                 .sig = *sig});
  }
  return out;
}

base::Status Updater::prove(std::string_view archive, const Candidate& c) const {
  auto u = unpack(archive, c.family);
  if (!u) return base::Fail(u.error());
  const TocVersion got = ReadVersion(u->dir, c.family.Main());
  u->cleanup();
  if (!got.opened || got.version != c.version) {
    return base::Fail("the zip's {}.toc says version {}, not the {} its tag names", c.family.Main(),
                      base::Quote(got.version), base::Quote(c.version));
  }
  return base::Ok();
}

base::Status Updater::stage(const base::Context& ctx, const Candidate& c) {
  if (o_.PublicKey.empty()) return base::Fail(kErrNoPublicKey);
  // The same tag and a zip on disk mean there is nothing to download. The contents are not checked
  // here; verifiedZip does that before use.
  if (auto s = readStaged(c.family); s && s->Tag == c.tag) {
    struct stat st {};
    if (::stat(zipPath(c.family).c_str(), &st) == 0) return base::Ok();
  }
  auto zip = feed_.Fetch(ctx, c.zip);
  if (!zip) return base::Fail(zip.error());
  auto sig = feed_.Fetch(ctx, c.sig);
  if (!sig) return base::Fail(sig.error());
  if (auto v = updater::Verify(o_.PublicKey, *zip, *sig); !v) {
    // Only a bad signature or a failed trial rejects the tag; a failed download does not, so
    // refresh can try it again on a later poll.
    reject(c.tag);
    return base::Fail(base::Wrap(v.error(), c.tag));
  }
  if (auto p = prove(*zip, c); !p) {
    reject(c.tag);
    return base::Fail(base::Wrap(p.error(), c.tag));
  }
  if (auto s = base::file::MakeDirs(o_.Dir, 0700); !s) return s;
  clearStaged(c.family);
  const nlohmann::ordered_json meta = {{"tag", c.tag}, {"version", c.version}};
  const base::file::WriteOptions w{.temp_pattern = ".staging-*", .mode = 0600};
  if (auto s = base::file::WriteAtomic(zipPath(c.family), *zip, w); !s) return s;
  if (auto s = base::file::WriteAtomic(sigPath(c.family), *sig, w); !s) return s;
  // Written last because readStaged goes by this file alone: a write cut off earlier leaves
  // nothing that looks staged.
  if (auto s = base::file::WriteAtomic(metaPath(c.family), meta.dump(), w); !s) return s;
  log_.Info("an addon release is ready to install", {{"tag", c.tag}, {"bytes", zip->size()}});
  return base::Ok();
}

std::optional<Staged> Updater::readStaged(const Family& family) const {
  auto text = base::file::ReadFile(metaPath(family));
  if (!text) return std::nullopt;
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Staged s;
  if (auto it = j.find("tag"); it != j.end()) {
    if (!it->is_string()) return std::nullopt;
    s.Tag = it->get<std::string>();
  }
  if (auto it = j.find("version"); it != j.end()) {
    if (!it->is_string()) return std::nullopt;
    s.Version = it->get<std::string>();
  }
  if (s.Version.empty()) return std::nullopt;
  return s;
}

// Removes the metadata first, so a removal cut short does not leave a release that readStaged
// still reports.
void Updater::clearStaged(const Family& family) const {
  (void)base::file::RemoveIfExists(metaPath(family));
  (void)base::file::RemoveIfExists(zipPath(family));
  (void)base::file::RemoveIfExists(sigPath(family));
}

base::Result<std::string> Updater::verifiedZip(const Family& family) const {
  if (o_.PublicKey.empty()) return base::Fail(kErrNoPublicKey);
  auto zip = base::file::ReadFile(zipPath(family));
  if (!zip) return base::Fail(zip.error());
  auto sig = base::file::ReadFile(sigPath(family));
  if (!sig) return base::Fail(base::Wrap(sig.error(), "the waiting release has no signature"));
  if (auto v = updater::Verify(o_.PublicKey, *zip, *sig); !v) return base::Fail(v.error());
  // Hands back the very bytes that were verified, so a later change of the file on disk has no
  // effect on unpack.
  return std::move(*zip);
}

base::Result<Unpacked> Updater::unpack(std::string_view archive, const Family& family) const {
  if (auto s = base::file::MakeDirs(o_.Dir, 0700); !s) return base::Fail(s.error());
  fs::path dir;
  for (int attempt = 0;; ++attempt) {
    dir = o_.Dir / ("unpack-" + family.Key + "-" + base::crypto::RandomHex(8));
    if (::mkdir(dir.c_str(), 0700) == 0) break;
    // A name already taken is tried again with new random digits, ten times in all (attempt 0 to
    // 9); other errors end it at once.
    if (errno != EEXIST || attempt >= 9) return base::Fail(base::file::SysError("mkdir", dir, errno));
  }
  // Captures dir by value, because the caller runs it after this method has returned. On success
  // the caller must run it; on failure it has already run.
  auto cleanup = [dir] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  };
  if (auto s = Extract(archive, dir, family.Folders); !s) {
    cleanup();
    return base::Fail(s.error());
  }
  return Unpacked{.dir = dir, .cleanup = cleanup};
}

bool Updater::isRejected(std::string_view tag) const {
  std::lock_guard lock(mu_);
  return rejected_.contains(tag);
}

void Updater::reject(std::string_view tag) {
  std::lock_guard lock(mu_);
  rejected_.emplace(tag);
}

}  // namespace addonupdater
