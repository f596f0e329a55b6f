/*
 * Exercises the addon report, the addon block of the status document and the install button
 * through a real App whose surroundings are replaced. A fake site records the reports, an
 * in-memory feed stands for the release host, and game installs are folders in a scratch
 * directory. Tests first create installs and adjust the configuration or updater options, then
 * call make(), and afterwards compare JSON, error codes and log lines. Time is passed in by hand,
 * so no test waits for the scan interval.
 */
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "companion/internal/app/app.h"
#include "companion/internal/app/fault.h"
#include "companion/internal/client/fake/fake.h"
#include "companion/internal/updater/testkeys.h"

#include <zip.h>

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using addonupdater::FamilyView;
using addonupdater::InstallView;

// Stands in for the App's other reporting and does nothing. HeartbeatRefused gives no refusal, so
// the sign-out in the loop test does not stem from it.
struct QuietReports : Reports {
  base::Status Tick(base::Time) override { return base::Ok(); }
  std::optional<base::Error> HeartbeatRefused() override { return std::nullopt; }
  base::Status Live(const base::Context&, base::Time) override { return base::Ok(); }
  base::Status Drain(const base::Context&) override { return base::Ok(); }
  bool SetWatch(watch::Watcher) override { return true; }
  void Close() override {}
};

// The addon updater's feed: what `bodies` holds by address, else 404.
struct NoFeed : updater::HTTPClient {
  std::atomic<int> asked{0};
  std::mutex mu;
  std::map<std::string, std::string> bodies;
  base::Result<updater::HTTPAnswer> Get(const base::Context&, const std::string& url,
                                        const std::vector<std::pair<std::string, std::string>>&, size_t) override {
    // Counts every request, found or not, so a test can show that the updater failed before it
    // reached the feed.
    ++asked;
    std::lock_guard lock(mu);
    auto it = bodies.find(url);
    if (it == bodies.end()) return updater::HTTPAnswer{.Status = 404};
    return updater::HTTPAnswer{.Status = 200, .Body = it->second};
  }
};

// A zip archive of the files (name, content), made with libzip.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& files, const fs::path& scratch) {
  int err = 0;
  zip_t* z = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // EXPECT is used because ASSERT returns without a value and so works only in functions returning
  // void; the null check below does the early exit.
  EXPECT_NE(z, nullptr);
  if (z == nullptr) return "";
  for (const auto& [name, data] : files) {
    // The 0 tells libzip not to free the data. It is not copied either and is read at zip_close,
    // so files must outlive that call, which the references into the vector ensure.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    // A successful add hands src over to the archive; after a failed one the caller still owns it
    // and must free it.
    if (zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_RAW) < 0) zip_source_free(src);
  }
  EXPECT_EQ(zip_close(z), 0);
  return base::file::ReadFile(scratch).value_or("");
}

class AddonsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("lw-addons-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    dirs_ = paths::At(dir_ / "home");
    for (const auto& d : {dirs_.Home, dirs_.Queue, dirs_.State, dirs_.Logs, dirs_.Update}) fs::create_directories(d);
    site_ = std::make_unique<client::fake::Server>();
    cfg_ = config::Default();
    cfg_.APIBaseURL = site_->URL();
    cfg_.DeviceToken = "lwd_first";
    ASSERT_TRUE(config::Save(dirs_.ConfigFile(), cfg_));
    // The token is now only in the saved file; the configuration handed to the App carries none.
    cfg_.DeviceToken.clear();
  }
  void TearDown() override {
    // The App goes before the site, because its configuration points at the site's address, and
    // the scratch folder goes last.
    if (app_) (void)app_->Close();
    app_.reset();
    site_.reset();
    fs::remove_all(dir_);
  }

  // A game install under `rel` (flavour folder "_lumivar_" or another).
  std::string install(const std::string& rel, const std::string& flavor = "_lumivar_") {
    const fs::path p = dir_ / rel / flavor;
    fs::create_directories(p / "WTF");
    fs::create_directories(p / "Logs");
    // The App gets its installs from this list through Detect, so a folder that exists on disk but
    // was not added here is unknown to it.
    installs_.push_back(wow::installAt(p.string()));
    return p.string();
  }
  // An addon folder with its ".toc"; an empty version writes no version line.
  static void toc(const std::string& install, const std::string& folder, const std::string& version) {
    const fs::path d = addonupdater::Updater::AddonsDir(install) / folder;
    fs::create_directories(d);
    std::string text = "## Title: x\n";
    if (!version.empty()) text += "## Version: " + version + "\n";
    // The folder and its file share one name, which is where ReadVersion looks.
    ASSERT_TRUE(base::file::WriteAtomic(d / (folder + ".toc"), text));
  }

  App& make() {
    // The configuration and updater options are handed over here, so a test must change them
    // before this call. The clock and the install list are read through this at each use. One
    // attempt per request means that a scripted failure reaches the caller at once.
    auto a = App::New({.Dirs = dirs_,
                       .Config = cfg_,
                       .Log = base::log::Logger(sink_, base::log::Level::kDebug),
                       .Now = [this] { return now_; },
                       .Retry = {.MaxAttempts = 1, .Base = 1ms, .Max = 1ms},
                       .Detect = [this] { return installs_; },
                       .MakeReports = [](ReportsParts) -> base::Result<std::unique_ptr<Reports>> {
                         return std::make_unique<QuietReports>();
                       },
                       .Addons = addons_});
    EXPECT_TRUE(a) << (a ? std::string() : a.error().message());
    // Replaces any earlier App, so a reference from a previous make() must not be used afterwards.
    app_ = std::move(*a);
    return *app_;
  }

  std::vector<Json> reports() const {
    std::vector<Json> out;
    for (const std::string& b : site_->AddonReports()) out.push_back(Json::parse(b));
    return out;
  }
  size_t logged(std::string_view msg) const { return sink_->WithMessage(msg).size(); }

  fs::path dir_;
  paths::Dirs dirs_;
  config::Config cfg_;
  std::unique_ptr<client::fake::Server> site_;
  std::vector<wow::Install> installs_;
  base::Time now_ = base::Time::FromUnixNanos(1'700'000'000'000'000'000);
  // Shared with the App's logger and kept across make() calls, so counts from logged() add up over
  // all Apps of one test.
  std::shared_ptr<base::log::MemorySink> sink_ = std::make_shared<base::log::MemorySink>();
  std::shared_ptr<NoFeed> feed_ = std::make_shared<NoFeed>();
  // Takes feed_ as its client, so it must stay declared after feed_: members are initialized in
  // the order of declaration.
  addonupdater::Options addons_{.FeedBase = "https://feed.example/dl", .HTTP = feed_};
  std::unique_ptr<App> app_;
};

// Each case lays out folders in two installs and scans them in the order a, b. The dotted cases
// need numeric comparison: as text, "1.10.0" would sort before "1.2.0".
TEST_F(AddonsTest, TheScanTakesTheNewestVersionOfEachFolder) {
  const std::string a = install("a"), b = install("b");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> inA, inB;  // folder, version
    std::vector<client::InstalledAddon> want;
  } cases[] = {
      {"nothing anywhere", {}, {}, {}},
      {"dotted numbers compared part by part",
       {{"LumivarWexal", "1.10.0"}},
       {{"LumivarWexal", "1.2.0"}},
       {{"LumivarWexal", "1.10.0"}}},
      {"the other order", {{"LumivarWexal", "1.2.0"}}, {{"LumivarWexal", "1.10.0"}}, {{"LumivarWexal", "1.10.0"}}},
      {"no version line, then a version", {{"LumivarWexal", ""}}, {{"LumivarWexal", "1.0"}}, {{"LumivarWexal", "1.0"}}},
      {"a version, then no version line", {{"LumivarWexal", "1.0"}}, {{"LumivarWexal", ""}}, {{"LumivarWexal", "1.0"}}},
      {"only no version line", {{"LumivarWexal", ""}}, {}, {{"LumivarWexal", ""}}},
      {"an older version keeps the first", {{"LumivarWexal", "2.0"}}, {{"LumivarWexal", "1.9"}}, {{"LumivarWexal", "2.0"}}},
      {"families and folders in their order",
       {{"LumivarWexalData", "2026.01.02"}, {"LumivarWexalInbox", "1.1"}},
       {{"LumivarWexal", "1.3"}, {"LumivarWexalData", "2026.02.01"}},
       {{"LumivarWexal", "1.3"}, {"LumivarWexalInbox", "1.1"}, {"LumivarWexalData", "2026.02.01"}}},
  };
  for (const Case& c : cases) {
    // Both addon folders are emptied first, or a case would also find what the one before it
    // wrote.
    fs::remove_all(addonupdater::Updater::AddonsDir(a));
    fs::remove_all(addonupdater::Updater::AddonsDir(b));
    for (const auto& [f, v] : c.inA) toc(a, f, v);
    for (const auto& [f, v] : c.inB) toc(b, f, v);
    EXPECT_EQ(ScanAddons({a, b}), c.want) << c.name;
  }
}

// The times are offsets from one start, and each step relies on the scan time and token that the
// steps before it left in the App.
TEST_F(AddonsTest, TheReportIsSentOnAChangeOrANewToken) {
  const std::string a = install("a");
  App& app = make();
  const base::Context ctx;
  // No addon anywhere: an empty list, sent once.
  ASSERT_TRUE(app.reportAddons(ctx, now_, "lwd_first"));
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0], Json::parse(R"({"addons":[]})"));
  // Late enough for a new scan, but the list equals the one sent, so no request is made. The scan
  // time still moves to 61.
  ASSERT_TRUE(app.reportAddons(ctx, now_.Add(61 * base::kSecond), "lwd_first"));
  EXPECT_EQ(reports().size(), 1u);

  // A folder that comes in is seen at the next scan, not within the minute.
  toc(a, "LumivarWexal", "1.4.0");
  // Only 29 seconds after the scan at 61, so the new folder is not looked for yet.
  ASSERT_TRUE(app.reportAddons(ctx, now_.Add(90 * base::kSecond), "lwd_first"));
  EXPECT_EQ(reports().size(), 1u);
  // Exactly 60 seconds after the last scan, which is no longer within the interval.
  ASSERT_TRUE(app.reportAddons(ctx, now_.Add(121 * base::kSecond), "lwd_first"));
  ASSERT_EQ(reports().size(), 2u);
  EXPECT_EQ(reports()[1], Json::parse(R"({"addons":[{"folder":"LumivarWexal","version":"1.4.0"}]})"));

  // A new token sends at once, even within the minute.
  ASSERT_TRUE(app.reportAddons(ctx, now_.Add(122 * base::kSecond), "lwd_second"));
  EXPECT_EQ(reports().size(), 3u);

  // A failed report is tried again with a fresh scan at the next step.
  site_->Script("PUT", "/v1/devices/self/addons", {.Status = 500});
  toc(a, "LumivarWexal", "1.5.0");
  // The scan finds 1.5.0 but the site answers 500. The fake's list does not grow, and the App
  // forgets that it ever sent a report.
  EXPECT_FALSE(app.reportAddons(ctx, now_.Add(200 * base::kSecond), "lwd_second"));
  EXPECT_EQ(reports().size(), 3u);
  // One second later would be too early after a successful report; after the failed one the App
  // scans and sends regardless.
  ASSERT_TRUE(app.reportAddons(ctx, now_.Add(201 * base::kSecond), "lwd_second"));
  ASSERT_EQ(reports().size(), 4u);
  EXPECT_EQ(reports()[3]["addons"][0]["version"], "1.5.0");
}

TEST_F(AddonsTest, TheLoopReportsAndSignsOutWhenRefused) {
  const std::string a = install("a");
  App& app = make();
  app.Step(base::Context(), now_);
  EXPECT_EQ(reports().size(), 1u);

  // A refusal of the token ends the pairing.
  toc(a, "LumivarWexal", "1.0");
  site_->Script("PUT", "/v1/devices/self/addons", {.Status = 401});
  // The version is new and 61 seconds have passed, so this step does send, and the scripted 401
  // answers it.
  app.Step(base::Context(), now_.Add(61 * base::kSecond));
  EXPECT_EQ(app.deviceToken(), "");
  EXPECT_EQ(reports().size(), 1u);
}

// The first case sets Ready, Version and Fresh together to show their order of precedence. The
// last has the addon present but no version, which gives no line.
TEST_F(AddonsTest, VersionLines) {
  struct Case {
    const char* name;
    FamilyView view;
    std::optional<std::string> want;
  } cases[] = {
      {"ready wins", {.Present = true, .Version = "1.0", .Ready = "1.1", .Fresh = true},
       "Addon 1.1 ready \xC2\xB7 installs when the game closes"},
      {"fresh", {.Present = true, .Version = "1.1", .Fresh = true},
       "Addon 1.1 installed \xC2\xB7 takes effect at your next login"},
      {"current", {.Present = true, .Version = "1.1"}, "Addon 1.1 \xC2\xB7 up to date"},
      {"nothing to show", {.Present = true}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(familyLine("Addon", c.view), c.want) << c.name;
}

// In the case with three installs, the one at /c has the addon without a version. It adds no line
// of its own but raises the count to two, which is why the Retail lines carry their prefix.
TEST_F(AddonsTest, TheAddonBlock) {
  const InstallView with{.Addon = {.Present = true, .Version = "2.0"}, .Data = {.Present = true, .Version = "2026.01.02"}};
  const InstallView without{};
  struct Case {
    const char* name;
    bool keyed;
    std::vector<AddonInstall> installs;
    std::string want;
    bool hasAddon;
  } cases[] = {
      {"nothing", true, {}, R"({"enabled":true,"lines":[],"offers":[]})", false},
      {"one install with the addon: no prefix", true, {{"/a", "Retail", with}},
       R"({"enabled":true,"lines":[{"text":"Addon 2.0 · up to date"},{"text":"Data 2026.01.02 · up to date"}],"offers":[]})",
       true},
      {"two with the addon, one without", true,
       {{"/a", "Retail", with}, {"/b", "Classic Era", without}, {"/c", "WoW Lumivar", {.Addon = {.Present = true}}}},
       R"({"enabled":true,"lines":[{"text":"Retail: Addon 2.0 · up to date"},{"text":"Retail: Data 2026.01.02 · up to date"},)"
       R"({"text":"Addon not found in Classic Era","tone":"muted"}],"offers":[{"path":"/b","label":"Install the addon into Classic Era"}]})",
       true},
      {"no public key: no offer", false, {{"/b", "Classic Era", without}},
       R"({"enabled":true,"lines":[{"text":"Addon not found in Classic Era","tone":"muted"}],"offers":[]})", false},
  };
  for (const Case& c : cases) {
    AddonUpdateView v = buildAddonView(true, c.keyed, c.installs);
    EXPECT_EQ(v.JSON(), c.want) << c.name;
    // HasAddon is checked apart from the text because the JSON does not contain it.
    EXPECT_EQ(v.HasAddon, c.hasAddon) << c.name;
  }
}

// Switching updates off changes only "enabled"; the lines still appear. There is one present
// install, so no prefix, and no public key is set, so the second install gets no offer.
TEST_F(AddonsTest, TheViewReadsTheInstallsAndTheSwitch) {
  const std::string a = install("a");
  install("b", "_classic_era_");
  toc(a, "LumivarWexal", "1.4.0");
  cfg_.KeepAddonUpdated = false;
  App& app = make();
  EXPECT_EQ(app.addonUpdateView().JSON(),
            R"({"enabled":false,"lines":[{"text":"Addon 1.4.0 · up to date"},)"
            R"({"text":"Addon not found in Classic Era","tone":"muted"}],"offers":[]})");
}

TEST_F(AddonsTest, TheInstallButton) {
  const std::string a = install("a");
  // Turns success into an empty string, so one comparison covers both the outcome and its code.
  auto code = [](const base::Status& s) { return s ? std::string() : codeOf(s.error(), "none"); };

  // Not one of the installs, however close: refused before the updater.
  {
    App& app = make();
    // The first two name the same folder on disk as a, yet are refused because InstallAddon
    // compares the text of the paths.
    for (const std::string& p : {a + "/", a + "/.", std::string("/nowhere"), std::string()}) {
      EXPECT_EQ(code(app.InstallAddon(base::Context(), p)), "bad_request") << p;
    }
    // No public key in this build.
    EXPECT_EQ(code(app.InstallAddon(base::Context(), a)), "addon_download");
    EXPECT_EQ(logged("the addon could not be fetched"), 1u);
    // Without a key the updater gives up before asking the feed, although the button reports a
    // download failure.
    EXPECT_EQ(feed_->asked.load(), 0);
    (void)app.Close();
  }

  const updater::testkeys::KeyPair key;
  addons_.PublicKey = key.PublicText();
  bool running = true;
  // Reads running at each call, so the game can be closed below without building another App.
  addons_.Processes = [&]() -> base::Result<std::vector<addonupdater::Proc>> {
    if (!running) return std::vector<addonupdater::Proc>{};
    return std::vector<addonupdater::Proc>{{"Wow.exe", a + "/Wow.exe"}};
  };
  App& app = make();
  EXPECT_EQ(code(app.InstallAddon(base::Context(), a)), "game_running");
  // The running game is noticed before any request is made.
  EXPECT_EQ(feed_->asked.load(), 0);
  running = false;
  EXPECT_EQ(code(app.InstallAddon(base::Context(), a)), "addon_download");  // nothing on the feed
  // One line comes from the first App and one from this one, as both write to the same sink. The
  // refusal for the running game added none.
  EXPECT_EQ(logged("the addon could not be fetched"), 2u);
  EXPECT_EQ(logged("the addon could not be installed"), 0u);
}

// Runs the whole path: manifest, archive, signature, unpacking and the version read back from
// disk. The second install then shows the failure that is not a download error.
TEST_F(AddonsTest, TheInstallButtonInstallsTheSignedRelease) {
  const std::string a = install("a"), b = install("b");
  const updater::testkeys::KeyPair key;
  // Hides the fixture's toc() helper in this test. Both folders use the same text.
  const std::string toc = "## Title: x\n## Version: 2.0\n";
  // The archive carries both folders of the addon family, each with its ".toc", because Extract
  // refuses one that lacks either.
  const std::string zip =
      Zip({{"LumivarWexal/LumivarWexal.toc", toc}, {"LumivarWexalInbox/LumivarWexalInbox.toc", toc}}, dir_ / "a.zip");
  // Hides the namespace of the same name for plain uses only; base::Context and the like still
  // work, since a name before "::" is looked up among namespaces and types.
  const std::string base = "https://feed.example/dl";
  nlohmann::json manifest = {{"schema", 1}, {"family", "addon"}, {"tag_name", "addon-v2.0"},
                             {"assets", {{{"name", "LumivarWexal-2.0.zip"}, {"browser_download_url", base + "/LumivarWexal-2.0.zip"}},
                                         {{"name", "LumivarWexal-2.0.zip.minisig"},
                                          {"browser_download_url", base + "/LumivarWexal-2.0.zip.minisig"}}}}};
  // The addresses must match the manifest's exactly, as the feed answers 404 to the rest. The
  // signature is made over the very bytes served as the zip.
  feed_->bodies = {{base + "/addon/latest.json", manifest.dump()},
                   {base + "/LumivarWexal-2.0.zip", zip},
                   {base + "/LumivarWexal-2.0.zip.minisig", key.Sign(zip)}};
  addons_.PublicKey = key.PublicText();
  // An empty process list means that no game is running, so the install goes ahead at once.
  addons_.Processes = [] { return base::Result<std::vector<addonupdater::Proc>>(std::vector<addonupdater::Proc>{}); };
  // The second install's addon folder is a developer's link, which the updater leaves alone.
  fs::create_directories(dir_ / "checkout");
  fs::create_directories(addonupdater::Updater::AddonsDir(b));
  fs::create_directory_symlink(dir_ / "checkout", addonupdater::Updater::AddonsDir(b) / "LumivarWexal");
  App& app = make();

  ASSERT_TRUE(app.InstallAddon(base::Context(), a));
  // Read from the ".toc" on disk, so this proves that the files arrived and not just that the call
  // reported success.
  EXPECT_EQ(addonupdater::ReadVersion(addonupdater::Updater::AddonsDir(a), "LumivarWexal").version, "2.0");
  ASSERT_EQ(logged("the addon was installed from the button"), 1u);
  EXPECT_NE(sink_->WithMessage("the addon was installed from the button")[0].find(R"("component":"app")"), std::string::npos);

  const base::Status s = app.InstallAddon(base::Context(), b);
  // The release itself can be fetched, as the first install showed, so the linked folder gives the
  // install code and not the download one.
  EXPECT_EQ(s ? std::string() : codeOf(s.error(), "none"), "addon_install");
  size_t ours = 0;  // the updater says the same of its own step
  for (const std::string& line : sink_->WithMessage("the addon could not be installed")) {
    ours += line.find(R"("component":"app")") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(ours, 1u);
  // The failed install must leave the link in place, neither replaced by a folder nor removed.
  EXPECT_TRUE(fs::is_symlink(addonupdater::Updater::AddonsDir(b) / "LumivarWexal"));
}

}  // namespace
}  // namespace app
