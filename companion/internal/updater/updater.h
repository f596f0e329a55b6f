// The companion's release feed and its self-updater.
//
// The feed publishes per release family one manifest, "<base>/<family>/latest.json", naming the newest
// release's files with their download addresses and SHA-256 digests; each file that matters comes with a
// detached minisign signature as a second file named with ".minisig" added.
//
//   updater::Feed feed{.Base = "https://site.example/dl", .HTTP = updater::NewHTTP(300 * base::kSecond)};
//   auto rel = feed.Latest(ctx, "companion");           // the empty Release: the family has none
//   auto bytes = feed.Fetch(ctx, rel->Assets[0]);       // same origin as the base, digest checked
//   auto ok = updater::Verify(key, *bytes, *sig);       // minisign, Ed25519
//
// The self-updater polls the feed at most every six hours and stages a newer, verified companion build
// as "pending" and "pending.minisig" in the data home's update folder; the next start applies it.
//
// Limits: a manifest is read from at most its first 1 MiB, a downloaded file may hold at most 128 MiB and
// is held only in memory until its digest and signature pass; every request of the self-updater's own
// HTTP client is limited to 300 seconds in all (answer body included), 30 of them for the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace updater {

// ---------------------------------------------------------------------------------------------------
// HTTP

struct HTTPAnswer {
  int Status = 0;
  std::string Body;   // at most the limit the request gave
  bool Over = false;  // the answer's body held more than that limit (the rest was not read)
};

// Sends GET requests. A failure to send or to read is an error; a cancelled context ends a request in
// flight with the context's own reason.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual base::Result<HTTPAnswer> Get(const base::Context& ctx, const std::string& url,
                                       const std::vector<std::pair<std::string, std::string>>& headers,
                                       size_t limit) = 0;
};

// The libcurl client: every request (answer body included) is limited to `timeout` (0: no limit), the
// connection to at most 30 seconds of it; redirects to http or https addresses are followed, at most 10.
std::shared_ptr<HTTPClient> NewHTTP(base::Duration timeout);

// ---------------------------------------------------------------------------------------------------
// The feed

inline constexpr size_t kManifestLimit = size_t{1} << 20;  // bytes of a manifest that are read
inline constexpr size_t kFetchLimit = size_t{1} << 27;     // bytes a downloaded file may hold
inline constexpr int kSchema = 1;

struct Asset {
  std::string Name;    // "name"
  std::string URL;     // "browser_download_url"
  std::string SHA256;  // "sha256": 64 hexadecimal digits in either case, or empty for no digest
};

// One family's manifest. The empty Release stands for a family of which the feed has no release.
struct Release {
  int64_t Schema = 0;   // "schema"
  std::string Family;   // "family"
  std::string TagName;  // "tag_name"
  std::vector<Asset> Assets;

  bool Empty() const { return Schema == 0 && Family.empty() && TagName.empty() && Assets.empty(); }
};

struct Feed {
  std::string Base;            // the feed's base address: https, or http to a loopback host
  std::shared_ptr<HTTPClient> HTTP;  // required

  // The newest release of `family`; the empty Release when the feed answers 404.
  base::Result<Release> Latest(const base::Context& ctx, std::string_view family) const;
  // The whole file `asset` names, when its address has the base's origin and its bytes its digest.
  base::Result<std::string> Fetch(const base::Context& ctx, const Asset& asset) const;
};

// No error when `signature` (the text of a ".minisig" file) is a valid minisign signature of `data` by
// `public_key` (the base64 text of a minisign public key).
base::Status Verify(std::string_view public_key, std::string_view data, std::string_view signature);

// ---------------------------------------------------------------------------------------------------
// The self-updater

// Values set when the program is built.
std::string_view BuildVersion();      // "0.2.66"
std::string_view ReleasePublicKey();  // 56 characters of base64, or empty in a build that has none

inline const base::Error kErrNoUpdateKey =
    base::Error("updater: this build has no minisign public key, so it will not update itself");

inline constexpr base::Duration kPollEvery = std::chrono::hours(6);

struct Options {
  std::filesystem::path Dir;  // the data home's update folder (required)
  std::string FeedBase;       // empty: the service's site address followed by "/dl"
  std::shared_ptr<HTTPClient> HTTP; // empty: NewHTTP(300 seconds)
  std::optional<base::log::Logger> Log;  // empty: discards every record
  std::string Version;        // empty: BuildVersion()
  std::string PublicKey;      // empty: ReleasePublicKey()
  std::string System;         // empty: "darwin"
  std::string Processor;      // empty: "amd64"
};

// The release asset's name for a system and processor.
std::string AssetName(std::string_view system, std::string_view processor);
// Whether the version of `tag` ("companion-v0.2.67", or a bare version) is greater than `version`.
bool Newer(std::string_view tag, std::string_view version);
// The staged archive: dir/"pending" (its signature is dir/"pending.minisig").
std::filesystem::path PendingPath(const std::filesystem::path& dir);

// One per process; Poll and Stage run on one task at a time.
class Updater {
 public:
  explicit Updater(Options options);

  // At most every kPollEvery (counted from the start of the last poll, failed ones included): stages
  // the newest companion release when it is newer than the running version. True when this call staged.
  base::Result<bool> Poll(const base::Context& ctx, base::Time now);
  // The newest companion release usable on this system, or the empty Release.
  base::Result<Release> Latest(const base::Context& ctx) const;
  // Downloads, verifies and writes the release's archive and signature.
  base::Result<bool> Stage(const base::Context& ctx, const Release& release) const;

  const Options& options() const { return o_; }

 private:
  Options o_;
  base::log::Logger log_;
  Feed feed_;
  base::Time lastPoll_;
};

// ---------------------------------------------------------------------------------------------------
// Applying a staged update at start-up

// Starts a program: its path (also its program name), its arguments, its working folder.
using StartFunc = std::function<base::Status(const std::filesystem::path& path, const std::vector<std::string>& args,
                                             const std::filesystem::path& dir)>;

// Starts the program detached (in a session of its own, standard input, output and error on the null
// device) without waiting for it; only a failure to start it is reported.
base::Status StartDetached(const std::filesystem::path& path, const std::vector<std::string>& args,
                           const std::filesystem::path& dir);

// The application bundle ("<name>.app/Contents/MacOS/<executable>") that holds the executable, or empty.
std::filesystem::path BundleRoot(const std::filesystem::path& executable);

// Verifies the staged pair in `dir` with `public_key` and swaps it in for the running bundle (an archive
// of one ".app" folder) or the bare executable. Not applied and no error when nothing is staged. A pair
// that lacks its signature, does not verify or does not match the way the program runs is removed; one
// that cannot be read or swapped in stays for the next start.
base::Result<bool> ApplyPending(const std::filesystem::path& dir, std::string_view public_key,
                                const std::filesystem::path& executable);

// ApplyPending, then, when something was applied, starts the new build with the same arguments and
// working folder. True when it started: the caller ends the process at once. Every failure is logged
// and leaves the program on its running build. `before_start` (may be empty) runs just before `start`,
// `on_start_fail` (may be empty) after a failed start.
bool ApplyAndRelaunch(const std::filesystem::path& dir, std::string_view public_key,
                      const std::filesystem::path& executable, const std::vector<std::string>& args,
                      const std::filesystem::path& working_dir, const base::log::Logger& log, const StartFunc& start,
                      const std::function<void()>& before_start, const std::function<void()>& on_start_fail);

// The record of the installed version in another system's list of installed programs. This system has
// no such list: OpenUserKey always fails with kErrNoRegistryKey, which SyncInstalledVersion takes as
// nothing to do.
inline const base::Error kErrNoRegistryKey = base::Error("updater: no such registry key");
class UserKey {
 public:
  virtual ~UserKey() = default;
  virtual base::Result<std::string> Get(std::string_view name) = 0;  // kErrNoRegistryKey when absent
  virtual base::Status Set(std::string_view name, std::string_view value) = 0;
};
using OpenKeyFunc = std::function<base::Result<std::unique_ptr<UserKey>>()>;
base::Result<std::unique_ptr<UserKey>> OpenUserKey(std::string_view path);
// Writes `version` as the installed program's version when it differs; true when it changed.
base::Result<bool> SyncInstalledVersion(const OpenKeyFunc& open_key, const std::filesystem::path& executable,
                                        std::string_view version);

}  // namespace updater
