/*
 * Exercises the device-token stores: the keychain store over a fake, the settings-file store over
 * a real file, the choice between the two, the move of a token from file to keychain, and the
 * layer that runs a command-line tool. Fixture tests run in a folder of their own that starts
 * empty, so the settings file is missing until a test saves one. Tests act through the stores and
 * then look beneath them, at the fake's item, the file's bytes or the tool's recorded input. Many
 * failures are compared by their whole message, so a change of wording in the stores shows up
 * here.
 */
#include "companion/internal/secret/secret.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "companion/internal/config/config.h"
#include "companion/internal/secret/fake/fake.h"

namespace secret {
namespace {

namespace fs = std::filesystem;

class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes that run side by side out of each other's
    // folders. Process ids are reused, so whatever an earlier run left under the same name is
    // cleared before the folder is made.
    dir_ = fs::temp_directory_path() / ("lw-secret-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "config.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A settings file with every key set and the given token.
  config::Config full(std::string token) {
    // Comparing a loaded config with this one covers the keys a store must not touch as well as
    // the token.
    config::Config c = config::Default();
    c.APIBaseURL = "https://api.other.example";
    c.SiteBaseURL = "https://site.other.example";
    c.DeviceToken = std::move(token);
    c.AccountLabel = "Bow#1234";
    c.WoWPaths = {"/games/wow"};
    c.ReportVisibility = "guild";
    c.LoggingCharacter = character::Character{.Region = "eu", .Ruleset = "pvp", .Name = "Bow"};
    c.KeepAddonUpdated = false;
    return c;
  }
  // A fatal assertion returns from this helper only, so after a failed save the calling test still
  // goes on.
  void save(const config::Config& c) { ASSERT_TRUE(config::Save(path_, c)); }
  config::Config load() {
    auto c = config::Load(path_);
    // A fatal assertion needs a void function, so a failed load is recorded here and the test
    // continues with an empty config.
    EXPECT_TRUE(c) << c.error().message();
    return c.value_or(config::Config{});
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(SecretTest, KeyringOverTheKeychainLayer) {
  // The pointer is shared with the store, so the test can go on steering and inspecting the
  // keychain beneath it.
  auto kc = std::make_shared<fake::Keychain>();
  Keyring store(kc);
  EXPECT_EQ(store.Backend(), "keychain");

  // No item: an empty token and a successful clear.
  auto none = store.Token();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, "");
  EXPECT_TRUE(store.Clear());

  ASSERT_TRUE(store.SetToken("lwd_first"));
  ASSERT_TRUE(store.SetToken("lwd_second"));  // replaces in place
  // The "?" stands in for a failed read, so an error cannot pass for an expected token, not even
  // for an expected empty one.
  EXPECT_EQ(store.Token().value_or("?"), "lwd_second");
  ASSERT_TRUE(store.Clear());
  // Asks the fake itself: the item must be gone, whereas the store would also report an empty
  // token for an item holding an empty string.
  EXPECT_EQ(kc->Get(), std::nullopt);
  for (const std::string& c : kc->Calls()) EXPECT_TRUE(c.ends_with(" LumivarWexal Companion/device-token")) << c;

  // Any other failure of the layer is wrapped, the cause kept.
  const base::Error locked("the keychain is locked");
  // The item is planted directly in the fake, so the refused write and delete below have something
  // they could have damaged.
  kc->Put("lwd_kept");
  kc->FailRead(locked);
  kc->FailWrite(locked);
  kc->FailDelete(locked);
  auto read = store.Token();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "read the device token from the keychain: the keychain is locked");
  // The message now has a prefix, yet the original error must still be found inside the wrapped
  // one.
  EXPECT_TRUE(read.error().Is(locked));
  auto wrote = store.SetToken("lwd_new");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().message(), "write the device token to the keychain: the keychain is locked");
  auto cleared = store.Clear();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message(), "delete the device token from the keychain: the keychain is locked");
  EXPECT_EQ(kc->Get(), "lwd_kept");
}

// Open chooses by a single read of the keychain. An answer of "no item" still proves the keychain
// usable; a refusal makes it fall back to the settings file.
TEST_F(SecretTest, OpenProbesTheKeychainOnce) {
  struct Case {
    const char* name;
    std::optional<std::string> item;
    bool readFails;
    std::string want;
  } cases[] = {
      {"item present", "lwd_x", false, "keychain"},
      {"no item", std::nullopt, false, "keychain"},
      {"keychain refuses", "lwd_x", true, "file"},
  };
  for (const auto& c : cases) {
    // A new fake for each row starts with no recorded calls and no failure set, which the count
    // below relies on.
    auto kc = std::make_shared<fake::Keychain>();
    if (c.item) kc->Put(*c.item);
    if (c.readFails) kc->FailRead(base::Error("user interaction is not allowed"));
    std::shared_ptr<Store> store = Open(path_, kc);
    ASSERT_TRUE(store) << c.name;
    EXPECT_EQ(store->Backend(), c.want) << c.name;
    EXPECT_EQ(kc->Calls().size(), 1u) << c.name;
    if (c.want == "file") {
      // The cast reaches the path, to show that the fallback store works on the same file that was
      // given to Open.
      auto* file = dynamic_cast<ConfigFile*>(store.get());
      ASSERT_NE(file, nullptr) << c.name;
      EXPECT_EQ(file->Path, path_) << c.name;
    }
  }
  // Without a usable keychain tool on the search path, the settings file keeps the token.
  EXPECT_EQ(Open(path_, ToolKeychain({.program = "lw-no-such-keychain-tool"}))->Backend(), "file");
}

TEST_F(SecretTest, ConfigFileKeepsEveryOtherKey) {
  ConfigFile store(path_);
  EXPECT_EQ(store.Backend(), "file");
  EXPECT_EQ(store.Token().value_or("?"), "") << "a missing file holds no token";

  save(full(""));
  // Setting the token has to carry the other keys over from the file; the comparison of whole
  // configs would show one that was lost.
  ASSERT_TRUE(store.SetToken("lwd_abc"));
  EXPECT_EQ(load(), full("lwd_abc"));
  // Read afresh: another writer's change is seen at once.
  save(full("lwd_other"));
  EXPECT_EQ(store.Token().value_or("?"), "lwd_other");
  ASSERT_TRUE(store.Clear());
  EXPECT_EQ(load(), full(""));
  // Looks at the raw text because the parsed config alone does not show that the key stays in the
  // file with an empty value.
  EXPECT_NE(base::file::ReadFile(path_).value_or("").find("\"device_token\": \"\""), std::string::npos);

  // The settings file's own failure comes back unchanged, and the file is left alone.
  std::ofstream(path_) << R"({"report_visibility": "friends", "device_token": "lwd_old"})";
  // The file cannot be loaded, so its raw bytes are compared instead. The temporary stream above
  // has closed by now, so its text is on file.
  const std::string before = base::file::ReadFile(path_).value_or("");
  // The expected message is taken from the settings loader itself, so this test does not repeat
  // its wording.
  auto want = config::Load(path_);
  ASSERT_FALSE(want);
  auto got = store.SetToken("lwd_new");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), want.error().message());
  EXPECT_EQ(store.Token().error().message(), want.error().message());
  EXPECT_EQ(base::file::ReadFile(path_).value_or(""), before);
}

// A token already in the keychain wins and the file's is dropped: lwd_A and lwd_B end as lwd_A and
// an empty file token. With no item, lwd_B moves over. If the write fails, lwd_B stays in the
// file, so the only copy is not lost.
TEST_F(SecretTest, MigrateMovesTheFilesTokenIntoTheKeychain) {
  struct Case {
    const char* name;
    std::optional<std::string> keychain;  // the item before
    std::string file;                     // the file's token before
    bool writeFails;
    std::optional<std::string> wantKeychain;
    std::string wantFile;
    std::string wantError;
  } cases[] = {
      {"keychain wins", "lwd_A", "lwd_B", false, "lwd_A", "", ""},
      {"moved", std::nullopt, "lwd_B", false, "lwd_B", "", ""},
      {"nothing in the file", "lwd_A", "", false, "lwd_A", "", ""},
      {"write fails", std::nullopt, "lwd_B", true, std::nullopt, "lwd_B",
       "write the device token to the keychain: the keychain is read-only"},
  };
  for (const auto& c : cases) {
    auto kc = std::make_shared<fake::Keychain>();
    if (c.keychain) kc->Put(*c.keychain);
    if (c.writeFails) kc->FailWrite(base::Error("the keychain is read-only"));
    // Rewrites the settings file for each row, since the row before may have emptied its token.
    save(full(c.file));
    Keyring store(kc);
    auto got = Migrate(store, path_);
    if (c.wantError.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.wantError) << c.name;
    }
    EXPECT_EQ(kc->Get(), c.wantKeychain) << c.name;
    EXPECT_EQ(load(), full(c.wantFile)) << c.name << ": only the token changes";
  }

  // A store that is not the keychain is left alone, and so is the file.
  save(full("lwd_B"));
  // This store and the second argument of Migrate are the same file, so clearing the token after a
  // "move" would erase the only copy.
  ConfigFile file(path_);
  EXPECT_TRUE(Migrate(file, path_));
  EXPECT_EQ(load(), full("lwd_B"));
}

// The wording depends only on the two strings passed in, so every system's text can be checked on
// any machine. Both "linux" and "freebsd" give Secret Service, and the keychain backend has an
// empty note.
TEST(SecretNames, NamesAndNotes) {
  struct Case {
    std::string backend, system, name, note;
  } cases[] = {
      {"file", "darwin", "A private file in your user folder", "macOS Keychain was not available."},
      {"file", "windows", "A private file in your user folder", "Windows Credential Manager was not available."},
      {"file", "linux", "A private file in your user folder", "Secret Service was not available."},
      {"keychain", "darwin", "macOS Keychain", ""},
      {"keychain", "windows", "Windows Credential Manager", ""},
      {"keychain", "freebsd", "Secret Service", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Name(c.backend, c.system), c.name) << c.backend << " " << c.system;
    EXPECT_EQ(FallbackNote(c.backend, c.system), c.note) << c.backend << " " << c.system;
  }
}

// The layer over a `security`-style command, driven through small scripts that stand in for the tool.
class ToolTest : public SecretTest {
 protected:
  // A tool that records its arguments (one a line) and its standard input, then runs `body`.
  std::shared_ptr<Keychain> tool(const std::string& body, base::Duration limit = std::chrono::seconds(20)) {
    // Each call overwrites this one script, so a keychain made earlier would run the newest body
    // too. Finish with one tool before making the next.
    const fs::path script = dir_ / "security";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (dir_ / "args").string() << "'\n"
                          << "cat > '" << (dir_ / "stdin").string() << "'\n"
                          << body << "\n";
    ::chmod(script.c_str(), 0755);
    // The full path is passed, so the search path is not consulted and a real tool of the same
    // name is not run.
    return ToolKeychain({.program = script.string(), .limit = limit});
  }
  // Each run overwrites both recordings, so these show the latest run only; "?" means there is no
  // recording.
  std::string args() { return base::file::ReadFile(dir_ / "args").value_or("?"); }
  std::string input() { return base::file::ReadFile(dir_ / "stdin").value_or("?"); }
};

TEST_F(ToolTest, TheSecretTravelsOnStandardInputOnly) {
  auto kc = tool("exit 0");
  // A token holding quotes, blanks and a line break still makes exactly one command line.
  const std::string token = "lwd_a\"b c\nquit";
  ASSERT_TRUE(kc->WriteSecret(kService, kAccount, token));
  // The only argument is the switch that makes the tool read commands from its input, so the token
  // does not appear in the process's argument list.
  EXPECT_EQ(args(), "-i\n");
  // The token goes in as hex: the quote becomes 22, the blank 20 and the line break 0a. The break
  // therefore cannot end the line and turn "quit" into a second command.
  EXPECT_EQ(input(),
            "add-generic-password -U -s \"LumivarWexal Companion\" -a \"device-token\" -X "
            "6c77645f61226220630a71756974\n");

  // Deleting involves no secret, so the command goes in the arguments and the input stays empty.
  ASSERT_TRUE(kc->DeleteItem(kService, kAccount));
  EXPECT_EQ(args(), "delete-generic-password\n-s\nLumivarWexal Companion\n-a\ndevice-token\n");
  EXPECT_EQ(input(), "");

  auto reader = tool("printf 'lwd_read\\n'");
  auto got = reader->ReadSecret(kService, kAccount);
  ASSERT_TRUE(got) << got.error().message();
  // The line break the tool prints after the secret is not part of the token.
  EXPECT_EQ(*got, "lwd_read");
  EXPECT_EQ(args(), "find-generic-password\n-s\nLumivarWexal Companion\n-a\ndevice-token\n-w\n");
}

TEST_F(ToolTest, FailuresOfTheTool) {
  // A missing item is told apart from every other failure.
  auto missing = tool("echo 'security: SecKeychainSearchCopyNext: The specified item could not be found.' >&2; exit 44");
  EXPECT_TRUE(missing->ReadSecret(kService, kAccount).error().Is(kErrNoItem));
  EXPECT_TRUE(missing->DeleteItem(kService, kAccount).error().Is(kErrNoItem));
  EXPECT_EQ(Keyring(missing).Token().value_or("?"), "");
  EXPECT_TRUE(Keyring(missing).Clear());
  EXPECT_EQ(Open(path_, missing)->Backend(), "keychain");

  const std::string script = (dir_ / "security").string();
  auto locked = tool("echo 'security: the keychain is locked' >&2; echo second line >&2; exit 36");
  auto read = locked->ReadSecret(kService, kAccount);
  ASSERT_FALSE(read);
  EXPECT_FALSE(read.error().Is(kErrNoItem));
  // The message holds the program, the subcommand, the exit status and the first line of error
  // output; "second line" is dropped.
  EXPECT_EQ(read.error().message(), script + " find-generic-password: exit status 36: security: the keychain is locked");
  EXPECT_EQ(Open(path_, locked)->Backend(), "file");

  // A tool that repeats its input does not carry the secret into the error.
  auto echoing = tool("cat '" + (dir_ / "stdin").string() + "' >&2; exit 1");
  auto wrote = echoing->WriteSecret(kService, kAccount, "lwd_hidden");
  ASSERT_FALSE(wrote);
  // Here the message ends at the exit status, without the tool's output that the failed read above
  // included. It names the subcommand even though the tool's only argument was "-i".
  EXPECT_EQ(wrote.error().message(), script + " add-generic-password: exit status 1");

  // A program that cannot be started has no exit status, so its error has another form: the path
  // and the system's reason.
  auto gone = ToolKeychain({.program = (dir_ / "no-such-tool").string()});
  auto started = gone->ReadSecret(kService, kAccount);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "run " + (dir_ / "no-such-tool").string() + ": No such file or directory");

  // A tool that never answers is stopped at the time limit.
  auto hung = tool("exec sleep 30", std::chrono::milliseconds(300));
  // With exec the sleeping process replaces the shell, so stopping the tool at 300 milliseconds
  // leaves no child sleeping on for 30 seconds.
  auto late = hung->ReadSecret(kService, kAccount);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().message().find("did not finish within"), std::string::npos) << late.error().message();
}

}  // namespace
}  // namespace secret
