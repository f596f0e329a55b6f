/*
 * Runs App's settings and folder operations on a real temporary directory and checks the results
 * in the settings file, in what the report pipeline was handed and in the list of installs. The
 * fixture creates game folders, writes the starting file and builds an App whose detection, folder
 * dialog, log and pipeline belong to the test. A test sets cfg_ and pick_ before make(), which
 * hands them over as they are at that moment; detected_ and the pipeline's record can still change
 * afterwards. Refused operations are expected to leave the file, the pipeline and the installs
 * untouched.
 */
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "base/file.h"
#include "companion/internal/app/app.h"
#include "companion/internal/app/fault.h"
#include "companion/internal/secret/fake/fake.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A pipeline that records the settings and watchers it is handed.
struct FakeReports : Reports {
  // App owns the FakeReports itself, so the record lives apart from it: the test keeps its own
  // pointer and can open a report or read what arrived while the App is in use.
  struct Shared {
    bool open = false;  // a report is open: SetWatch refuses
    // Directories of the accepted watchers, in order. A refused one is not recorded, and neither
    // is the one App starts with.
    std::vector<std::string> watched;
    // One entry for each SetConfig call, so the size tells how many changes went through.
    std::vector<config::Config> configs;
  };
  explicit FakeReports(std::shared_ptr<Shared> s) : s(std::move(s)) {}
  base::Status Tick(base::Time) override { return base::Ok(); }
  std::optional<base::Error> HeartbeatRefused() override { return std::nullopt; }
  base::Status Live(const base::Context&, base::Time) override { return base::Ok(); }
  base::Status Drain(const base::Context&) override { return base::Ok(); }
  bool SetWatch(watch::Watcher w) override {
    // On a refusal App keeps its present tail and tries again at a later Step.
    if (s->open) return false;
    s->watched.push_back(w.options().Dir.string());
    return true;
  }
  void SetConfig(const config::Config& cfg) override { s->configs.push_back(cfg); }
  void Close() override {}
  std::shared_ptr<Shared> s;
};

// Empty for success and "none" for an error without a Fault, so a case table can state each
// outcome as a plain string.
std::string codeOfStatus(const base::Status& s) { return s ? "" : codeOf(s.error(), "none"); }

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("lw-folders-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same id and test name may have left behind.
    fs::remove_all(dir_);
    dirs_ = paths::At(dir_ / "home");
    for (const auto& d : {dirs_.Home, dirs_.Queue, dirs_.State, dirs_.Logs, dirs_.Update}) fs::create_directories(d);
    cfg_ = config::Default();
    cfg_.APIBaseURL = "http://127.0.0.1:9";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the settings file: the fixture's settings with `token`.
  void saveFile(const std::string& token) {
    // The token goes into this copy only. cfg_, from which make() builds the App, stays without
    // it, so a token still in the file after a save was carried over from the file.
    config::Config c = cfg_;
    c.DeviceToken = token;
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(config::Save(dirs_.ConfigFile(), c));
  }
  // Loads the file anew at each call. A failed load marks the test as failed and yields a default
  // Config, so the caller has something to compare.
  config::Config file() {
    auto c = config::Load(dirs_.ConfigFile());
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c.value_or(config::Config{});
  }
  // The raw bytes, for checks that a refusal did not touch the file. A file that cannot be read
  // gives an empty text.
  std::string fileBytes() { return base::file::ReadFile(dirs_.ConfigFile()).value_or(""); }

  std::unique_ptr<App> make(std::shared_ptr<secret::Store> store = nullptr) {
    auto a = App::New({.Dirs = dirs_,
                       .Config = cfg_,
                       .Secret = std::move(store),
                       .Log = base::log::Logger(sink_, base::log::Level::kDebug),
                       .Detect = [this] { return detected_; },
                       .MakeReports = [this](ReportsParts) -> base::Result<std::unique_ptr<Reports>> {
                         // Each App gets its own pipeline object, but all of them write to the
                         // same fake_, so a test that builds several Apps clears the record when
                         // it counts entries.
                         return std::make_unique<FakeReports>(fake_);
                       },
                       .PickFolder = pick_});
    // An ASSERT cannot be used in a function that returns a value, so a failed New is reported
    // here and gives the caller null.
    EXPECT_TRUE(a) << (a ? std::string() : a.error().message());
    return a ? std::move(*a) : nullptr;
  }

  // A game install "<rel>/<flavor>" with WTF and Logs; with `age`, a log file that old; with `product`,
  // a ".flavor.info" naming it.
  std::string install(const std::string& rel, std::optional<base::Duration> age = std::nullopt,
                      const std::string& flavor = "_lumivar_", const std::string& product = "") {
    // The result is the flavor folder itself, while folder() gives the one above it: install("a")
    // returns a path ending in "a/_lumivar_", folder("a") one ending in "a". The tests use the
    // difference to tell a path as given from the install found in it.
    const fs::path p = dir_ / rel / flavor;
    fs::create_directories(p / "WTF");
    fs::create_directories(p / "Logs");
    if (!product.empty()) (void)base::file::WriteAtomic(p / ".flavor.info", product + "\n");
    if (age) {
      const fs::path log = p / "Logs" / "WoWCombatLog.txt";
      (void)base::file::WriteAtomic(log, "x");
      // The age is cast to the file clock's own duration because the result of the subtraction has
      // to be a file_time_type.
      fs::last_write_time(log, fs::file_time_type::clock::now() - std::chrono::duration_cast<fs::file_time_type::duration>(*age));
    }
    return p.string();
  }
  std::string folder(const std::string& rel) { return (dir_ / rel).string(); }
  std::vector<std::string> installPaths(App& a) {
    std::vector<std::string> out;
    for (const wow::Install& in : a.Installs()) out.push_back(in.Path);
    return out;
  }
  size_t logged(std::string_view msg) const { return sink_->WithMessage(msg).size(); }

  fs::path dir_;
  paths::Dirs dirs_;
  config::Config cfg_;
  // The installs found automatically. The Detect callback reads this member at each call, so an
  // App already built sees a change at its next detection.
  std::vector<wow::Install> detected_;
  // While this is empty, App uses its own default dialog.
  std::function<base::Result<std::string>()> pick_;
  std::shared_ptr<FakeReports::Shared> fake_ = std::make_shared<FakeReports::Shared>();
  std::shared_ptr<base::log::MemorySink> sink_ = std::make_shared<base::log::MemorySink>();
};

// Absent and null mean the same and leave a field at its default, an unknown key is ignored, and
// one value of a wrong type fails the whole object. An empty list is not the same as none:
// "wow_paths":[] gives a list without paths, which store() takes as "remove them all", while a
// missing key means "keep them".
TEST(SettingsJSONTest, AbsentNullAndWrongTypes) {
  const character::Character ana{.Region = "eu", .Ruleset = "pvp", .Name = "Ana"};
  struct Case {
    const char* body;
    std::optional<Settings> want;  // none: fails
  } cases[] = {
      {R"({"visibility":"guild"})", Settings{.Visibility = "guild"}},
      {R"({"visibility":"private","wow_paths":null,"logging_character":null,"keep_addon_updated":null,"x":1})",
       Settings{.Visibility = "private"}},
      {R"({"wow_paths":[],"keep_addon_updated":false})",
       Settings{.WoWPaths = std::vector<std::string>{}, .KeepAddonUpdated = false}},
      {R"({"wow_paths":["/a","/b"],"logging_character":{"region":"eu","ruleset":"pvp","name":"Ana"}})",
       Settings{.WoWPaths = std::vector<std::string>{"/a", "/b"}, .LoggingCharacter = ana}},
      {"null", Settings{}},
      {R"({"visibility":1})", std::nullopt},
      {R"({"wow_paths":"/a"})", std::nullopt},
      {R"({"wow_paths":["/a",2]})", std::nullopt},
      {R"({"logging_character":"Ana"})", std::nullopt},
      {R"({"keep_addon_updated":"yes"})", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = Settings::FromJSON(nlohmann::ordered_json::parse(c.body));
    // The comparisons below read both values, so the test must stop if only one of them is there.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.body;
    if (!got) continue;
    EXPECT_EQ(got->Visibility, c.want->Visibility) << c.body;
    EXPECT_EQ(got->WoWPaths, c.want->WoWPaths) << c.body;
    EXPECT_EQ(got->LoggingCharacter, c.want->LoggingCharacter) << c.body;
    EXPECT_EQ(got->KeepAddonUpdated, c.want->KeepAddonUpdated) << c.body;
  }
}

// Fields left out of the body are not all treated alike. store() keeps the folders and the addon
// switch when they are absent, but it assigns the logging character in any case, so a body without
// one returns to the automatic choice.
TEST_F(FoldersTest, SaveSettingsAppliesEachField) {
  const character::Character ana{.Region = "eu", .Ruleset = "pvp", .Name = "Ana"};
  const std::string kept = folder("kept");
  install("kept");
  struct Case {
    const char* name;
    Settings body;
    std::vector<std::string> paths;
    std::optional<character::Character> character;
    std::optional<bool> keep;
  } cases[] = {
      {"only the visibility: automatic character, folders and switch kept",
       Settings{.Visibility = "guild"}, {kept}, std::nullopt, true},
      {"an empty folder list removes them all", Settings{.Visibility = "public", .WoWPaths = std::vector<std::string>{}},
       {}, std::nullopt, true},
      {"a character and the switch off",
       Settings{.Visibility = "private", .LoggingCharacter = ana, .KeepAddonUpdated = false}, {kept}, ana, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.WoWPaths = {kept};
    // Set so that the clearing shows: the first two cases send no character and must end with
    // none.
    cfg_.LoggingCharacter = character::Character{.Region = "us", .Ruleset = "normal", .Name = "Old"};
    cfg_.KeepAddonUpdated = true;
    // The body has no field for this label; it has to survive because store() starts from a copy
    // of the current settings.
    cfg_.AccountLabel = "Ana's account";
    saveFile("");
    *fake_ = {};
    auto a = make();
    ASSERT_TRUE(a->SaveSettings(c.body));
    // Starts from the full settings and changes only what the body names, so the comparison also
    // notices a change to a field the body does not carry.
    config::Config want = cfg_;
    want.ReportVisibility = c.body.Visibility;
    want.WoWPaths = c.paths;
    want.LoggingCharacter = c.character;
    want.KeepAddonUpdated = c.keep;
    EXPECT_EQ(file(), want);
    ASSERT_EQ(fake_->configs.size(), 1u);
    EXPECT_EQ(fake_->configs[0], want) << "the pipeline gets the same settings";
    // The settings keep the folder as it was given, while detection lists the flavor folder inside
    // it.
    EXPECT_EQ(installPaths(*a), c.paths.empty() ? std::vector<std::string>{} : std::vector<std::string>{kept + "/_lumivar_"});
  }
}

// store() checks the visibility, then the character, then the folders, and each case breaks one of
// these. The visibility has no "keep the old one" form: a body without it arrives as an empty text
// and is refused.
TEST_F(FoldersTest, RefusedSettingsChangeNothing) {
  const std::string good = folder("good");
  install("good");
  install("retail", std::nullopt, "_retail_");
  struct Case {
    const char* name;
    Settings body;
    std::string code;
    std::string err;  // the whole text of the failure, when it matters
  } cases[] = {
      {"a visibility outside the four", Settings{.Visibility = "friends"}, "bad_request",
       R"(bad_request: report visibility "friends" is not one of [public unlisted private guild])"},
      {"no visibility", Settings{}, "bad_request",
       R"(bad_request: report visibility "" is not one of [public unlisted private guild])"},
      {"a blank character name",
       Settings{.Visibility = "public", .LoggingCharacter = character::Character{.Region = "eu", .Ruleset = "pvp", .Name = "  "}},
       "bad_character", "bad_character: the logging character needs a region, a ruleset and a name"},
      {"a folder without an install", Settings{.Visibility = "public", .WoWPaths = std::vector<std::string>{good, folder("none")}},
       "not_wow_folder", ""},
      {"a folder of another flavour", Settings{.Visibility = "public", .WoWPaths = std::vector<std::string>{folder("retail")}},
       "not_wow_folder", ""},
  };
  cfg_.WoWPaths = {good};
  // With a token in the file, a write that lost it would show in the bytes even if the other
  // settings came out equal.
  saveFile("lwd_tok");
  const std::string before = fileBytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = make();
    const std::vector<std::string> installs = installPaths(*a);
    const base::Status s = a->SaveSettings(c.body);
    EXPECT_EQ(codeOfStatus(s), c.code);
    // The folder cases leave err empty, since their text comes from wow::Pick and is not fixed
    // here.
    if (!s && !c.err.empty()) {
      EXPECT_EQ(s.error().message(), c.err);
    }
    EXPECT_EQ(fileBytes(), before);
    // The record is not cleared between cases, because no case may hand anything to the pipeline.
    EXPECT_TRUE(fake_->configs.empty());
    EXPECT_EQ(installPaths(*a), installs);
  }
  // The refusal of another flavour stays reachable for the window's sentence.
  auto a = make();
  const base::Status s = a->SaveSettings(Settings{.Visibility = "public", .WoWPaths = std::vector<std::string>{folder("retail")}});
  ASSERT_FALSE(s);
  // fault() joins its cause into the error, so the refusal is found beneath the "not_wow_folder"
  // Fault.
  EXPECT_NE(s.error().As<wow::Refusal>(), nullptr);
}

TEST_F(FoldersTest, SettingsFileFailures) {
  // An address the file cannot hold fails validation before anything is written.
  cfg_.SiteBaseURL = "ftp://example.invalid";
  // Building the App with this address works; persist() is what refuses it, as Validate() runs
  // before the file is loaded or saved.
  auto a = make();
  const base::Status bad = a->SaveSettings(Settings{.Visibility = "guild"});
  EXPECT_EQ(codeOfStatus(bad), "settings");
  // No file existed before, so its absence shows that nothing was written.
  EXPECT_FALSE(fs::exists(dirs_.ConfigFile()));

  // A settings file that cannot be read: nothing is written over it and nothing changes in memory.
  cfg_ = config::Default();
  cfg_.APIBaseURL = "http://127.0.0.1:9";
  a = make();
  // Spoiled only after make(), so the App holds good settings and meets the bad file when
  // persist() loads it to carry the device token over.
  ASSERT_TRUE(base::file::WriteAtomic(dirs_.ConfigFile(), "{not json"));
  EXPECT_EQ(codeOfStatus(a->SaveSettings(Settings{.Visibility = "guild"})), "settings");
  EXPECT_EQ(fileBytes(), "{not json");
  EXPECT_TRUE(fake_->configs.empty());
  // Once the file is sound again the in-memory settings were still the old ones: the unchanged
  // folders and character go out with the new visibility.
  fs::remove(dirs_.ConfigFile());
  // Succeeds without a file: persist() gets through its load, so a missing file does not count as
  // a failure.
  ASSERT_TRUE(a->SaveSettings(Settings{.Visibility = "guild"}));
  EXPECT_EQ(file().ReportVisibility, "guild");
}

// SaveSettings, AddFolder and RemoveFolder all write through persist(), which takes the token from
// the file just before saving. The test runs the three in a row and checks the file after each.
TEST_F(FoldersTest, TheDeviceTokenSurvivesEveryWrite) {
  install("a");
  install("b");
  cfg_.WoWPaths = {folder("b")};
  struct Case {
    const char* name;
    bool keychain;
    std::string fileToken;  // what the file holds and must keep
  } cases[] = {
      {"the settings file keeps the token", false, "lwd_file"},
      {"the keychain keeps the token", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    saveFile(c.fileToken);
    auto kc = std::make_shared<secret::fake::Keychain>();
    // The keychain holds a token in both cases, but only the second case gives App a store that
    // reads it.
    kc->Put("lwd_key");
    auto a = make(c.keychain ? std::shared_ptr<secret::Store>(std::make_shared<secret::Keyring>(kc)) : nullptr);
    ASSERT_TRUE(a->SaveSettings(Settings{.Visibility = "unlisted"}));
    EXPECT_EQ(file().DeviceToken, c.fileToken);
    ASSERT_TRUE(a->AddFolder(folder("a")));
    EXPECT_EQ(file().DeviceToken, c.fileToken);
    ASSERT_TRUE(a->RemoveFolder(folder("b")));
    EXPECT_EQ(file().DeviceToken, c.fileToken);
    EXPECT_EQ(file().ReportVisibility, "unlisted");
    // AddFolder stores the path of the install it found, not the path it was given, so folder("a")
    // went in with "/_lumivar_" at its end. The entry for "b" came from cfg_ as the plain folder
    // and was removed by that same text.
    EXPECT_EQ(file().WoWPaths, std::vector<std::string>{folder("a") + "/_lumivar_"});
    // persist() clears the token after the write and before the settings reach memory and the
    // pipeline.
    for (const config::Config& handed : fake_->configs) EXPECT_EQ(handed.DeviceToken, "");
    // A token kept in the keychain must not find its way into the file.
    EXPECT_EQ(fileBytes().find("lwd_key"), std::string::npos);
    fake_->configs.clear();
  }
}

// store() runs wow::Pick on every folder of the new settings, also when the body leaves the list
// alone, so one lost folder refuses even a change of visibility. RemoveFolder goes to persist()
// without that check and is the way out.
TEST_F(FoldersTest, AMissingConfiguredFolderBlocksSavesUntilRemoved) {
  const std::string gone = folder("gone");
  install("gone");
  cfg_.WoWPaths = {gone};
  saveFile("");
  auto a = make();
  // Deleted after make(), as when a game folder disappears while the application runs.
  fs::remove_all(gone);
  EXPECT_EQ(codeOfStatus(a->SaveSettings(Settings{.Visibility = "guild"})), "not_wow_folder");
  // Asked twice to show that the first refusal left nothing behind that would let the second one
  // through.
  EXPECT_EQ(codeOfStatus(a->SaveSettings(Settings{.Visibility = "guild"})), "not_wow_folder");
  ASSERT_TRUE(a->RemoveFolder(gone));
  EXPECT_EQ(logged("a game folder was removed"), 1u);
  EXPECT_TRUE(a->SaveSettings(Settings{.Visibility = "guild"}));
  EXPECT_EQ(file().WoWPaths, std::vector<std::string>{});
}

TEST_F(FoldersTest, AddFolder) {
  const std::string autoFound = install("auto");
  // Found by detection and never added by hand, which makes it known to AddFolder but absent from
  // the stored list.
  detected_ = {wow::installAt(autoFound)};
  install("two", std::nullopt, "x", "wowl");
  install("two", std::nullopt, "y", "wowl");
  install("retail", std::nullopt, "_retail_");
  fs::create_directories(dir_ / "empty");
  saveFile("");
  auto a = make();

  // Both installs of a folder are appended, in order, and detected at once.
  ASSERT_TRUE(a->AddFolder(folder("two")));
  const std::vector<std::string> two = {folder("two/x"), folder("two/y")};
  EXPECT_EQ(file().WoWPaths, two);
  // Folders added by hand come ahead of the ones found automatically.
  EXPECT_EQ(installPaths(*a), (std::vector<std::string>{two[0], two[1], autoFound}));
  ASSERT_EQ(logged("a game folder was added"), 1u);
  // The logged number counts the installs appended, not the folders chosen: one call, two
  // installs.
  EXPECT_NE(sink_->WithMessage("a game folder was added")[0].find(R"("installs":2)"), std::string::npos);
  ASSERT_EQ(fake_->configs.size(), 1u);
  EXPECT_EQ(fake_->configs[0].WoWPaths, two);

  // Only the new one of a folder that holds a known install.
  install("two", std::nullopt, "z", "wowl");
  // The folder now holds x, y and z. The first two are already among the installs, so only z is
  // appended, at the end.
  ASSERT_TRUE(a->AddFolder(folder("two")));
  EXPECT_EQ(file().WoWPaths, (std::vector<std::string>{two[0], two[1], folder("two/z")}));

  const std::string before = fileBytes();
  // A folder whose installs are all known is "known_folder"; one where wow::Pick finds nothing
  // usable is "not_wow_folder", decided before the known installs are looked at.
  struct Refused {
    std::string path;
    std::string code;
  } refused[] = {
      {folder("two"), "known_folder"},
      {folder("auto"), "known_folder"},  // found automatically
      {folder("empty"), "not_wow_folder"},
      {folder("nowhere"), "not_wow_folder"},
      {folder("retail"), "not_wow_folder"},
  };
  for (const Refused& r : refused) {
    EXPECT_EQ(codeOfStatus(a->AddFolder(r.path)), r.code) << r.path;
  }
  EXPECT_EQ(fileBytes(), before);
  // Still the two entries from the successful additions above.
  EXPECT_EQ(fake_->configs.size(), 2u);
  const base::Status other = a->AddFolder(folder("retail"));
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().As<wow::Refusal>(), nullptr);
  EXPECT_EQ(codeOf(a->AddFolder(folder("two")).error(), "none"), "known_folder");
  // This failure has no underlying error, so its text is the bare code.
  EXPECT_EQ(a->AddFolder(folder("two")).error().message(), "known_folder");
}

TEST_F(FoldersTest, RemoveFolder) {
  const std::string autoFound = install("auto");
  detected_ = {wow::installAt(autoFound)};
  const std::string a1 = install("a");
  const std::string b1 = install("b");
  const std::string c1 = install("c");
  cfg_.WoWPaths = {a1, b1, c1};
  saveFile("");
  auto a = make();
  // Takes out the middle entry, so the check below also shows that the others keep their order.
  ASSERT_TRUE(a->RemoveFolder(b1));
  EXPECT_EQ(file().WoWPaths, (std::vector<std::string>{a1, c1}));
  EXPECT_EQ(installPaths(*a), (std::vector<std::string>{a1, c1, autoFound}));
  ASSERT_EQ(fake_->configs.size(), 1u);

  const std::string before = fileBytes();
  // The path must equal a stored entry letter for letter. An install found automatically, an entry
  // already removed, the folder above an install and a stored path with a slash added all miss.
  for (const std::string& p : {autoFound, b1, folder("a"), a1 + "/"}) {
    EXPECT_EQ(codeOfStatus(a->RemoveFolder(p)), "not_added") << p;
  }
  EXPECT_EQ(fileBytes(), before);
  EXPECT_EQ(fake_->configs.size(), 1u);
}

// PickFolder tells the dialog's failures apart by their text alone. The text for a cancelled
// choice counts as success, the one for a missing dialog is refused without a warning, and other
// texts are refused with one, so the literals in the cases have to equal App's constants.
TEST_F(FoldersTest, PickFolder) {
  install("picked");
  struct Case {
    const char* name;
    std::function<base::Result<std::string>()> dialog;  // empty: the object's default
    std::string code;
    size_t warned;
    bool added;
  } cases[] = {
      {"cancelled", [] { return base::Result<std::string>(base::Fail(base::Error("no folder was chosen"))); }, "", 0, false},
      {"no dialog", [] { return base::Result<std::string>(base::Fail(base::Error("there is no folder dialog on this machine"))); },
       "no_picker", 0, false},
      {"the default on this machine", nullptr, "no_picker", 0, false},
      {"the dialog failed", [] { return base::Result<std::string>(base::Fail(base::Error("window server gone"))); }, "no_picker",
       1, false},
      {"chosen", [this]() -> base::Result<std::string> { return folder("picked"); }, "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a settings file, so its existence afterwards tells whether a folder
    // was stored.
    fs::remove(dirs_.ConfigFile());
    sink_->Clear();
    *fake_ = {};
    // Has to come before make(), which passes the dialog on to the App.
    pick_ = c.dialog;
    auto a = make();
    const base::Status s = a->PickFolder();
    EXPECT_EQ(codeOfStatus(s), c.code);
    if (!s) {
      EXPECT_NE(s.error().message().find("no_picker: "), std::string::npos) << "the dialog's error is carried";
    }
    EXPECT_EQ(logged("the folder dialog failed"), c.warned);
    EXPECT_EQ(fs::exists(dirs_.ConfigFile()), c.added);
    EXPECT_EQ(fake_->configs.size(), c.added ? 1u : 0u);
    // detected_ is empty in this test, so an install can come only from the chosen folder.
    EXPECT_EQ(installPaths(*a).size(), c.added ? 1u : 0u);
  }
}

TEST_F(FoldersTest, AFolderChangeWaitsForTheOpenReport) {
  const std::string old = install("old", 1h);
  // Detection knows only the old install; the fresh one comes into play when the settings name its
  // folder.
  detected_ = {wow::installAt(old)};
  const std::string fresh = install("fresh", 1min);
  saveFile("");
  auto a = make();
  EXPECT_EQ(a->Watching(), old + "/Logs");

  // A report is open: the settings are saved but the watcher is refused.
  fake_->open = true;
  // SaveSettings calls retarget() after the settings are stored and returns success whatever
  // becomes of the watcher, so a refused move does not fail the save.
  ASSERT_TRUE(a->SaveSettings(Settings{.Visibility = "public", .WoWPaths = std::vector<std::string>{folder("fresh")}}));
  EXPECT_EQ(file().WoWPaths, std::vector<std::string>{folder("fresh")});
  EXPECT_EQ(a->Watching(), old + "/Logs");
  EXPECT_TRUE(fake_->watched.empty());
  // A tick during the open report must leave the tail in place as well.
  a->Step(base::Context(), base::Now());
  EXPECT_EQ(a->Watching(), old + "/Logs");

  // The first tick after the report ends moves the tail.
  fake_->open = false;
  a->Step(base::Context(), base::Now());
  EXPECT_EQ(a->Watching(), fresh + "/Logs");
  // A single entry: the refused attempts left no trace and the move happened once.
  EXPECT_EQ(fake_->watched, std::vector<std::string>{fresh + "/Logs"});
  EXPECT_EQ(logged("the tail moved to a new game folder"), 1u);

  // With no report open a save moves it at once.
  ASSERT_TRUE(a->SaveSettings(Settings{.Visibility = "public", .WoWPaths = std::vector<std::string>{}}));
  // With the list emptied, the detected install is the only one left, so the tail returns to it
  // without waiting for a Step.
  EXPECT_EQ(a->Watching(), old + "/Logs");
  EXPECT_EQ(fake_->watched.back(), old + "/Logs");
}

}  // namespace
}  // namespace app
