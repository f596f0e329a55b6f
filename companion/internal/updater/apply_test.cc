/*
 * Runs the update installer against real folders in a scratch directory. The ApplyTest fixture
 * lays out an installed bundle holding an old build; a test stages an archive with its signature
 * beside it, calls ApplyPending or ApplyAndRelaunch, and then looks at the message, the installed
 * files and whether the staged pair is still there. The outcomes differ on purpose: an installed
 * or refused pair is deleted, while one that fails during unpacking or for lack of a temporary
 * folder is kept. The remaining tests cover opening a zip from memory, finding the bundle around
 * an executable, starting a detached program and the registry calls where there is no registry.
 */
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/testing/testdata.h"
#include "companion/internal/updater/testkeys.h"
#include "companion/internal/updater/updater.h"
#include "companion/internal/updater/ziparchive.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testkeys::KeyPair;

constexpr const char* kExe = "lumivarwexal-companion";
constexpr const char* kApp = "Lumivar Wexal.app";

// One entry of a test archive: a folder (name ends in "/"), a file, or a link (`link` set: the content is
// its target).
struct ZipEntry {
  std::string name;
  std::string content;
  mode_t mode = 0644;
  bool link = false;
  bool device = false;
};

// Builds the archive on disk with libzip and returns its bytes. The sources only borrow each
// entry's content, so `entries` must stay alive until zip_close, which is when the data is read.
std::string MakeZip(const std::vector<ZipEntry>& entries, const fs::path& scratch) {
  const fs::path file = scratch / "made.zip";
  // ZIP_EXCL makes zip_open fail on an existing file, and tests call this repeatedly with the same
  // scratch folder.
  fs::remove(file);
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  EXPECT_NE(z, nullptr);
  for (const ZipEntry& e : entries) {
    zip_int64_t i = 0;
    mode_t type = S_IFREG;
    if (e.name.ends_with('/')) {
      i = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
      type = S_IFDIR;
    } else {
      zip_source_t* src = zip_source_buffer(z, e.content.data(), e.content.size(), 0);
      i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      // A link is stored as an ordinary entry whose data is the target; the type bits set below
      // are what make it a link.
      if (e.link) type = S_IFLNK;
      if (e.device) type = S_IFCHR;
    }
    EXPECT_GE(i, 0) << e.name;
    // Unix archives keep the file type and mode in the upper 16 bits of the external attributes: a
    // regular file with mode 0755 is 0100755, or 0x81ED, stored as 0x81ED0000.
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(type | e.mode) << 16);
  }
  EXPECT_EQ(zip_close(z), 0);
  return base::testing::ReadFile(file);
}

// Sets the declared size of the central directory's entry `index` (0-based).
void DeclareSize(std::string* zip, int index, uint32_t size) {
  // Steps from one central directory signature to the next, starting each later search just past
  // the previous match. The view's explicit length of 4 bounds the signature to its four bytes.
  size_t at = 0;
  for (int i = 0; i <= index; ++i) at = zip->find(std::string_view("PK\x01\x02", 4), i == 0 ? 0 : at + 4);
  ASSERT_NE(at, std::string::npos);
  // The uncompressed size sits 24 bytes into the central header, lowest byte first: 1 << 29 is
  // written as 00 00 00 20. The entry's real data is left alone, so a test can declare a huge size
  // with a tiny archive.
  for (int b = 0; b < 4; ++b) (*zip)[at + 24 + b] = static_cast<char>((size >> (8 * b)) & 0xff);
}

// A bundle that should install: it mixes modes 0755, 0600 and the default 0644, a relative link
// inside the bundle, and a `__MACOSX` entry that must not reach the disk. The version goes into
// the executable and Info.plist so that a test can tell which build is installed.
std::vector<ZipEntry> GoodBundle(std::string_view version) {
  const std::string app = kApp;
  return {{app + "/"},
          {app + "/Contents/"},
          {app + "/Contents/MacOS/"},
          {app + "/Contents/MacOS/" + kExe, "#!/bin/sh\n# " + std::string(version) + "\n", 0755},
          {app + "/Contents/Info.plist", "plist " + std::string(version)},
          {app + "/Contents/Resources/icon.icns", "icon", 0600},
          {app + "/Contents/Resources/current", "icon.icns", 0777, true},
          {"__MACOSX/" + app + "/._Info.plist", "resource fork"}};
}

// Uses lstat, so a link is reported itself and not its target. The mask drops the file type, and a
// missing path gives 0, which no expected mode equals.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class ApplyTest : public ::testing::Test {
 protected:
  // Lays down the build that is being replaced. Failed updates are detected by exe_ no longer
  // reading "old build".
  void SetUp() override {
    fs::create_directories(update_);
    fs::create_directories(root_ / "Contents" / "MacOS");
    ASSERT_TRUE(base::file::WriteAtomic(exe_, "old build", {.mode = 0755}));
    ASSERT_TRUE(base::file::WriteAtomic(root_ / "Contents" / "Info.plist", "plist old"));
  }
  // Without `sig` the archive is signed with key_, the key apply verifies against; passing a text
  // stages that signature instead, which is how a wrong one gets in.
  void stage(const std::string& archive, std::optional<std::string> sig = std::nullopt) {
    ASSERT_TRUE(base::file::WriteAtomic(PendingPath(update_), archive, {.mode = 0755}));
    ASSERT_TRUE(base::file::WriteAtomic(update_ / "pending.minisig", sig ? *sig : key_.Sign(archive)));
  }
  // Not the opposite of cleared(): with just one of the two files left, both return false, so a
  // half-removed pair fails either expectation.
  bool staged() const { return fs::exists(PendingPath(update_)) && fs::exists(update_ / "pending.minisig"); }
  bool cleared() const { return !fs::exists(PendingPath(update_)) && !fs::exists(update_ / "pending.minisig"); }
  // Folds the three outcomes into one text to compare: the error's message, "applied" when the
  // result holds true, and "nothing" when it holds false.
  std::string apply(const fs::path& exe) {
    auto r = ApplyPending(update_, key_.PublicText(), exe);
    if (!r) return r.error().message();
    return *r ? "applied" : "nothing";
  }
  // Only the bundle is left in its folder: no temporary folder stays behind.
  void expectNoLeftovers() const {
    for (const auto& e : fs::directory_iterator(apps_)) EXPECT_EQ(e.path().filename(), kApp);
  }

  // Members are initialized in the order they are declared, and each path below is built from an
  // earlier one, so dir_ must stay first. It is then also destroyed last.
  base::testing::ScratchDir dir_{"apply"};
  fs::path update_ = dir_ / "update";
  fs::path apps_ = dir_ / "Applications";
  fs::path root_ = apps_ / kApp;
  fs::path exe_ = root_ / "Contents" / "MacOS" / kExe;
  KeyPair key_;
};

TEST(ZipArchiveTest, OpensFromMemory) {
  base::testing::ScratchDir dir{"ziparchive"};
  const std::string data = MakeZip({{"a/"}, {"a/b.txt", "bee"}}, dir.path());
  auto opened = ziparchive::Open(data);
  ASSERT_TRUE(opened) << opened.error();
  ziparchive::Zip z = std::move(*opened);
  EXPECT_EQ(opened->z, nullptr);  // the handle moved: it is discarded once
  EXPECT_EQ(zip_get_num_entries(z.z, 0), 2);

  // Starts like a zip's local file header but has no central directory, so opening must fail and
  // give a reason.
  auto bad = ziparchive::Open("PK\x03\x04 not really");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());
}

// The root is found from the path's text alone: the executable must sit directly in
// `Contents/MacOS` under a folder ending in `.app`, with the letter case matching exactly.
// Otherwise the result is an empty path, which means a bare executable.
TEST(BundleRootTest, Folders) {
  struct Case {
    std::string exe;
    std::string want;
  } cases[] = {
      {"/Applications/Lumivar Wexal.app/Contents/MacOS/x", "/Applications/Lumivar Wexal.app"},
      {"/a/b/L.app/Contents/MacOS/x", "/a/b/L.app"},
      {"/a/L.APP/Contents/MacOS/x", ""},
      {"/a/L.app/Contents/Resources/x", ""},
      {"/a/L.app/contents/MacOS/x", ""},
      {"/a/L/Contents/MacOS/x", ""},
      {"/usr/local/bin/x", ""},
      {"x", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BundleRoot(c.exe), fs::path(c.want)) << c.exe;
}

TEST_F(ApplyTest, SwapsTheBundle) {
  stage(MakeZip(GoodBundle("new"), dir_.path()));
  EXPECT_EQ(apply(exe_), "applied");
  EXPECT_EQ(base::testing::ReadFile(exe_), "#!/bin/sh\n# new\n");
  EXPECT_EQ(base::testing::ReadFile(root_ / "Contents" / "Info.plist"), "plist new");
  EXPECT_EQ(modeOf(exe_), 0755u);
  // The modes come from the archive, not from a default: the icon was packed as 0600 and must stay
  // unreadable to others.
  EXPECT_EQ(modeOf(root_ / "Contents" / "Resources" / "icon.icns"), 0600u);
  EXPECT_EQ(modeOf(root_ / "Contents" / "Info.plist"), 0644u);
  EXPECT_EQ(fs::read_symlink(root_ / "Contents" / "Resources" / "current"), "icon.icns");
  // The resource fork folder lies beside the bundle in the archive, so unpacking it would leave it
  // next to the installed app.
  EXPECT_FALSE(fs::exists(apps_ / "__MACOSX"));
  EXPECT_TRUE(cleared());
  expectNoLeftovers();
  // Nothing staged: nothing to do.
  EXPECT_EQ(apply(exe_), "nothing");
}

// Covers pairs that could not succeed on a later try: no signature, a foreign signature, or an
// archive of the wrong kind for the place the program runs from. They are removed, and the running
// build stays untouched.
TEST_F(ApplyTest, RefusedPairsAreRemoved) {
  const KeyPair other;
  const std::string zip = MakeZip(GoodBundle("new"), dir_.path());
  struct Case {
    std::string name;
    std::string archive;
    std::optional<std::string> sig;  // empty: signed by the right key
    bool noSig;
    fs::path exe;
    std::string want;
  } cases[] = {
      {"no signature", zip, std::nullopt, true, exe_, "the staged update has no signature: "},
      {"another key", zip, other.Sign(zip), false, exe_,
       "the signature does not verify: Incompatible key identifiers"},
      {"a bundle for a bare executable", zip, std::nullopt, false, dir_ / "bin" / kExe,
       "the staged update is an app bundle, but this companion is not running from one"},
      {"a bare executable for a bundle", "ELF...", std::nullopt, false, exe_,
       "the staged update is not an app bundle, but this companion runs from " + root_.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stage(c.archive, c.sig);
    // stage() writes both files, so the missing signature is made by deleting it afterwards.
    if (c.noSig) fs::remove(update_ / "pending.minisig");
    // Only the start is compared, since the message for a missing signature goes on with further
    // detail after the colon.
    EXPECT_THAT(apply(c.exe), ::testing::StartsWith(c.want));
    EXPECT_TRUE(cleared());
    EXPECT_EQ(base::testing::ReadFile(exe_), "old build");
  }
}

// These archives are correctly signed, so they get past verification and fail while being
// unpacked. The pair must survive that, and neither the installed bundle nor its folder may
// change.
TEST_F(ApplyTest, FailedUnpacksKeepThePair) {
  const std::string app = kApp;
  const std::string one = "the staged zip holds ";
  // In the path-through-a-link case the first link, `Contents/l` to `..`, stays inside the app and
  // is accepted; the next entry is refused because its parent is that link. A target of
  // `../../../x` from `Contents` is refused at once, since two steps up already leave the bundle.
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    std::string want;
  } cases[] = {
      {"two top-level folders", {{app + "/Contents/MacOS/" + kExe, "x"}, {"Other.app/x", "y"}},
       one + "\"Other.app/x\", not one app bundle"},
      {"a folder that is no bundle", {{"Lumivar/Contents/MacOS/x", "x"}}, one + "\"Lumivar/Contents/MacOS/x\", not one app bundle"},
      {"a loose file", {{app + "/Contents/MacOS/" + kExe, "x"}, {"README", "y"}}, one + "\"README\", not one app bundle"},
      {"a bundle in other letter case", {{"L.APP/x", "x"}}, one + "\"L.APP/x\", not one app bundle"},
      {"a name that climbs out", {{app + "/Contents/", ""}, {app + "/../../evil", "x"}},
       "the staged zip names \"" + app + "/../../evil\", outside the app"},
      {"a link to an absolute path", {{app + "/Contents/l", "/etc/passwd", 0777, true}},
       "the staged zip links \"" + app + "/Contents/l\" outside the app"},
      {"a link that climbs out", {{app + "/Contents/l", "../../../x", 0777, true}},
       "the staged zip links \"" + app + "/Contents/l\" outside the app"},
      {"a path through a link",
       {{app + "/Contents/l", "..", 0777, true}, {app + "/Contents/l/l2", "..", 0777, true},
        {app + "/Contents/l/l2/evil", "x"}},
       "the staged zip names \"" + app + "/Contents/l/l2\", through a link"},
      {"a device", {{app + "/Contents/dev", "", 0600, false, true}},
       one + "\"" + app + "/Contents/dev\", which is neither a file, a folder nor a link"},
      {"no executable", {{app + "/Contents/MacOS/other", "x", 0755}},
       std::string("the staged app has no Contents/MacOS/") + kExe},
      {"the executable is a folder", {{app + "/Contents/MacOS/" + kExe + "/", ""}},
       std::string("the staged app has no Contents/MacOS/") + kExe},
      {"only resource forks", {{"__MACOSX/x", "y"}}, "the staged zip is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stage(MakeZip(c.entries, dir_.path()));
    EXPECT_EQ(apply(exe_), c.want);
    EXPECT_TRUE(staged());
    EXPECT_EQ(base::testing::ReadFile(exe_), "old build");
    expectNoLeftovers();
    // The name `../../evil` climbs two levels from the bundle: from one in apps_ it lands in dir_,
    // and from one unpacked a folder deeper it lands in apps_. Both places are checked.
    EXPECT_FALSE(fs::exists(dir_ / "evil"));
    EXPECT_FALSE(fs::exists(apps_ / "evil"));
  }
  // Not a zip past its first four bytes.
  stage(std::string("PK\x03\x04", 4) + "garbage");
  // The four signature bytes are enough for the file to be taken as a bundle, so this is a failed
  // unpack that keeps the pair, unlike the "ELF..." text above, which is refused and removed.
  EXPECT_THAT(apply(exe_), ::testing::StartsWith("the staged app is not a readable zip: "));
  EXPECT_TRUE(staged());
}

TEST_F(ApplyTest, DeclaredSizeCeiling) {
  const std::string app = kApp;
  // A folder declared at the whole ceiling passes the size test (and fails later, for its missing
  // executable); one more declared byte does not.
  std::string exact = MakeZip({{app + "/"}}, dir_.path());
  // 1 << 29 is 536870912 bytes, exactly the ceiling. Getting as far as the missing executable
  // shows that the size test let it through.
  DeclareSize(&exact, 0, uint32_t{1} << 29);
  stage(exact);
  EXPECT_EQ(apply(exe_), std::string("the staged app has no Contents/MacOS/") + kExe);

  // The sizes are added up over the entries: the folder declares 536870912 bytes and the one-byte
  // file `x` brings the sum to one more than the ceiling.
  std::string over = MakeZip({{app + "/"}, {app + "/x", "y"}}, dir_.path());
  DeclareSize(&over, 0, uint32_t{1} << 29);
  stage(over);
  EXPECT_EQ(apply(exe_), "the staged app unpacks to more than any companion could be");
  EXPECT_TRUE(staged());
}

TEST_F(ApplyTest, UnwritableParentKeepsThePair) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  stage(MakeZip(GoodBundle("new"), dir_.path()));
  // Without write permission on the parent no sibling folder can be created, though the installed
  // bundle can still be reached and read.
  fs::permissions(apps_, fs::perms::owner_read | fs::perms::owner_exec);
  const std::string got = apply(exe_);
  // Restored before the checks, so that the folder is writable again whatever they find and the
  // scratch directory can be emptied.
  fs::permissions(apps_, fs::perms::owner_all);
  EXPECT_THAT(got, ::testing::StartsWith("stage the new app next to the running one: mkdirtemp "));
  EXPECT_TRUE(staged());
  EXPECT_EQ(base::testing::ReadFile(exe_), "old build");
}

TEST_F(ApplyTest, NoRoomForTheTemporaryFolderKeepsThePair) {
  // A bundle name so long that its temporary sibling's name cannot be made (also for root).
  const fs::path root = apps_ / (std::string(245, 'L') + ".app");
  const fs::path exe = root / "Contents" / "MacOS" / kExe;
  fs::create_directories(exe.parent_path());
  ASSERT_TRUE(base::file::WriteAtomic(exe, "old build", {.mode = 0755}));
  stage(MakeZip(GoodBundle("new"), dir_.path()));
  EXPECT_THAT(apply(exe), ::testing::StartsWith("stage the new app next to the running one: mkdirtemp "));
  EXPECT_TRUE(staged());
  EXPECT_EQ(base::testing::ReadFile(exe), "old build");
}

TEST_F(ApplyTest, SwapsABareExecutable) {
  const fs::path bin = dir_ / "bin" / kExe;
  fs::create_directories(bin.parent_path());
  // The old mode is 0700 so that the later check for 0755 shows that the mode is not carried over
  // from the replaced file.
  ASSERT_TRUE(base::file::WriteAtomic(bin, "old binary", {.mode = 0700}));
  ASSERT_TRUE(base::file::WriteAtomic(bin.string() + ".previous", "older binary"));
  // Two rounds show that the backup is overwritten: the first replaces "older binary" with "old
  // binary", the second replaces that with "new binary".
  for (const std::string build : {"new binary", "newer binary"}) {
    stage(build);
    EXPECT_EQ(apply(bin), "applied");
    EXPECT_EQ(base::testing::ReadFile(bin), build);
    EXPECT_EQ(modeOf(bin), 0755u);
    EXPECT_TRUE(cleared());
  }
  EXPECT_EQ(base::testing::ReadFile(bin.string() + ".previous"), "new binary");
  // The binary and its ".previous", no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(bin.parent_path()), fs::directory_iterator()), 2);
}

TEST_F(ApplyTest, RelaunchSteps) {
  auto sink = std::make_shared<base::log::MemorySink>();
  const base::log::Logger log(sink);
  struct Started {
    fs::path path;
    std::vector<std::string> args;
    fs::path dir;
  };
  // Shared by the three callbacks, so it records their order relative to one another and not just
  // that they ran.
  std::vector<std::string> calls;
  std::vector<Started> started;
  // The start callback captures this by reference, so assigning to it later makes the next start
  // fail.
  base::Status startResult = base::Ok();
  const StartFunc start = [&](const fs::path& p, const std::vector<std::string>& a, const fs::path& d) {
    calls.push_back("start");
    started.push_back({p, a, d});
    return startResult;
  };
  const auto before = [&] { calls.push_back("before"); };
  const auto failed = [&] { calls.push_back("failed"); };
  // Returns true only when the new build was started, which tells the caller to exit; false means
  // that this process carries on.
  auto relaunch = [&] {
    return ApplyAndRelaunch(update_, key_.PublicText(), exe_, {"--flag", "x y"}, dir_.path(), log, start, before, failed);
  };

  // Nothing staged: nothing happens and nothing is logged.
  EXPECT_FALSE(relaunch());
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(sink->Lines().empty());

  // Installed and started; the bundle's times are set to now.
  fs::last_write_time(root_, fs::file_time_type::clock::now() - std::chrono::hours(48));
  // The bundle was just dated 48 hours back, so an age under one hour further down shows that the
  // time was set during the install.
  stage(MakeZip(GoodBundle("new"), dir_.path()));
  EXPECT_TRUE(relaunch());
  EXPECT_EQ(calls, (std::vector<std::string>{"before", "start"}));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].path, exe_);
  EXPECT_EQ(started[0].args, (std::vector<std::string>{"--flag", "x y"}));
  EXPECT_EQ(started[0].dir, dir_.path());
  EXPECT_LT(fs::file_time_type::clock::now() - fs::last_write_time(root_), std::chrono::hours(1));
  // The sink is not cleared between the steps, unlike `calls`, so log lines are looked up by
  // message rather than by position.
  ASSERT_EQ(sink->WithMessage("installed the staged update; starting the new build").size(), 1u);
  EXPECT_THAT(sink->WithMessage("installed the staged update; starting the new build")[0],
              HasSubstr(R"("component":"updater","path":")" + exe_.string()));

  // Installed, but the start fails: the lock is taken again and the program goes on.
  calls.clear();
  startResult = base::Fail("fork/exec: no such file");
  stage(MakeZip(GoodBundle("newer"), dir_.path()));
  EXPECT_FALSE(relaunch());
  EXPECT_EQ(calls, (std::vector<std::string>{"before", "start", "failed"}));
  ASSERT_EQ(sink->WithMessage("the update was installed; it starts on the next launch").size(), 1u);
  // The swap is not undone when the start fails: the newer build is already in place for the next
  // launch.
  EXPECT_EQ(base::testing::ReadFile(root_ / "Contents" / "Info.plist"), "plist newer");

  // Refused: a warning with the cause, no start.
  calls.clear();
  // Signed by a fresh key pair, so verification fails. The `before` callback must not run either,
  // as it belongs to an update that has been installed.
  stage("ELF", KeyPair().Sign("ELF"));
  EXPECT_FALSE(relaunch());
  EXPECT_TRUE(calls.empty());
  const auto warned = sink->WithMessage("the staged update was not installed; staying on this build");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_THAT(warned[0], HasSubstr(R"("component":"updater","err":"the signature does not verify: Incompatible key identifiers")"));
}

TEST(StartDetachedTest, StartsAndDoesNotWait) {
  base::testing::ScratchDir dir("start");
  const fs::path prog = dir / "prog";
  // The script prints its own path and each argument followed by a bar. It writes to `ran.tmp` and
  // renames it, so the waiting loop below can't see a half-written `ran`.
  ASSERT_TRUE(base::file::WriteAtomic(prog, "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > \"$PWD/ran.tmp\"\nmv \"$PWD/ran.tmp\" \"$PWD/ran\"\n",
                                      {.mode = 0755}));
  fs::create_directories(dir / "work");
  ASSERT_TRUE(StartDetached(prog, {"a b", "c"}, dir / "work"));
  // Waits at most 2000 times 5 ms, about ten seconds, because StartDetached returns without
  // waiting for the program.
  for (int i = 0; i < 2000 && !fs::exists(dir / "work" / "ran"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // "a b" arriving as one field shows that arguments are passed as a list and not split by a
  // shell; finding the file in `work` shows that the working folder was set.
  EXPECT_EQ(base::testing::ReadFile(dir / "work" / "ran"), prog.string() + "|a b|c|");

  // A missing program or working folder must come back as an error to the caller, even though the
  // child is detached.
  EXPECT_FALSE(StartDetached(dir / "missing", {}, dir.path()));
  EXPECT_FALSE(StartDetached(prog, {}, dir / "no-such-folder"));
}

// Without a registry, opening a key is an error, yet syncing the version succeeds and reports that
// nothing changed, so callers need no platform check of their own.
TEST(InstalledVersionTest, NoListOfInstalledPrograms) {
  auto key = OpenUserKey("Software\\Lumivar Wexal");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "updater: no such registry key");
  auto changed = SyncInstalledVersion([] { return OpenUserKey("x"); }, "/bin/x", "0.2.66");
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
}

}  // namespace
}  // namespace updater
