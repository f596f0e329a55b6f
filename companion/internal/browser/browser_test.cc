/*
 * Tests the link check, the opening of a link and the starting of commands. The check runs over a
 * table of accepted and refused links. The OpenTest fixture swaps the start function for a
 * recorder, so no browser is launched and a failed start can be simulated. The StartCommand test
 * runs real commands, and so needs "false", "sh" and "sleep" on the search path.
 */
#include "companion/internal/browser/browser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace browser {
namespace {

// The refused rows cover remote http hosts, names that only resemble a local one, user
// information, other schemes, missing hosts and text the URL parser rejects. "HTTPS" passes while
// "LOCALHOST" does not, because the scheme is compared without regard to case and the host name
// exactly.
TEST(Browser, CheckAcceptsSecureAndLoopbackLinksOnly) {
  struct Case {
    const char* link;
    bool ok;
  } cases[] = {
      {"https://lumivarwexal.example/connect?code=AB-12#top", true},
      {"HTTPS://Example.COM", true},
      {"https://203.0.113.9:8443/x", true},
      {"http://localhost:5123/k/", true},
      {"http://127.0.0.1:5123/k/api", true},
      {"http://[::1]:5123/k/", true},
      {"http://[::1]/", true},
      {"Http://localhost", true},
      {"http://example.com/", false},
      {"http://LOCALHOST:5123/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://localhost@example.com/", false},
      {"http://localhost:80@example.com/", false},
      {"https://user@example.com/", false},
      {"https://user:pw@example.com/", false},
      {"https:///path", false},
      {"https:/example.com", false},
      {"https:", false},
      {"file:///etc/passwd", false},
      {"mailto:player@example.com", false},
      {"javascript:alert(1)", false},
      {"//example.com/", false},
      {"example.com", false},
      {"", false},
      {"-a https://example.com", false},
      {"https://exa mple.com/", false},
      {"https://example.com:port/", false},
      {"https://example.com/%zz", false},
      {"https://example.com/\nx", false},
      {"http://[::1/", false},
      {"http://::1/", false},
  };
  for (const auto& c : cases) {
    auto got = Check(c.link);
    EXPECT_EQ(static_cast<bool>(got), c.ok) << c.link;
    if (!got) {
      // Both the identity and the text are checked, since callers may compare the error with
      // kErrNotAllowed or show its message.
      EXPECT_TRUE(got.error().Is(kErrNotAllowed)) << c.link;
      EXPECT_EQ(got.error().message(), "only https links are opened") << c.link;
    }
  }
}

class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records the name and then each argument in one flat list, so a single comparison covers the
    // whole command.
    SetStart([this](const std::string& name, const std::vector<std::string>& args) -> base::Status {
      calls_.push_back(name);
      for (const auto& a : args) calls_.push_back(a);
      if (fail_) return base::Fail("start open: No such file or directory");
      return base::Ok();
    });
  }
  // The installed function captures this, so it has to be removed before the fixture is destroyed.
  // An empty function brings StartCommand back.
  void TearDown() override { SetStart(nullptr); }
  std::vector<std::string> calls_;
  bool fail_ = false;
};

TEST_F(OpenTest, StartsOpenWithTheLinkAlone) {
  ASSERT_TRUE(Open("https://lumivarwexal.example/reports"));
  EXPECT_EQ(calls_, (std::vector<std::string>{"open", "https://lumivarwexal.example/reports"}));

  calls_.clear();
  auto refused = Open("http://example.com/");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrNotAllowed));
  EXPECT_EQ(refused.error().message(), "only https links are opened");
  EXPECT_TRUE(calls_.empty()) << "nothing is started for a refused link";

  // The link is an allowed one, so the failure comes from the start function, and the message
  // shows the prefix Open puts before its reason.
  fail_ = true;
  auto failed = Open("http://127.0.0.1:5123/k/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "open the browser: start open: No such file or directory");
}

TEST(Browser, StartCommandDoesNotWaitOrReport) {
  // A command that fails after starting is not reported; one that cannot start is.
  EXPECT_TRUE(StartCommand("false", {}));
  EXPECT_TRUE(StartCommand("sh", {"-c", "exit 3"}));
  auto missing = StartCommand("lw-no-such-command", {"https://example.com"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "start lw-no-such-command: No such file or directory");
  // Open answers as soon as the command started, before it ends.
  const auto before = std::chrono::steady_clock::now();
  // The command runs for two seconds and the limit is one, so a StartCommand that waited for the
  // end would fail the check.
  EXPECT_TRUE(StartCommand("sleep", {"2"}));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
}

}  // namespace
}  // namespace browser
