/*
 * Builds small folder trees on the real file system and checks what the install functions answer
 * for them, from reading one folder up to picking and detecting across several. The fixture gives
 * each of its tests a temporary root, and its helpers take names relative to that root, so trees
 * in different tests never meet. A test lays out folders, files and links, calls the function on
 * the absolute name from P, then compares plain fields and messages. Tables carry the parsing
 * rules. Steps within a test are ordered, because later ones add to or overwrite what earlier ones
 * left on disk.
 */
#include "companion/internal/wow/wow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/file.h"

namespace wow {
namespace {

namespace fs = std::filesystem;

// A temporary folder tree, removed afterwards.
class WowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "wow-XXXXXX").string();
    // mkdtemp replaces the six X in place, so it needs the string's own writable buffer. On
    // failure the assertion leaves SetUp before root_ is set; gtest then skips the test body but
    // still runs TearDown, which finds an empty path and removes nothing.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed clean-up from throwing. remove_all deletes a symbolic
    // link itself and never goes through it.
    fs::remove_all(root_, ec);
  }

  // A trailing slash in rel survives the join, which the Pick cases rely on. rel must be relative:
  // joining an absolute path would replace root_.
  std::string P(const std::string& rel) const { return (root_ / rel).string(); }
  // An existing folder is no error, so Dir and Game may be called again on the same name.
  void Dir(const std::string& rel) const { fs::create_directories(root_ / rel); }
  void File(const std::string& rel, const std::string& contents) const {
    // ofstream creates no folders, hence the parents first. Binary mode keeps "\r\n" as written,
    // and opening truncates, so a second call replaces the contents. The temporary stream closes
    // at the end of the statement, so the bytes are on disk before the code under test reads them.
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << contents;
  }
  // An install folder: WTF inside, and ".flavor.info" when `flavor_info` is given.
  void Game(const std::string& rel, const char* flavor_info = nullptr) const {
    // WTF alone is enough for these trees to be found as installs; Logs is never needed for that.
    // An empty flavor_info still creates the file, unlike null.
    Dir(rel + "/WTF");
    if (flavor_info != nullptr) File(rel + "/.flavor.info", flavor_info);
  }
  // The target is joined with root_, so the link resolves wherever it lies in the tree. The folder
  // that will hold the link must exist already, or create_symlink throws.
  void Link(const std::string& target, const std::string& rel) const { fs::create_symlink(root_ / target, root_ / rel); }
  void SetTime(const std::string& rel, int64_t seconds, long nanos = 0) const {
    const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    // With AT_SYMLINK_NOFOLLOW a link gets the time itself and its target keeps its own. Call this
    // after the last write, since writing a file or adding to a folder stamps it anew.
    ASSERT_EQ(::utimensat(AT_FDCWD, P(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  fs::path root_;
};

// The product comes from the first line that is neither blank nor starts with "!", trimmed,
// lower-cased and cut at a later "!". For "!first\n  \t\nwowl!beta\nwowl" two lines are passed and
// the third gives "wowl", so folder "d" gets the flavour "_lumivar_". A known product overrides
// the folder name. An unknown one leaves the name as the flavour but still makes Lumivar() false.
// Each invalid byte becomes U+FFFD, and such junk counts as an unknown product.
TEST_F(WowTest, FlavorAndProductFromFlavorInfo) {
  struct Case {
    const char* folder;
    const char* flavor_info;  // null: no file
    const char* flavor;
    const char* product;
    bool lumivar;
  };
  const Case cases[] = {
      {"_lumivar_", nullptr, "_lumivar_", "", true},
      {"_LUMIVAR_", nullptr, "_LUMIVAR_", "", true},
      {"_retail_", nullptr, "_retail_", "", false},
      {"Lumivar", nullptr, "Lumivar", "", false},
      {"_lumivar_", "wowl\n", "_lumivar_", "wowl", true},
      {"Game", "  WOWL  \n", "_lumivar_", "wowl", true},
      {"_lumivar_", "wow", "_retail_", "wow", false},
      {"a", "wow_anniversary", "_anniversary_", "wow_anniversary", false},
      {"b", "wow_classic_era\r\n", "_classic_era_", "wow_classic_era", false},
      {"c", "wow_classic_beta\n", "_classic_beta_", "wow_classic_beta", false},
      {"_lumivar_", "wow_something_new\n", "_lumivar_", "wow_something_new", false},
      {"_retail_", "\n!region=eu\n   \n  Wow  \nwowl\n", "_retail_", "wow", false},
      {"d", "!first\n  \t\nwowl!beta\nwowl", "_lumivar_", "wowl", true},
      {"_lumivar_", "", "_lumivar_", "", true},
      {"_lumivar_", "!only bangs\n \n\n", "_lumivar_", "", true},
      {"_lumivar_", "\xff\xfe junk \x01", "_lumivar_", "\xef\xbf\xbd\xef\xbf\xbd junk \x01", false},
  };
  int i = 0;
  for (const Case& c : cases) {
    // Each row has its own parent folder, so names that repeat or differ only in letter case do
    // not share a ".flavor.info".
    const std::string rel = "t" + std::to_string(i++) + "/" + c.folder;
    Game(rel, c.flavor_info);
    const Install in = installAt(P(rel));
    SCOPED_TRACE(rel);
    EXPECT_EQ(in.Path, P(rel));
    EXPECT_EQ(in.Flavor, c.flavor);
    EXPECT_EQ(in.Product, c.product);
    EXPECT_EQ(in.Logs, P(rel) + "/Logs");
    EXPECT_EQ(in.WTF, P(rel) + "/WTF");
    EXPECT_EQ(in.Lumivar(), c.lumivar);
  }

  // A ".flavor.info" that cannot be read as a file gives no product.
  Game("dir/_lumivar_");
  Dir("dir/_lumivar_/.flavor.info");
  EXPECT_EQ(installAt(P("dir/_lumivar_")).Product, "");
  EXPECT_TRUE(installAt(P("dir/_lumivar_")).Lumivar());

  // Path stays as given; the joined paths are clean.
  const Install trailing = installAt(P("dir/_lumivar_") + "/");
  EXPECT_EQ(trailing.Path, P("dir/_lumivar_") + "/");
  EXPECT_EQ(trailing.Flavor, "_lumivar_");
  EXPECT_EQ(trailing.Logs, P("dir/_lumivar_/Logs"));
}

// The two lookups differ on letter case: FlavorName matches exactly, so "_Retail_" comes back
// unchanged, while IsLumivar ignores case. Neither the underscores nor a trailing blank are
// forgiven by IsLumivar.
TEST(Names, FlavorNameAndIsLumivar) {
  const std::pair<const char*, const char*> names[] = {
      {"_retail_", "Retail"},
      {"_lumivar_", "WoW Lumivar"},
      {"_anniversary_", "Classic Anniversary"},
      {"_classic_era_", "Classic Era"},
      {"_classic_beta_", "Classic beta"},
      {"_Retail_", "_Retail_"},
      {"_ptr_", "_ptr_"},
      {"", ""},
  };
  for (const auto& [folder, name] : names) EXPECT_EQ(FlavorName(folder), name) << folder;
  EXPECT_TRUE(IsLumivar("_lumivar_"));
  EXPECT_TRUE(IsLumivar("_LuMiVaR_"));
  EXPECT_FALSE(IsLumivar("lumivar"));
  EXPECT_FALSE(IsLumivar("_lumivar_ "));
}

// A line counts when blanks and tabs split it into exactly three fields and the first two match in
// exact case. The first counting line decides, and it means on only if its value, with quotes
// stripped from both ends, is 1. So ""1"" gives 1 and is on, while "1"x" leaves 1"x and is off.
TEST_F(WowTest, AdvancedLogging) {
  struct Case {
    const char* name;
    std::string config;
    bool on;
  };
  const std::string line = "SET advancedCombatLogging ";
  // The longest line that fits is 65535 x plus its newline, exactly 65536 bytes. The 200000-byte
  // line does no harm because reading stops at the deciding line before it.
  const Case cases[] = {
      {"bare one", line + "1\n", true},
      {"quoted one", line + "\"1\"\n", true},
      {"quotes stripped from both ends", line + "\"\"1\"\"", true},
      {"a quote at one end", line + "\"1", true},
      {"zero", line + "\"0\"\n", false},
      {"other value", line + "\"11\"\n", false},
      {"quote inside", line + "\"1\"x\"\n", false},
      {"tabs, blanks and CRLF", "  SET\tadvancedCombatLogging   \"1\"  \r\n", true},
      {"two fields", "SET advancedCombatLogging\n", false},
      {"four fields", line + "1 1\n", false},
      {"first field in other case", "set advancedCombatLogging 1\n", false},
      {"second field in other case", "SET advancedcombatlogging 1\n", false},
      {"no such line", "SET gxWindow \"1\"\nSET combatLogging \"1\"\n", false},
      {"empty file", "", false},
      {"first counting line wins (off)", line + "\"0\"\n" + line + "\"1\"\n", false},
      {"first counting line wins (on)", line + "\"1\"\n" + line + "\"0\"\n", true},
      {"lines that do not count are passed", line + "1 x\n" + "SET advancedCombatLogging\n" + line + "1\n", true},
      {"longest line that fits", std::string(kMaxConfigLine - 1, 'x') + "\n" + line + "1\n", true},
      {"decided before a long line", line + "1\n" + std::string(200000, 'x'), true},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string rel = "c" + std::to_string(i++);
    Game(rel);
    File(rel + "/WTF/Config.wtf", c.config);
    const auto got = installAt(P(rel)).AdvancedLogging();
    // gtest builds the message only when the assertion fails, so error() is not called on a good
    // result.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.on) << c.name;
  }

  // A line over the limit before the deciding line: off, with the reader's error.
  for (const size_t length : {kMaxConfigLine, kMaxConfigLine + 1, size_t{5} << 20}) {
    Game("long");
    // The shortest of these lines is 65536 x plus a newline, one byte over the limit. The switch
    // that follows would turn logging on, so an answer of true would mean the long line had been
    // skipped rather than reported.
    File("long/WTF/Config.wtf", std::string(length, 'x') + "\n" + line + "1\n");
    const auto got = installAt(P("long")).AdvancedLogging();
    ASSERT_FALSE(got.has_value()) << length;
    EXPECT_TRUE(got.error().Is(kErrLineTooLong)) << got.error().message();
  }
  // ... also when the long line is the last one, without a newline.
  File("long/WTF/Config.wtf", "SET x 1\n" + std::string(kMaxConfigLine, 'y'));
  // Here 65536 bytes of text fail even without a newline, the same bound on the text as for a line
  // that has one.
  EXPECT_FALSE(installAt(P("long")).AdvancedLogging().has_value());

  Game("missing");
  const Install missing = installAt(P("missing"));
  EXPECT_EQ(missing.AdvancedLoggingPath(), P("missing/WTF/Config.wtf"));
  const auto none = missing.AdvancedLogging();
  ASSERT_FALSE(none.has_value());
  // Is finds the cause behind the "read <path>: " prefix, so callers can tell a missing file from
  // other failures.
  EXPECT_TRUE(none.error().Is(base::file::kNotExist));
  EXPECT_TRUE(none.error().message().starts_with("read " + P("missing/WTF/Config.wtf") + ": ")) << none.error().message();

  // An Install holds only paths and each call looks at the disk again, so the same object now
  // meets a folder in place of the file. That is a failure too, but not the line-length one.
  Dir("missing/WTF/Config.wtf");
  const auto folder = missing.AdvancedLogging();
  ASSERT_FALSE(folder.has_value());
  EXPECT_FALSE(folder.error().Is(kErrLineTooLong));
}

TEST_F(WowTest, AccountsAndSavedVariables) {
  Game("g/_lumivar_");
  const Install in = installAt(P("g/_lumivar_"));

  const auto missing = in.Accounts();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("read " + P("g/_lumivar_/WTF/Account") + ": "));
  EXPECT_TRUE(missing.error().Is(base::file::kNotExist));
  // SavedVariables passes on the failure of Accounts with its message unchanged.
  const auto missing_sv = in.SavedVariables("LumivarWexal");
  ASSERT_FALSE(missing_sv.has_value());
  EXPECT_EQ(missing_sv.error().message(), missing.error().message());

  Dir("g/_lumivar_/WTF/Account");
  ASSERT_TRUE(in.Accounts().has_value());
  // An existing Account folder without accounts is a success with an empty list, unlike a missing
  // one.
  EXPECT_TRUE(in.Accounts()->empty());

  const std::string account = "g/_lumivar_/WTF/Account/";
  // Only the exact spelling "SavedVariables" is left out; "savedvariables" counts as an account.
  // The plain file and the linked folder added below are left out as well. Sorting is by bytes:
  // digits, then upper case, then lower case.
  for (const char* name : {"ZED", "ALPHA", "SavedVariables", "savedvariables", "123"}) Dir(account + name);
  File(account + "config-cache.wtf", "x");
  Dir("elsewhere");
  Link("elsewhere", account + "LINKED");

  const std::vector<std::string> want = {P(account + "123"), P(account + "ALPHA"), P(account + "ZED"),
                                         P(account + "savedvariables")};
  EXPECT_EQ(*in.Accounts(), want);
  const std::vector<std::string> want_sv = {
      P(account + "123/SavedVariables/LumivarWexal.lua"), P(account + "ALPHA/SavedVariables/LumivarWexal.lua"),
      P(account + "ZED/SavedVariables/LumivarWexal.lua"), P(account + "savedvariables/SavedVariables/LumivarWexal.lua")};
  EXPECT_EQ(*in.SavedVariables("LumivarWexal"), want_sv);
}

TEST_F(WowTest, LastActivity) {
  Game("g/_lumivar_");
  const Install in = installAt(P("g/_lumivar_"));
  EXPECT_FALSE(LastActivity(in).has_value());  // no Logs folder

  Dir("g/_lumivar_/Logs");
  EXPECT_FALSE(LastActivity(in).has_value());  // empty

  // Folders and links do not count, however new.
  Dir("g/_lumivar_/Logs/sub");
  File("outside.txt", "x");
  Link("outside.txt", "g/_lumivar_/Logs/link.txt");
  // These times are later than those given to the log files below, and the entries stay in place,
  // so counting any of them would also spoil the later checks.
  SetTime("g/_lumivar_/Logs/sub", 2'000'000'000);
  SetTime("outside.txt", 2'000'000'000);
  SetTime("g/_lumivar_/Logs/link.txt", 2'000'000'000);
  EXPECT_FALSE(LastActivity(in).has_value());

  // Every regular file counts; the newest wins, with nanoseconds; equal times keep that time.
  File("g/_lumivar_/Logs/WoWCombatLog-1.txt", "a");
  File("g/_lumivar_/Logs/b.txt", "b");
  File("g/_lumivar_/Logs/c.txt", "c");
  SetTime("g/_lumivar_/Logs/WoWCombatLog-1.txt", 1'700'000'000);
  // b.txt is one nanosecond newer than c.txt, so comparing whole seconds could not tell them
  // apart. The expected value is 1'700'000'100 seconds times 10^9, plus 500.
  SetTime("g/_lumivar_/Logs/b.txt", 1'700'000'100, 500);
  SetTime("g/_lumivar_/Logs/c.txt", 1'700'000'100, 499);
  auto got = LastActivity(in);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->UnixNanos(), 1'700'000'100'000'000'500);

  SetTime("g/_lumivar_/Logs/c.txt", 1'700'000'100, 500);
  got = LastActivity(in);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->UnixNanos(), 1'700'000'100'000'000'500);
}

// Scan returns accepted installs only, so "_retail_" is dropped, and "deeper" has no WTF of its
// own. "_LUMIVAR_" comes first because "L" is a smaller byte than "l".
TEST_F(WowTest, ScanLooksOneLevelDownAndFollowsNoLinks) {
  Game("wow/_lumivar_");
  Game("wow/_LUMIVAR_");
  Game("wow/_retail_");
  Game("wow/deeper/_lumivar_");  // two levels down
  File("wow/_notafolder_", "x");
  Game("elsewhere/_lumivar_");
  Link("elsewhere/_lumivar_", "wow/linked");

  const auto found = Scan(P("wow"));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].Path, P("wow/_LUMIVAR_"));  // byte order
  EXPECT_EQ(found[0].Flavor, "_LUMIVAR_");
  EXPECT_EQ(found[1].Path, P("wow/_lumivar_"));

  // The folder itself and its subfolders.
  Game("self");
  // The name "self" is not an accepted one; the product code alone makes this folder an accepted
  // install. Its path is a prefix of its subfolder's, so it sorts first.
  File("self/.flavor.info", "wowl\n");
  Game("self/_lumivar_");
  const auto self = Scan(P("self"));
  ASSERT_EQ(self.size(), 2u);
  EXPECT_EQ(self[0].Path, P("self"));
  EXPECT_EQ(self[0].Flavor, "_lumivar_");
  EXPECT_EQ(self[1].Path, P("self/_lumivar_"));

  // A missing folder and a plain file both give an empty list, as Scan has no way to report a
  // failure. Pick is the one that tells them apart.
  EXPECT_TRUE(Scan(P("nothing-here")).empty());
  EXPECT_TRUE(Scan(P("wow/_notafolder_")).empty());

  // A linked subfolder is not followed; the link itself names a folder that is an install.
  Dir("links");
  Link("elsewhere/_lumivar_", "links/_lumivar_");
  EXPECT_TRUE(Scan(P("links")).empty());
  ASSERT_EQ(Scan(P("links/_lumivar_")).size(), 1u);
  // Path names the link, not the folder it leads to.
  EXPECT_EQ(Scan(P("links/_lumivar_"))[0].Path, P("links/_lumivar_"));
}

// Accepted installs win over others beside them, so "both" succeeds despite its "_retail_". With
// none accepted, an install of another flavour gives a Refusal, and no install at all gives
// kErrNotInstall.
TEST_F(WowTest, Pick) {
  Game("both/_retail_");
  Game("both/_lumivar_");
  Game("two-others/_retail_");
  Game("two-others/_classic_era_");
  Game("era/_classic_era_");
  Game("ptr/_ptr_");
  Game("retail-inside/_lumivar_", "wow\n");
  Game("unknown-product/_lumivar_", "wow_future\n");
  Game("anniversary/Game", "wow_anniversary\n");
  Dir("empty");
  Game("deep/a/_lumivar_");
  File("file.txt", "x");
  Game("elsewhere/_lumivar_");
  Dir("links");
  Link("elsewhere/_lumivar_", "links/_lumivar_");

  const std::string pick = "Lumivar Wexal runs on WoW Lumivar; pick its _lumivar_ folder.";
  struct Refused {
    const char* folder;
    const char* path;
    bool known;
    std::string words;
  };
  // Known holds only when a single install was found and its flavour is one of the other products.
  // "two-others" reports "_classic_era_", first by path, but does not name it in the sentence.
  // "unknown-product" keeps the flavour "_lumivar_", so naming it would call the refused folder
  // WoW Lumivar.
  const std::map<std::string, Refused> refused = {
      {"two-others", {"_classic_era_", "two-others/_classic_era_", false, pick}},
      {"era", {"_classic_era_", "era/_classic_era_", true, "That is Classic Era. " + pick}},
      {"era/_classic_era_", {"_classic_era_", "era/_classic_era_", true, "That is Classic Era. " + pick}},
      {"ptr", {"_ptr_", "ptr/_ptr_", false, pick}},
      {"retail-inside", {"_retail_", "retail-inside/_lumivar_", true, "That is Retail. " + pick}},
      {"unknown-product", {"_lumivar_", "unknown-product/_lumivar_", false, pick}},
      {"anniversary", {"_anniversary_", "anniversary/Game", true, "That is Classic Anniversary. " + pick}},
  };
  for (const auto& [rel, want] : refused) {
    SCOPED_TRACE(rel);
    const auto got = Pick(P(rel));
    ASSERT_FALSE(got.has_value());
    // Found by its type, also when wrapped.
    const Refusal* r = base::Wrap(got.error(), "settings").As<Refusal>();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Folder, want.folder);
    EXPECT_EQ(r->Path, P(want.path));
    EXPECT_EQ(r->Known, want.known);
    EXPECT_EQ(r->Words(), want.words);
    EXPECT_EQ(got.error().message(), "not a Lumivar variant: " + P(want.path));
  }

  // Accepted installs: the install itself (Path as given), its parent, a link to it.
  const std::pair<std::string, std::vector<std::string>> accepted[] = {
      {P("both"), {P("both/_lumivar_")}},
      {P("both/_lumivar_"), {P("both/_lumivar_")}},
      {P("both/_lumivar_/"), {P("both/_lumivar_/")}},
      {P("links/_lumivar_"), {P("links/_lumivar_")}},
  };
  for (const auto& [folder, paths] : accepted) {
    const auto got = Pick(folder);
    ASSERT_TRUE(got.has_value()) << folder << ": " << got.error().message();
    std::vector<std::string> got_paths;
    for (const Install& in : *got) got_paths.push_back(in.Path);
    EXPECT_EQ(got_paths, paths) << folder;
  }

  // No install at all: the one fixed error.
  for (const char* rel : {"empty", "deep", "file.txt", "links", "both/_lumivar_/WTF"}) {
    // "deep" has its install two levels down, "links" reaches one only through a link, and WTF
    // lies inside an install, which Pick does not search upwards for. "file.txt" exists, so it
    // gets this error and not the "open" failure of a missing path.
    const auto got = Pick(P(rel));
    ASSERT_FALSE(got.has_value()) << rel;
    EXPECT_EQ(got.error(), kErrNotInstall) << rel;
    EXPECT_EQ(got.error().message(),
              "that folder is not a World of Warcraft install: pick the folder that contains WTF and Logs, such as "
              "_lumivar_");
  }

  const auto gone = Pick(P("gone"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(base::file::kNotExist));
  EXPECT_TRUE(gone.error().message().starts_with("open " + P("gone") + ": ")) << gone.error().message();
  EXPECT_EQ(gone.error().As<Refusal>(), nullptr);
}

// Traced: "a" gives a/_lumivar_, "missing" gives nothing, the third candidate is that same install
// and is dropped, "b" adds b/_lumivar_, and the second "a" adds nothing. The order is that of
// first finding, not a sort.
TEST_F(WowTest, DetectInKeepsEachPathOnce) {
  Game("a/_lumivar_");
  Game("a/_retail_");
  Game("b/_lumivar_");
  const std::vector<std::string> candidates = {P("a"), P("missing"), P("a/_lumivar_"), P("b"), P("a")};
  const auto found = detectIn(candidates);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].Path, P("a/_lumivar_"));
  EXPECT_EQ(found[1].Path, P("b/_lumivar_"));
}

TEST(Candidates, BySystem) {
  const auto env = [](const std::map<std::string, std::string>& vars) {
    // The map is captured by copy, because the parameter is gone by the time the returned reader
    // is called. An unset name reads as empty, as candidatesFor expects.
    return [vars](const std::string& name) {
      const auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
  };
  using List = std::vector<std::string>;
  EXPECT_EQ(candidatesFor("darwin", "/Users/p", env({})),
            (List{"/Applications/World of Warcraft", "/Users/p/Applications/World of Warcraft"}));
  EXPECT_EQ(candidatesFor("darwin", "", env({})), (List{"/Applications/World of Warcraft"}));
  // The trailing slash of the home folder does not double in the joined paths.
  EXPECT_EQ(candidatesFor("linux", "/home/p/", env({})),
            (List{"/home/p/Games/world-of-warcraft/drive_c/Program Files (x86)/World of Warcraft",
                  "/home/p/.wine/drive_c/Program Files (x86)/World of Warcraft"}));
  EXPECT_EQ(candidatesFor("freebsd", "/home/p", env({})).size(), 2u);
  EXPECT_TRUE(candidatesFor("linux", "", env({})).empty());
  // Paths are joined with backslashes because the system argument says so, whatever system runs
  // the test. The variables come first, in this order, then the fixed default; the home folder
  // adds nothing here.
  EXPECT_EQ(candidatesFor("windows", "C:\\Users\\p",
                          env({{"ProgramFiles(x86)", "D:\\Games\\"}, {"ProgramFiles", "C:\\Program Files"}})),
            (List{"D:\\Games\\World of Warcraft", "C:\\Program Files\\World of Warcraft",
                  "C:\\Program Files (x86)\\World of Warcraft"}));
  // An empty variable is passed over like an unset one, otherwise the list would start with a path
  // lacking its drive.
  EXPECT_EQ(candidatesFor("windows", "", env({{"ProgramFiles(x86)", ""}})),
            (List{"C:\\Program Files (x86)\\World of Warcraft"}));

  // This build's row.
  const char* home = std::getenv("HOME");
  // Candidates takes no home folder as an argument, so there is something to compare with only
  // when HOME is set.
  if (home != nullptr && *home != '\0') {
#if defined(__APPLE__)
    EXPECT_EQ(Candidates(), candidatesFor("darwin", home, env({})));
#else
    EXPECT_EQ(Candidates(), candidatesFor("linux", home, env({})));
#endif
  }
}

TEST(Install, JSON) {
  // The values follow the field order Path, Flavor, Logs, WTF, Product. All are strings, so a
  // reordering of the struct would still compile and show only in the JSON.
  Install in{"/g/_lumivar_", "_lumivar_", "/g/_lumivar_/Logs", "/g/_lumivar_/WTF", ""};
  std::string out;
  base::json::Writer w(&out);
  in.WriteJSON(w);
  EXPECT_EQ(out, R"({"path":"/g/_lumivar_","flavor":"_lumivar_","logs":"/g/_lumivar_/Logs","wtf":"/g/_lumivar_/WTF"})");
  // The product is written last, so setting it extends the end of the object and leaves the
  // earlier keys as they were.
  in.Product = "wowl";
  out.clear();
  base::json::Writer w2(&out);
  in.WriteJSON(w2);
  EXPECT_TRUE(out.ends_with(R"("wtf":"/g/_lumivar_/WTF","product":"wowl"})")) << out;
}

}  // namespace
}  // namespace wow
