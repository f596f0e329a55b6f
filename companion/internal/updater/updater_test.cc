#include "companion/internal/updater/updater.h"

#include <httplib.h>
#include <sodium.h>
#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/file.h"
#include "base/testing/testdata.h"
#include "companion/internal/updater/internal.h"
#include "companion/internal/updater/testkeys.h"

namespace updater {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::string_literals;

using testkeys::KeyPair;

// ---------------------------------------------------------------------------------------------------
// A feed on 127.0.0.1

class FakeFeed {
 public:
  struct Route {
    int status = 200;
    std::string body;
    size_t generated = 0;  // when set, a body of that many 'x' bytes, streamed
    bool hold = false;     // answers only once released (at most 5 seconds)
  };
  struct Seen {
    std::string target;
    std::multimap<std::string, std::string> headers;
  };

  FakeFeed() {
    http_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    port_ = http_.bind_to_any_port("127.0.0.1");
    EXPECT_GT(port_, 0);
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    for (int i = 0; i < 5000 && !http_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeFeed() {
    Release();
    http_.stop();
    thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Set(const std::string& path, Route r) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(r);
  }
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    Route r;
    {
      std::unique_lock lock(mu_);
      Seen s{.target = req.target};
      for (const auto& [k, v] : req.headers) s.headers.emplace(k, v);
      seen_.push_back(std::move(s));
      auto it = routes_.find(req.path);
      if (it == routes_.end()) {
        res.status = 404;
        return;
      }
      r = it->second;
      if (r.hold) cv_.wait_for(lock, std::chrono::seconds(5), [&] { return released_; });
    }
    res.status = r.status;
    if (r.generated > 0) {
      res.set_content_provider(r.generated, "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 static const std::string chunk(1 << 16, 'x');
                                 (void)offset;
                                 return sink.write(chunk.data(), std::min(length, chunk.size()));
                               });
      return;
    }
    res.set_content(r.body, "application/octet-stream");
  }

  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, Route> routes_;
  std::vector<Seen> seen_;
};

std::string Manifest(std::string_view family, std::string_view tag, const std::vector<Asset>& assets,
                     int schema = 1) {
  nlohmann::json j = {{"schema", schema}, {"family", family}, {"tag_name", tag}, {"assets", nlohmann::json::array()}};
  for (const Asset& a : assets) {
    j["assets"].push_back({{"name", a.Name}, {"browser_download_url", a.URL}, {"sha256", a.SHA256}});
  }
  return j.dump();
}

std::string Message(const base::Status& s) { return s ? "" : s.error().message(); }
template <typename T>
std::string Message(const base::Result<T>& r) {
  return r ? "" : r.error().message();
}

// ---------------------------------------------------------------------------------------------------
// Signatures

TEST(VerifyTest, SignaturesAndTheirFaults) {
  const KeyPair key;
  const KeyPair other;
  const std::string data = "the staged archive\0\xff bytes"s;
  const std::string good = key.Sign(data);
  // The same key id on another key: only the signature check itself can tell.
  KeyPair impostor;
  impostor.id = key.id;

  auto replaceLine = [](std::string text, int line, const std::string& with) {
    size_t start = 0;
    for (int i = 0; i < line; ++i) start = text.find('\n', start) + 1;
    const size_t end = text.find('\n', start);
    return text.replace(start, end - start, with);
  };

  // The global signature's line missing altogether.
  const std::string threeLines = good.substr(0, good.find('\n', good.find('\n', good.find('\n') + 1) + 1));

  struct Case {
    std::string name;
    std::string key;
    std::string data;
    std::string sig;
    std::string want;  // empty: verifies
  } cases[] = {
      {"plain", key.PublicText(), data, good, ""},
      {"prehashed", key.PublicText(), data, key.Sign(data, {.alg = "ED"}), ""},
      {"windows line ends", key.PublicText(), data, key.Sign(data, {.eol = "\r\n"}), ""},
      {"prehashed, windows line ends", key.PublicText(), data, key.Sign(data, {.alg = "ED", .eol = "\r\n"}), ""},
      {"empty trusted comment", key.PublicText(), data, key.Sign(data, {.comment = ""}), ""},
      {"no final line end", key.PublicText(), data, good.substr(0, good.size() - 1), ""},
      {"empty data", key.PublicText(), "", key.Sign(""), ""},
      {"another key", other.PublicText(), data, good, "the signature does not verify: Incompatible key identifiers"},
      {"another key under the same id", impostor.PublicText(), data, good,
       "the signature does not verify: Invalid signature"},
      {"other data", key.PublicText(), data + "!", good, "the signature does not verify: Invalid signature"},
      {"prehash claimed for a plain signature", key.PublicText(), data,
       replaceLine(good, 1, base::crypto::Base64("ED" + key.id + key.Detached(data))),
       "the signature does not verify: Invalid signature"},
      {"trusted comment changed", key.PublicText(), data,
       replaceLine(good, 2, "trusted comment: timestamp:1800000000\tfile:pending"),
       "the signature does not verify: Invalid global signature"},
      {"trusted comment without its prefix", key.PublicText(), data, replaceLine(good, 2, "timestamp:1700000000"),
       "the signature does not verify: Unexpected format for the trusted comment"},
      {"key of another algorithm", key.PublicText("Ex"), data, good,
       "the signature does not verify: Incompatible signature algorithm"},
      {"signature of another algorithm", key.PublicText(), data, key.Sign(data, {.alg = "Ex"}),
       "the signature does not verify: Unsupported signature algorithm"},
      {"three lines", key.PublicText(), data, threeLines, "the signature is unreadable: Incomplete encoded signature"},
      {"two lines", key.PublicText(), data, "untrusted comment: x\nAAAA",
       "the signature is unreadable: Incomplete encoded signature"},
      {"signature line not base64", key.PublicText(), data, replaceLine(good, 1, "not base64!"),
       "the signature is unreadable: Invalid encoded signature"},
      {"signature line of 73 bytes", key.PublicText(), data,
       replaceLine(good, 1, base::crypto::Base64(("Ed" + key.id + key.Detached(data)).substr(0, 73))),
       "the signature is unreadable: Invalid encoded signature"},
      {"global signature cut short", key.PublicText(), data,
       replaceLine(good, 3, base::crypto::Base64(std::string(63, 'g'))),
       "the signature is unreadable: Invalid encoded signature"},
      {"a line after the global signature", key.PublicText(), data, good + "extra\n",
       "the signature is unreadable: Invalid encoded signature"},
      {"key not base64", "not a key", data, good,
       "the embedded public key is unreadable: Invalid encoded public key"},
      {"key of 41 bytes", base::crypto::Base64(std::string(41, 'k')), data, good,
       "the embedded public key is unreadable: Invalid encoded public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Message(Verify(c.key, c.data, c.sig)), c.want);
  }
  EXPECT_EQ(key.PublicText().size(), 56u);
}

// ---------------------------------------------------------------------------------------------------
// Addresses

TEST(FeedAddressTest, BaseSchemesAndHosts) {
  struct Case {
    std::string base;
    std::string want;  // empty: accepted
  } cases[] = {
      {"https://site.example/dl", ""},
      {"HTTPS://site.example", ""},
      {"http://localhost/dl", ""},
      {"http://LOCALHOST:8080/dl", ""},
      {"http://127.0.0.2/", ""},
      {"http://[::1]:9000/dl", ""},
      {"http://[::ffff:127.0.0.1]/dl", ""},
      {"http://site.example/dl", "the release feed base \"http://site.example/dl\" is not https"},
      {"http://128.0.0.1/", "the release feed base \"http://128.0.0.1/\" is not https"},
      {"http://localhost.site.example/", "the release feed base \"http://localhost.site.example/\" is not https"},
      {"ftp://localhost/", "the release feed base \"ftp://localhost/\" is not https"},
      {"https:///dl", "the release feed base \"https:///dl\" is not a URL"},
      {"site.example/dl", "the release feed base \"site.example/dl\" is not a URL"},
      {"https://site.example:80x/", "the release feed base \"https://site.example:80x/\" is not a URL"},
      {"", "the release feed base \"\" is not a URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(Message(internal::ParseBase(c.base)), c.want);
  }
}

TEST(FeedAddressTest, ManifestAddress) {
  struct Case {
    std::string base;
    std::string want;
  } cases[] = {
      {"https://site.example/dl", "https://site.example/dl/companion/latest.json"},
      {"https://site.example/dl/", "https://site.example/dl/companion/latest.json"},
      {"https://site.example//dl//", "https://site.example/dl/companion/latest.json"},
      {"https://site.example", "https://site.example/companion/latest.json"},
      {"https://site.example/dl?k=v", "https://site.example/dl/companion/latest.json?k=v"},
      {"http://[::1]:9000/a/../dl", "http://[::1]:9000/dl/companion/latest.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto b = internal::ParseBase(c.base);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(internal::ManifestURL(*b, "companion"), c.want);
  }
}

TEST(FeedAddressTest, DownloadOrigin) {
  const std::string base = "https://site.example:8443/dl";
  const std::string off = "the manifest names a download off the feed's origin (https://site.example:8443), so it was not fetched: ";
  struct Case {
    std::string url;
    std::string want;  // empty: accepted
  } cases[] = {
      {"https://site.example:8443/dl/x.zip", ""},
      {"https://SITE.Example:8443/files/x.zip?sig=1", ""},
      {"https://cdn.example:8443/x.zip", off + "\"https://cdn.example:8443/x.zip\""},
      {"http://site.example:8443/x.zip", off + "\"http://site.example:8443/x.zip\""},
      {"https://site.example/x.zip", off + "\"https://site.example/x.zip\""},
      {"https://site.example:9443/x.zip", off + "\"https://site.example:9443/x.zip\""},
      {"/dl/x.zip", off + "\"/dl/x.zip\""},
      {"//site.example:8443/x.zip", off + "\"//site.example:8443/x.zip\""},
      {"https://user@site.example:8443/x.zip", off + "\"https://user@site.example:8443/x.zip\""},
      {"https://site.example:8443@cdn.example/x.zip", off + "\"https://site.example:8443@cdn.example/x.zip\""},
      {"https://site.example:8443/x%zz", "the manifest names an unreadable download URL \"https://site.example:8443/x%zz\""},
      {"https://site.example:8443/x\n", "the manifest names an unreadable download URL \"https://site.example:8443/x\\n\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(Message(internal::SameOrigin(base, c.url)), c.want);
  }
  EXPECT_EQ(Message(internal::SameOrigin("http://site.example", "http://site.example/x")),
            "the release feed base \"http://site.example\" is not https");
}

TEST(FeedAddressTest, Digest) {
  const std::string data = "archive";
  const std::string hex = base::crypto::Sha256Hex(data);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string sha;
    std::string want;
  } cases[] = {
      {hex, ""},
      {upper, ""},
      {"", ""},
      {hex.substr(1), "the manifest's sha256 for a.zip is unreadable"},
      {hex.substr(1) + "g", "the manifest's sha256 for a.zip is unreadable"},
      {base::crypto::Sha256Hex("other"), "a.zip does not match the manifest's sha256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sha);
    EXPECT_EQ(Message(internal::CheckDigest({.Name = "a.zip", .SHA256 = c.sha}, data)), c.want);
  }
}

TEST(ManifestTest, ReadLeniently) {
  auto r = internal::ParseRelease(
      R"({"SCHEMA":1,"Family":"companion","Tag_Name":"companion-v1.2.3","extra":{"x":[1,2]},)"
      R"("assets":[{"NAME":"a","Browser_Download_URL":"https://x/a","Sha256":"ab"},null,{"name":"b"}]} trailing {)");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Schema, 1);
  EXPECT_EQ(r->Family, "companion");
  EXPECT_EQ(r->TagName, "companion-v1.2.3");
  ASSERT_EQ(r->Assets.size(), 3u);
  EXPECT_EQ(r->Assets[0].Name, "a");
  EXPECT_EQ(r->Assets[0].URL, "https://x/a");
  EXPECT_EQ(r->Assets[0].SHA256, "ab");
  EXPECT_EQ(r->Assets[1].Name, "");
  EXPECT_EQ(r->Assets[2].Name, "b");
  EXPECT_EQ(r->Assets[2].URL, "");

  // Of two spellings of one key, the later wins.
  auto twice = internal::ParseRelease(R"({"family":"a","FAMILY":"b"})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->Family, "b");

  const std::vector<std::string> bad = {R"({"schema":"1"})", R"({"schema":1.5})", R"({"family":3})", R"({"assets":{}})",
                                       R"({"assets":[{"name":false}]})", R"([1])", R"({"schema":1)", "",
                                       std::string(kManifestLimit, '[')};  // nested deeper than any stack
  for (const std::string& b : bad) {
    SCOPED_TRACE(b.substr(0, 40));
    EXPECT_FALSE(internal::ParseRelease(b));
  }
}

// ---------------------------------------------------------------------------------------------------
// The feed against a fake

class FeedTest : public ::testing::Test {
 protected:
  FakeFeed site_;
  Feed feed_{.Base = site_.URL() + "/dl/", .HTTP = NewHTTP(10 * base::kSecond)};
  base::Context ctx_;
};

TEST_F(FeedTest, LatestAnswers) {
  const Asset a{.Name = "a.zip", .URL = site_.URL() + "/dl/a.zip", .SHA256 = ""};
  site_.Set("/dl/companion/latest.json", {.body = Manifest("companion", "companion-v0.3.0", {a}) + "\n\n"});
  auto r = feed_.Latest(ctx_, "companion");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->TagName, "companion-v0.3.0");
  ASSERT_EQ(r->Assets.size(), 1u);
  EXPECT_EQ(r->Assets[0].URL, a.URL);
  auto seen = site_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/dl/companion/latest.json");
  auto accept = seen[0].headers.find("Accept");
  ASSERT_NE(accept, seen[0].headers.end());
  EXPECT_EQ(accept->second, "application/json");
  EXPECT_EQ(seen[0].headers.count("User-Agent"), 0u);

  struct Case {
    std::string family;
    FakeFeed::Route route;
    std::string want;
  } cases[] = {
      {"none", {.status = 404}, ""},
      {"broken", {.status = 500, .body = "oops"}, "the release feed answered 500 for the broken manifest"},
      {"other", {.body = Manifest("addon", "addon-v1", {})}, "the other manifest names the family \"addon\""},
      {"future", {.body = Manifest("future", "future-v1", {}, 2)}, "the future manifest has schema 2; this build reads 1"},
      {"nothing", {.body = "{}"}, "the nothing manifest has schema 0; this build reads 1"},
      {"garbled", {.body = "{\"schema\":"}, "the garbled manifest is unreadable: "},
      {"huge", {.body = "{\"schema\":1,\"family\":\"huge\",\"pad\":\"" + std::string(kManifestLimit, ' ') + "\"}"},
       "the huge manifest is unreadable: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    site_.Set("/dl/" + c.family + "/latest.json", c.route);
    auto got = feed_.Latest(ctx_, c.family);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(got->Empty());
    } else {
      EXPECT_THAT(Message(got), StartsWith(c.want));
    }
  }
  // A manifest just under the limit is read whole.
  const std::string fits = Manifest("fits", "fits-v1", {});
  site_.Set("/dl/fits/latest.json", {.body = fits + std::string(kManifestLimit - fits.size(), ' ') + "more"});
  EXPECT_TRUE(feed_.Latest(ctx_, "fits"));
}

TEST_F(FeedTest, FetchChecksOriginStatusAndDigest) {
  const std::string body = "archive bytes";
  site_.Set("/dl/a.zip", {.body = body});
  std::string upper = base::crypto::Sha256Hex(body);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto got = feed_.Fetch(ctx_, {.Name = "a.zip", .URL = site_.URL() + "/dl/a.zip", .SHA256 = upper});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, body);

  EXPECT_EQ(Message(feed_.Fetch(ctx_, {.Name = "a.zip", .URL = site_.URL() + "/dl/a.zip",
                                       .SHA256 = base::crypto::Sha256Hex("x")})),
            "a.zip does not match the manifest's sha256");
  EXPECT_EQ(Message(feed_.Fetch(ctx_, {.Name = "gone.zip", .URL = site_.URL() + "/dl/gone.zip"})),
            "downloading gone.zip: 404");

  // Off the origin: nothing is sent.
  const size_t before = site_.Requests().size();
  const std::string elsewhere = "http://localhost:" + site_.URL().substr(site_.URL().rfind(':') + 1) + "/dl/a.zip";
  EXPECT_THAT(Message(feed_.Fetch(ctx_, {.Name = "a.zip", .URL = elsewhere})), HasSubstr("off the feed's origin"));
  EXPECT_THAT(Message(feed_.Fetch(ctx_, {.Name = "a.zip", .URL = "/dl/a.zip"})), HasSubstr("off the feed's origin"));
  EXPECT_EQ(site_.Requests().size(), before);
}

TEST_F(FeedTest, FetchCeiling) {
  site_.Set("/dl/full.bin", {.generated = kFetchLimit});
  site_.Set("/dl/over.bin", {.generated = kFetchLimit + 1});
  auto full = feed_.Fetch(ctx_, {.Name = "full.bin", .URL = site_.URL() + "/dl/full.bin"});
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->size(), kFetchLimit);
  EXPECT_EQ(Message(feed_.Fetch(ctx_, {.Name = "over.bin", .URL = site_.URL() + "/dl/over.bin"})),
            "downloading over.bin: over the 134217728 byte ceiling");
}

TEST_F(FeedTest, CancelEndsARequestInFlight) {
  site_.Set("/dl/companion/latest.json", {.body = "{}", .hold = true});
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread canceller([&, cancel = cancel] {
    for (int i = 0; i < 2000 && site_.Requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel();
  });
  auto got = feed_.Latest(ctx, "companion");
  canceller.join();
  site_.Release();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::kCanceled)) << got.error().message();
}

TEST_F(FeedTest, TimeLimitEndsARequest) {
  site_.Set("/dl/companion/latest.json", {.body = "{}", .hold = true});
  Feed quick{.Base = feed_.Base, .HTTP = NewHTTP(std::chrono::milliseconds(200))};
  auto got = quick.Latest(ctx_, "companion");
  site_.Release();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(base::kDeadlineExceeded)) << got.error().message();
}

// ---------------------------------------------------------------------------------------------------
// Versions and names

TEST(VersionTest, Newer) {
  struct Case {
    std::string tag, version;
    bool newer;
  } cases[] = {
      {"companion-v0.2.67", "0.2.66", true},   {"companion-v0.2.66", "0.2.66", false},
      {"companion-v0.2.65", "0.2.66", false},  {"companion-v0.10.0", "0.9.9", true},
      {"companion-v1.0", "1.0.0", false},      {"companion-v1.0.0", "1.0", false},
      {"companion-v1.0.1", "1.0", true},       {"companion-v0.2.66-rc1", "0.2.66", false},
      {"companion-v0.2.67-rc1", "0.2.66", true}, {"v0.3", "0.2.66", true},
      {"companion-vv0.3", "0.2.66", true},     {"companion-vx.2.66", "0.2.66", false},
      {"companion-v0.2.x", "0.2.0", false},    {"companion-v+1", "0", true},
      {"companion-v-1", "0", false},           {"companion-v+-1", "0", false},
      {"companion-v99999999999999999999", "1", false},  // not a number that fits: 0
      {"companion-v1", "", true},              {"", "0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag + " vs " + c.version);
    EXPECT_EQ(Newer(c.tag, c.version), c.newer);
  }
}

TEST(VersionTest, AssetNames) {
  EXPECT_EQ(AssetName("darwin", "arm64"), "lumivarwexal-companion_darwin_universal.app.zip");
  EXPECT_EQ(AssetName("darwin", "amd64"), "lumivarwexal-companion_darwin_universal.app.zip");
  EXPECT_EQ(AssetName("linux", "amd64"), "lumivarwexal-companion_linux_amd64");
  EXPECT_EQ(AssetName("windows", "arm64"), "lumivarwexal-companion_windows_arm64.exe");
  EXPECT_EQ(PendingPath("/u"), std::filesystem::path("/u/pending"));
  EXPECT_EQ(BuildVersion(), "0.2.66");
  EXPECT_TRUE(ReleasePublicKey().empty() || ReleasePublicKey().size() == 56u);
}

// ---------------------------------------------------------------------------------------------------
// Polling and staging

class PollTest : public ::testing::Test {
 protected:
  static constexpr const char* kName = "lumivarwexal-companion_darwin_universal.app.zip";

  Updater make(std::string key) {
    return Updater({.Dir = dir_ / "update",
                    .FeedBase = site_.URL() + "/dl",
                    .HTTP = NewHTTP(10 * base::kSecond),
                    .Log = base::log::Logger(sink_),
                    .Version = "0.2.66",
                    .PublicKey = std::move(key)});
  }
  // Publishes `tag` with an archive signed by `signer`.
  void publish(const std::string& tag, const std::string& archive, const KeyPair& signer) {
    site_.Set("/dl/" + tag + "/a.zip", {.body = archive});
    site_.Set("/dl/" + tag + "/a.zip.minisig", {.body = signer.Sign(archive)});
    site_.Set("/dl/companion/latest.json",
              {.body = Manifest("companion", tag,
                                {{kName, site_.URL() + "/dl/" + tag + "/a.zip", base::crypto::Sha256Hex(archive)},
                                 {std::string(kName) + ".minisig", site_.URL() + "/dl/" + tag + "/a.zip.minisig", ""}})});
  }
  size_t manifestRequests() const {
    size_t n = 0;
    for (const auto& s : site_.Requests()) n += s.target == "/dl/companion/latest.json";
    return n;
  }
  static mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  FakeFeed site_;
  base::testing::ScratchDir dir_{"updater"};
  std::shared_ptr<base::log::MemorySink> sink_ = std::make_shared<base::log::MemorySink>();
  KeyPair key_;
  base::Context ctx_;
  base::Time t0_ = base::Time::FromUnixNanos(int64_t{1'700'000'000} * 1'000'000'000);
};

TEST_F(PollTest, StagesANewerReleaseEverySixHours) {
  Updater u = make(key_.PublicText());
  publish("companion-v0.2.67", "new build", key_);
  auto staged = u.Poll(ctx_, t0_);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_TRUE(*staged);
  const auto update = dir_ / "update";
  EXPECT_EQ(base::testing::ReadFile(update / "pending"), "new build");
  EXPECT_EQ(base::testing::ReadFile(update / "pending.minisig"), key_.Sign("new build"));  // Ed25519 is deterministic
  EXPECT_EQ(modeOf(update), 0700u);
  EXPECT_EQ(modeOf(update / "pending"), 0755u);
  EXPECT_EQ(modeOf(update / "pending.minisig"), 0600u);
  ASSERT_EQ(sink_->WithMessage("staged an update").size(), 1u);
  EXPECT_THAT(sink_->WithMessage("staged an update")[0], HasSubstr(R"("component":"updater","tag":"companion-v0.2.67","bytes":9)"));
  EXPECT_EQ(manifestRequests(), 1u);

  // 5 h 59 min later: nothing is asked and nothing logged.
  sink_->Clear();
  publish("companion-v0.2.68", "newer build", key_);
  staged = u.Poll(ctx_, t0_.Add(std::chrono::hours(5) + std::chrono::minutes(59)));
  ASSERT_TRUE(staged);
  EXPECT_FALSE(*staged);
  EXPECT_EQ(manifestRequests(), 1u);
  EXPECT_TRUE(sink_->Lines().empty());

  // Exactly six hours after the first: polls again and overwrites the staged pair.
  staged = u.Poll(ctx_, t0_.Add(kPollEvery));
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_TRUE(*staged);
  EXPECT_EQ(manifestRequests(), 2u);
  EXPECT_EQ(base::testing::ReadFile(update / "pending"), "newer build");
  EXPECT_TRUE(Verify(key_.PublicText(), "newer build", base::testing::ReadFile(update / "pending.minisig")));
}

TEST_F(PollTest, NothingToStage) {
  const std::string noRelease = "the update check found no companion release for this platform";
  struct Case {
    std::string name;
    std::string manifest;
    std::string wantMsg;
  } cases[] = {
      {"same version", Manifest("companion", "companion-v0.2.66", {{kName, "x", ""}, {std::string(kName) + ".minisig", "x", ""}}),
       "the update check found nothing newer: newest companion release 0.2.66 is not newer than 0.2.66"},
      {"older version", Manifest("companion", "companion-v0.2.9", {{kName, "x", ""}, {std::string(kName) + ".minisig", "x", ""}}),
       "the update check found nothing newer: newest companion release 0.2.9 is not newer than 0.2.66"},
      {"no archive", Manifest("companion", "companion-v0.3.0", {{std::string(kName) + ".minisig", "x", ""}}), noRelease},
      {"no signature", Manifest("companion", "companion-v0.3.0", {{kName, "x", ""}}), noRelease},
      {"another tag prefix",
       Manifest("companion", "addon-v0.3.0", {{kName, "x", ""}, {std::string(kName) + ".minisig", "x", ""}}), noRelease},
      {"no release", "", noRelease},
  };
  int hour = 0;
  Updater u = make(key_.PublicText());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    site_.Set("/dl/companion/latest.json", c.manifest.empty() ? FakeFeed::Route{.status = 404}
                                                                : FakeFeed::Route{.body = c.manifest});
    auto staged = u.Poll(ctx_, t0_.Add(std::chrono::hours(hour += 6)));
    ASSERT_TRUE(staged) << staged.error().message();
    EXPECT_FALSE(*staged);
    ASSERT_EQ(sink_->WithMessage(c.wantMsg).size(), 1u);
    EXPECT_THAT(sink_->WithMessage(c.wantMsg)[0], HasSubstr(R"("component":"updater")"));
    if (c.wantMsg == noRelease) {
      EXPECT_THAT(sink_->WithMessage(c.wantMsg)[0], HasSubstr(R"("running":"0.2.66")"));
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "update" / "pending"));
  }
}

TEST_F(PollTest, RefusedReleasesLeaveTheStagedPair) {
  Updater u = make(key_.PublicText());
  publish("companion-v0.2.67", "good build", key_);
  ASSERT_TRUE(u.Poll(ctx_, t0_));
  const std::string sigBefore = base::testing::ReadFile(dir_ / "update" / "pending.minisig");

  // Signed by another key.
  const KeyPair other;
  publish("companion-v0.2.68", "bad build", other);
  auto staged = u.Poll(ctx_, t0_.Add(kPollEvery));
  EXPECT_EQ(Message(staged), "release companion-v0.2.68: the signature does not verify: Incompatible key identifiers");
  // The archive does not match its signature.
  publish("companion-v0.2.69", "bad build", key_);
  site_.Set("/dl/companion-v0.2.69/a.zip.minisig", {.body = key_.Sign("another build")});
  staged = u.Poll(ctx_, t0_.Add(2 * kPollEvery));
  EXPECT_EQ(Message(staged), "release companion-v0.2.69: the signature does not verify: Invalid signature");
  // The archive does not match its digest.
  publish("companion-v0.2.70", "bad build", key_);
  site_.Set("/dl/companion-v0.2.70/a.zip", {.body = "tampered"});
  staged = u.Poll(ctx_, t0_.Add(3 * kPollEvery));
  EXPECT_EQ(Message(staged), std::string(kName) + " does not match the manifest's sha256");
  // A download URL that is empty.
  site_.Set("/dl/companion/latest.json",
            {.body = Manifest("companion", "companion-v0.2.71",
                              {{kName, "", ""}, {std::string(kName) + ".minisig", site_.URL() + "/x", ""}})});
  staged = u.Poll(ctx_, t0_.Add(4 * kPollEvery));
  EXPECT_EQ(Message(staged), "release companion-v0.2.71 carries no " + std::string(kName) + " with a signature");

  EXPECT_EQ(base::testing::ReadFile(dir_ / "update" / "pending"), "good build");
  EXPECT_EQ(base::testing::ReadFile(dir_ / "update" / "pending.minisig"), sigBefore);
  EXPECT_TRUE(sink_->WithMessage("staged an update").size() == 1u);
}

TEST_F(PollTest, AFailedCheckWaitsSixHours) {
  Updater u({.Dir = dir_ / "update",
             .FeedBase = "http://127.0.0.1:1/dl",  // nothing listens there
             .HTTP = NewHTTP(5 * base::kSecond),
             .Log = base::log::Logger(sink_),
             .PublicKey = key_.PublicText()});
  EXPECT_FALSE(u.Poll(ctx_, t0_));
  auto again = u.Poll(ctx_, t0_.Add(std::chrono::hours(1)));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_FALSE(u.Poll(ctx_, t0_.Add(kPollEvery)));  // tried again, and fails again

  // A refused base fails the same way, without a request.
  Updater plain({.Dir = dir_ / "update", .FeedBase = "http://site.example/dl", .PublicKey = key_.PublicText()});
  EXPECT_EQ(Message(plain.Poll(ctx_, t0_)), "the release feed base \"http://site.example/dl\" is not https");
}

TEST_F(PollTest, WithoutAKeyNothingIsAsked) {
  if (!ReleasePublicKey().empty()) GTEST_SKIP() << "this build carries a release key";
  Updater u = make("");
  publish("companion-v0.2.67", "new build", key_);
  auto staged = u.Poll(ctx_, t0_);
  ASSERT_TRUE(staged);
  EXPECT_FALSE(*staged);
  EXPECT_TRUE(site_.Requests().empty());
  EXPECT_TRUE(sink_->Lines().empty());
  auto r = u.Latest(ctx_);
  ASSERT_TRUE(r) << r.error().message();
  auto direct = u.Stage(ctx_, *r);
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().Is(kErrNoUpdateKey));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "update"));
}

}  // namespace
}  // namespace updater
