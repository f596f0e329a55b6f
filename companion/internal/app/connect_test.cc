/*
 * Drives the App's sign-in, pairing, unpairing and inbox check against a fake service, with a
 * config file in a temporary directory. A test builds its App with make(), which connects the
 * clock, the browser opening and the install detection to fields of the fixture. The polls run in
 * the background every 5 ms, so the fixture guards its clock and its list of links with a mutex,
 * and tests wait for a state before they check it. Scripted replies stand in for the fake
 * service's own answers. The App has to be destroyed before the service and the fixture fields it
 * calls into.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "companion/internal/app/app.h"
#include "companion/internal/app/fault.h"
#include "companion/internal/client/fake/fake.h"
#include "companion/internal/secret/fake/fake.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// A pipeline that does nothing but count the heartbeat resumptions.
struct QuietReports : Reports {
  // In the initializer the outer name is the member and the inner one the parameter. The counter
  // is shared because the App owns this object while the test reads the count through its own
  // pointer.
  explicit QuietReports(std::shared_ptr<std::atomic<int>> resumed) : resumed(std::move(resumed)) {}
  base::Status Tick(base::Time) override { return base::Ok(); }
  std::optional<base::Error> HeartbeatRefused() override { return std::nullopt; }
  base::Status Live(const base::Context&, base::Time) override { return base::Ok(); }
  base::Status Drain(const base::Context&) override { return base::Ok(); }
  bool SetWatch(watch::Watcher) override { return true; }
  void ResumeHeartbeat() override { ++*resumed; }
  void Close() override {}
  std::shared_ptr<std::atomic<int>> resumed;
};

// Success gives "", so one expected string in a table can stand for success or a failure code. An
// error without a code gives "none", which matches no expectation by accident.
std::string codeOfStatus(const base::Status& s) { return s ? "" : codeOf(s.error(), "none"); }

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in separate
    // directories.
    dir_ = fs::temp_directory_path() / ("lw-connect-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    dirs_ = paths::At(dir_ / "home");
    for (const auto& d : {dirs_.Home, dirs_.Queue, dirs_.State, dirs_.Logs, dirs_.Update}) fs::create_directories(d);
    site_ = std::make_unique<client::fake::Server>();
    cfg_ = config::Default();
    cfg_.APIBaseURL = site_->URL();
    // A key that pairing and unpairing do not touch. Tests read it back to show that writing the
    // token or the label keeps the rest of the file.
    cfg_.ReportVisibility = "guild";
    ASSERT_TRUE(config::Save(dirs_.ConfigFile(), cfg_));
  }
  void TearDown() override {
    // The App goes first because its poll task calls the service and the callbacks below. Left to
    // the destructor, the clock, the mutex and the link list, declared after app_, would be gone
    // before it.
    app_.reset();
    site_.reset();
    fs::remove_all(dir_);
  }

  // Replaces the current App, so a reference from an earlier call dangles. Without a store the
  // token ends up in the config file, where tests look for it. One attempt per request keeps the
  // request counts exact.
  App& make(std::shared_ptr<secret::Store> store = nullptr) {
    auto a = App::New({.Dirs = dirs_,
                       .Config = cfg_,
                       .Secret = std::move(store),
                       .Log = base::log::Logger(sink_, base::log::Level::kDebug),
                       .Now = [this] { return now(); },
                       .Retry = {.MaxAttempts = 1, .Base = 1ms, .Max = 1ms},
                       .Open = [this](std::string_view link) -> base::Status {
                         std::lock_guard lock(mu_);
                         // Recorded before the failure is decided, so refused openings count in
                         // opened() too.
                         opened_.emplace_back(link);
                         if (openFails_) return base::Fail("open the browser: start open: No such file or directory");
                         return base::Ok();
                       },
                       .Detect = [this] { return installs_; },
                       .ConnectInterval = 5ms,
                       .MakeReports = [this](ReportsParts) -> base::Result<std::unique_ptr<Reports>> {
                         return std::make_unique<QuietReports>(resumed_);
                       }});
    EXPECT_TRUE(a) << (a ? std::string() : a.error().message());
    app_ = std::move(*a);
    return *app_;
  }

  // Called by the App's poll task as well as by the test, hence the lock. Time stands still until
  // advance() moves it.
  base::Time now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void advance(base::Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }
  void openFails(bool f) {
    std::lock_guard lock(mu_);
    openFails_ = f;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

  // Waits (at most 5 seconds) until `done` holds.
  template <typename F>
  bool waitFor(F done) {
    // Measured on the steady clock and not on the fixture's now(), which would never reach the end
    // by itself.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(2ms);
    }
    // One more try after the deadline, so a condition that came true during the last sleep still
    // counts.
    return done();
  }
  bool waitState(std::string_view state) {
    return waitFor([&] { return app_->connectView().State == state; });
  }

  // Matches by prefix: "/v1/devices/connect/" counts the polls of whatever sign-in, and a path
  // with an id those of one. The comparison adds 1 or 0 to the sum.
  size_t requests(std::string_view method, std::string_view prefix) {
    size_t n = 0;
    for (const auto& r : site_->Requests()) n += r.Method == method && r.Path.starts_with(prefix);
    return n;
  }
  // A file that cannot be loaded reads as an empty Config, so a test fails on its expected value
  // instead of crashing.
  config::Config file() { return config::Load(dirs_.ConfigFile()).value_or(config::Config{}); }
  size_t logged(std::string_view msg) const { return sink_->WithMessage(msg).size(); }

  fs::path dir_;
  paths::Dirs dirs_;
  config::Config cfg_;
  std::unique_ptr<client::fake::Server> site_;
  std::unique_ptr<App> app_;
  std::shared_ptr<base::log::MemorySink> sink_ = std::make_shared<base::log::MemorySink>();
  std::shared_ptr<std::atomic<int>> resumed_ = std::make_shared<std::atomic<int>>(0);

  std::mutex mu_;
  // A fixed start makes expiry times exact: 600 seconds after it is the 22:23:20 that the JSON
  // check of the first test expects.
  base::Time now_ = base::Time::FromUnixNanos(1'700'000'000'000'000'000);
  std::vector<std::string> opened_;
  bool openFails_ = false;
  std::vector<wow::Install> installs_;  // what detection finds
};

TEST_F(ConnectTest, ApprovedSignInPairsTheDevice) {
  App& a = make();
  const base::Time started = now();
  ASSERT_TRUE(a.StartConnect(base::Context()));
  ConnectView v = a.connectView();
  EXPECT_EQ(v.State, "waiting");
  EXPECT_EQ(v.UserCode, "ABCD-c1");
  EXPECT_EQ(v.URL, site_->URL() + "/connect");
  // Compared for equality, which works because the clock does not move between the two readings.
  EXPECT_EQ(v.Expires, started.Add(600s));
  EXPECT_FALSE(v.Trouble);
  EXPECT_EQ(v.JSON(), R"({"state":"waiting","user_code":"ABCD-c1","url":")" + site_->URL() +
                          R"(/connect","expires_at":"2023-11-14T22:23:20Z","trouble":false})");
  EXPECT_EQ(opened(), std::vector<std::string>{site_->URL() + "/connect"});
  const auto reqs = site_->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].Path, "/v1/devices/connect");
  EXPECT_EQ(Json::parse(reqs[0].Body), (Json{{"name", a.deviceName()}, {"platform", "darwin/amd64"}}));
  // A device that is not yet paired has no token to send.
  EXPECT_TRUE(reqs[0].Header("Authorization").empty());

  // A second request follows only after the first answer was handled, so the state checked next
  // already reflects a pending answer.
  ASSERT_TRUE(waitFor([&] { return requests("GET", "/v1/devices/connect/c1") >= 2; })) << "the poll runs";
  EXPECT_EQ(a.connectView().State, "waiting") << "a pending answer changes nothing";
  site_->ApproveConnect("c1", "lwd_approved");
  // The view was "waiting" before, so "idle" here means finishConnect() has run to its end. The
  // token and the label are stored before that, and the checks below need no further waiting.
  ASSERT_TRUE(waitState("idle"));
  EXPECT_EQ(a.deviceToken(), "lwd_approved");
  EXPECT_EQ(file().DeviceToken, "lwd_approved");
  EXPECT_EQ(file().AccountLabel, "Player");
  EXPECT_EQ(file().ReportVisibility, "guild") << "the other keys stay";
  EXPECT_EQ(*resumed_, 1);
  // The view is reset and this line logged under one hold of mu_, so whoever sees "idle" finds the
  // line written.
  ASSERT_EQ(logged("this device is connected"), 1u);
  EXPECT_NE(sink_->WithMessage("this device is connected")[0].find(R"("component":"app","device_id":"dev-)"),
            std::string::npos);
  EXPECT_EQ(a.connectView(), ConnectView{.State = "idle"});

  // Signed in: a new sign-in is refused.
  auto again = a.StartConnect(base::Context());
  EXPECT_EQ(codeOfStatus(again), "already_connected");
  // Still the single request from the first start: the refusal comes before the service is asked.
  EXPECT_EQ(requests("POST", "/v1/devices/connect"), 1u);
}

TEST_F(ConnectTest, OneStartRequestAtATime) {
  App& a = make();
  // Hold keeps the answer back until Release(), which lets the test act while the start request is
  // out.
  const client::fake::Reply held{
      .Status = 201,
      .Body = R"({"ok":true,"data":{"connect_id":"c7","user_code":"Q","url":"https://site.example/c","expires_in":600}})",
      .Hold = true};
  site_->Script("POST", "/v1/devices/connect", held);
  std::thread first([&] { EXPECT_TRUE(a.StartConnect(base::Context())); });
  // Once the service holds the request, the first thread has set its minting flag and let go of
  // the lock, so the next start is sure to meet it.
  ASSERT_TRUE(waitFor([&] { return site_->Held() == 1; }));
  EXPECT_TRUE(a.StartConnect(base::Context())) << "a second start while one is out does nothing";
  // The view does not show a start request that is still out; "waiting" comes with the answer.
  EXPECT_EQ(a.connectView().State, "idle");
  site_->Release();
  first.join();
  EXPECT_EQ(requests("POST", "/v1/devices/connect"), 1u);
  // Needs no waiting: StartConnect() sets the state before it returns, and the thread has been
  // joined.
  EXPECT_EQ(a.connectView().State, "waiting");
  EXPECT_TRUE(a.StartConnect(base::Context())) << "nor does one while a sign-in waits";
  EXPECT_EQ(requests("POST", "/v1/devices/connect"), 1u);

  // A sign-in cancelled while its start request is out is not brought back by the answer.
  a.CancelConnect();
  site_->Script("POST", "/v1/devices/connect", held);
  std::thread second([&] { EXPECT_TRUE(a.StartConnect(base::Context())); });
  ASSERT_TRUE(waitFor([&] { return site_->Held() == 1; }));
  // Moves gen away from the value the second start remembered, so its answer is dropped once
  // released.
  a.CancelConnect();
  site_->Release();
  second.join();
  EXPECT_EQ(a.connectView(), ConnectView{.State = "idle"});
  EXPECT_EQ(opened().size(), 1u) << "the dropped sign-in's link is not opened";
}

TEST_F(ConnectTest, FinalAnswersEndTheSignIn) {
  struct Case {
    const char* name;
    client::fake::Reply reply;  // the poll's answer
    bool pastExpiry;            // the clock is moved past the expiry first
    std::string reason;
    std::string message;
  } cases[] = {
      {"denied", {.Body = R"({"ok":true,"data":{"status":"denied"}})"}, false, "denied",
       "You pressed Cancel on the site. Nothing was connected."},
      {"expired", {.Body = R"({"ok":true,"data":{"status":"expired"}})"}, false, "expired",
       "The sign-in link expired after 10 minutes."},
      {"unknown sign-in (404)", {.Status = 404, .Body = R"({"ok":false,"error":{"message":"gone"}})"}, false, "expired",
       "The sign-in link expired after 10 minutes."},
      {"already collected (410)", {.Status = 410, .Body = R"({"ok":false,"error":{"message":"used"}})"}, false, "server",
       "The site had a problem. Try again in a minute."},
      {"pending after the expiry", {.Body = R"({"ok":true,"data":{"status":"pending"}})"}, true, "expired",
       "The sign-in link expired after 10 minutes."},
  };
  // The cases share the poll loop and differ in the answer. A 404 is reported like "expired". A
  // 410 shows as "server" and is the one case that logs a line of its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new service numbers its sign-ins from c1 again, so the scripted path fits each case. The
    // old App is gone by now, and the new address goes into cfg_ before make() reads it.
    site_ = std::make_unique<client::fake::Server>();
    cfg_.APIBaseURL = site_->URL();
    sink_->Clear();
    App& a = make();
    // Dropped polls never end a sign-in, so this one stays open while the clock is moved. The
    // count of -1 keeps the reply in force for repeated polls.
    if (c.pastExpiry) site_->Script("GET", "/v1/devices/connect/c1", {.Drop = true}, -1);
    if (!c.pastExpiry) site_->Script("GET", "/v1/devices/connect/c1", c.reply, -1);
    ASSERT_TRUE(a.StartConnect(base::Context()));
    if (c.pastExpiry) {
      // Pending until the clock passes the expiry (one second beyond is not enough to be "after" 600).
      advance(600s);
      site_->ClearScripts();
      site_->Script("GET", "/v1/devices/connect/c1", c.reply, -1);
      ASSERT_TRUE(waitFor([&] { return requests("GET", "/v1/devices/connect/c1") >= 2; }));
      EXPECT_EQ(a.connectView().State, "waiting") << "at the expiry itself the sign-in still waits";
      // One millisecond past the expiry is enough for the next pending answer to end the sign-in.
      advance(1ms);
    }
    ASSERT_TRUE(waitState("failed"));
    const ConnectView v = a.connectView();
    EXPECT_EQ(v.Reason, c.reason);
    EXPECT_EQ(v.Message, c.message);
    EXPECT_EQ(v.UserCode, "");
    EXPECT_EQ(v.Expires, std::nullopt);
    // The user code, link and expiry are missing because ending the sign-in replaced the whole
    // view.
    EXPECT_EQ(v.JSON(), R"({"state":"failed","trouble":false,"reason":")" + c.reason + R"(","message":")" + c.message + R"("})");
    EXPECT_EQ(logged("the sign-in was already collected"), c.reason == "server" ? 1u : 0u);
    // The poll task has ended: no more polls come.
    const size_t polls = requests("GET", "/v1/devices/connect/");
    // 30 ms is six poll periods of 5 ms, enough for a task that still ran to show itself.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(requests("GET", "/v1/devices/connect/"), polls);
    EXPECT_EQ(a.deviceToken(), "");
    // Must happen before the next round replaces the service this App talks to.
    app_.reset();
  }
}

TEST_F(ConnectTest, FailedPollsShowTroubleAndNeverEndTheSignIn) {
  App& a = make();
  site_->Script("GET", "/v1/devices/connect/c1", {.Drop = true}, -1);
  ASSERT_TRUE(a.StartConnect(base::Context()));
  ASSERT_TRUE(waitFor([&] { return a.connectView().Trouble; }));
  // Trouble is set by the third failure in a row, so at least three polls have been sent when it
  // shows.
  EXPECT_GE(requests("GET", "/v1/devices/connect/c1"), 3u);
  EXPECT_GE(logged("a sign-in poll failed"), 3u);
  // Past the expiry the failing polls go on.
  advance(700s);
  const size_t polls = requests("GET", "/v1/devices/connect/c1");
  ASSERT_TRUE(waitFor([&] { return requests("GET", "/v1/devices/connect/c1") >= polls + 3; }));
  EXPECT_EQ(a.connectView().State, "waiting");
  EXPECT_TRUE(a.connectView().Trouble);
  // The first answer after the expiry, a pending one, ends it.
  site_->ClearScripts();
  ASSERT_TRUE(waitState("failed"));
  EXPECT_EQ(a.connectView().Reason, "expired");
  EXPECT_FALSE(a.connectView().Trouble);
}

TEST_F(ConnectTest, BrowserThatDoesNotOpenAndTheStartFailures) {
  App& a = make();
  EXPECT_EQ(codeOfStatus(a.ReopenConnect()), "no_connect");

  openFails(true);
  // A lifetime of 0 brings in the default of 600 seconds. The interval of 0 has no effect here, as
  // the fixture's ConnectInterval of 5 ms takes its place.
  site_->Script("POST", "/v1/devices/connect",
                {.Status = 201,
                 .Body = R"({"ok":true,"data":{"connect_id":"c9","user_code":"WXYZ","url":"https://site.example/c",)"
                         R"("expires_in":0,"interval":0}})"});
  const base::Time started = now();
  ASSERT_TRUE(a.StartConnect(base::Context()));
  // The link is opened before StartConnect() returns, so the state can be read straight away.
  EXPECT_EQ(a.connectView().State, "blocked");
  EXPECT_EQ(a.connectView().Expires, started.Add(600s)) << "no lifetime: ten minutes";
  EXPECT_EQ(logged("could not open the browser for the sign-in"), 1u);
  // Reopening reports Ok although the browser failed again; the view carries the result.
  ASSERT_TRUE(a.ReopenConnect());
  EXPECT_EQ(a.connectView().State, "blocked");
  openFails(false);
  ASSERT_TRUE(a.ReopenConnect());
  EXPECT_EQ(a.connectView().State, "waiting");
  // One opening by the start, one refused reopening and one that worked.
  EXPECT_EQ(opened(), std::vector<std::string>(3, "https://site.example/c"));
  a.CancelConnect();
  EXPECT_EQ(a.connectView(), ConnectView{.State = "idle"});
  EXPECT_EQ(a.connectView().JSON(), R"({"state":"idle","trouble":false})");
  EXPECT_EQ(codeOfStatus(a.ReopenConnect()), "no_connect");

  // A failed start request shows in the view, by whether the service answered.
  struct Case {
    client::fake::Reply reply;
    std::string reason, message;
  } cases[] = {
      {{.Drop = true}, "offline", std::string(Message("offline"))},
      {{.Status = 500, .Body = R"({"ok":false,"error":{"message":"boom"}})"}, "server", std::string(Message("server"))},
      {{.Status = 400, .Body = R"({"ok":false,"error":{"message":"bad name"}})"}, "server", std::string(Message("server"))},
  };
  // One App serves all rounds: "failed" does not count as active, so the next start goes ahead
  // without a cancel.
  for (const auto& c : cases) {
    site_->Script("POST", "/v1/devices/connect", c.reply);
    ASSERT_TRUE(a.StartConnect(base::Context()));
    EXPECT_EQ(a.connectView().State, "failed") << c.reason;
    EXPECT_EQ(a.connectView().Reason, c.reason);
    EXPECT_EQ(a.connectView().Message, c.message);
  }
  EXPECT_EQ(logged("could not start a sign-in"), 3u);
}

TEST_F(ConnectTest, PairWithACode) {
  // A 400 falls back to "bad_code", while a 429 gives "server", so a player who tries too often is
  // not told that the code is wrong. Without a reply the fake service accepts the code.
  struct Case {
    const char* name;
    std::string code;
    std::optional<client::fake::Reply> reply;
    std::string want;  // the failure code, "" for success
    std::string sent;  // the code the service got, "" when not asked
  } cases[] = {
      {"trimmed", "  AB12-CD34 \n", std::nullopt, "", "AB12-CD34"},
      {"blank", " \t ", std::nullopt, "empty_code", ""},
      {"refused", "NOPE", client::fake::Reply{.Status = 400, .Body = R"({"ok":false,"error":{"message":"unknown"}})"},
       "bad_code", "NOPE"},
      {"too many tries", "AB12", client::fake::Reply{.Status = 429, .Body = R"({"ok":false,"error":{"message":"slow"}})"},
       "server", "AB12"},
      {"unreachable", "AB12", client::fake::Reply{.Drop = true}, "offline", "AB12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the file back to its starting content, since a successful round leaves a token and a
    // label in it.
    ASSERT_TRUE(config::Save(dirs_.ConfigFile(), cfg_));
    site_->ClearRequests();
    sink_->Clear();
    App& a = make();
    if (c.reply) site_->Script("POST", "/v1/devices/claim", *c.reply);
    auto got = a.Pair(base::Context(), c.code);
    EXPECT_EQ(codeOfStatus(got), c.want);
    const auto reqs = site_->Requests();
    if (c.sent.empty()) {
      // A blank code is refused before the service is asked.
      EXPECT_TRUE(reqs.empty());
    } else {
      // Exactly one request even for the dropped one, because the fixture allows a single attempt.
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(Json::parse(reqs[0].Body),
                (Json{{"code", c.sent}, {"name", a.deviceName()}, {"platform", "darwin/amd64"}}));
    }
    EXPECT_EQ(logged("the pairing code was not accepted"), c.want.empty() || c.want == "empty_code" ? 0u : 1u);
    if (c.want.empty()) {
      EXPECT_TRUE(a.deviceToken().starts_with("lwd_"));
      EXPECT_EQ(file().DeviceToken, a.deviceToken());
      EXPECT_EQ(file().AccountLabel, "Player");
      EXPECT_EQ(logged("this device is paired"), 1u);
    } else {
      EXPECT_EQ(a.deviceToken(), "");
      EXPECT_EQ(file().AccountLabel, "");
    }
    app_.reset();
  }
}

TEST_F(ConnectTest, PairingEndsAWaitingSignIn) {
  App& a = make();
  ASSERT_TRUE(a.StartConnect(base::Context()));
  // Makes sure the poll task is running, so that the test sees it being stopped and not merely
  // never started.
  ASSERT_TRUE(waitFor([&] { return requests("GET", "/v1/devices/connect/c1") >= 1; }));
  ASSERT_TRUE(a.Pair(base::Context(), "AB12"));
  EXPECT_EQ(a.connectView(), ConnectView{.State = "idle"});
  std::this_thread::sleep_for(20ms);  // a poll already on its way when the sign-in ended still lands
  const size_t polls = requests("GET", "/v1/devices/connect/c1");
  // Six poll periods without a new request show that the task has ended.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(requests("GET", "/v1/devices/connect/c1"), polls) << "the poll task stopped";
  // An approval of the ended sign-in changes nothing.
  const std::string paired = a.deviceToken();
  site_->ApproveConnect("c1", "lwd_late");
  std::this_thread::sleep_for(30ms);
  // Nobody polls for c1 any more, so the late token never reaches the App.
  EXPECT_EQ(a.deviceToken(), paired);
}

TEST_F(ConnectTest, TokenThatCannotBeStored) {
  auto kc = std::make_shared<secret::fake::Keychain>();
  kc->FailWrite(base::Error("the keychain is locked"));
  // With a Keyring the token goes to the fake keychain instead of the config file, so a write can
  // be made to fail.
  App& a = make(std::make_shared<secret::Keyring>(kc));

  auto paired = a.Pair(base::Context(), "AB12");
  ASSERT_FALSE(paired);
  EXPECT_EQ(codeOfStatus(paired), "save");
  // The code comes first and the causes follow from the outside in, ending with the keychain's own
  // error.
  EXPECT_EQ(paired.error().message(), "save: write the device token to the keychain: the keychain is locked");
  EXPECT_EQ(logged("could not save the device token"), 1u);
  EXPECT_EQ(a.deviceToken(), "");
  // Saving stops at the failed write, before the heartbeat is resumed.
  EXPECT_EQ(*resumed_, 0);

  ASSERT_TRUE(a.StartConnect(base::Context()));
  site_->ApproveConnect("c2");
  // The service approved the sign-in, but the token could not be kept, so it ends as "failed" and
  // not as "idle".
  ASSERT_TRUE(waitState("failed"));
  EXPECT_EQ(a.connectView().Reason, "save");
  EXPECT_EQ(a.connectView().Message, Message("save"));
  EXPECT_EQ(a.deviceToken(), "");
  EXPECT_EQ(logged("this device is connected"), 0u);
}

TEST_F(ConnectTest, UnpairForgetsTheDevice) {
  // The revoked flag is false just when the site was asked and failed. A 401 means the token is no
  // longer accepted, so there is nothing left to revoke.
  struct Case {
    const char* name;
    bool paired;
    std::optional<client::fake::Reply> reply;  // the revocation's answer
    bool revoked;
  } cases[] = {
      {"revoked", true, std::nullopt, true},
      {"already refused (401) counts as revoked", true,
       client::fake::Reply{.Status = 401, .Body = R"({"ok":false,"error":{"message":"unauthorized"}})"}, true},
      {"the site fails", true, client::fake::Reply{.Status = 500, .Body = R"({"ok":false,"error":{"message":"x"}})"},
       false},
      {"not paired: the site is not asked", false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The token is put in the file alone. make() passes cfg_, which has none, so the App has to
    // read it from there.
    config::Config start = cfg_;
    start.DeviceToken = c.paired ? "lwd_old" : "";
    // Set in the unpaired case too, which shows that the label is cleared even when there is no
    // token.
    start.AccountLabel = "Ana";
    ASSERT_TRUE(config::Save(dirs_.ConfigFile(), start));
    site_->ClearRequests();
    sink_->Clear();
    App& a = make();
    if (c.reply) site_->Script("DELETE", "/v1/devices/self", *c.reply);
    const App::Unpaired got = a.Unpair(base::Context());
    // Holds in the failing case as well: trouble at the site does not keep the device from being
    // forgotten locally.
    EXPECT_TRUE(got.status) << got.status.error().message();
    EXPECT_EQ(got.revoked, c.revoked);
    EXPECT_EQ(requests("DELETE", "/v1/devices/self"), c.paired ? 1u : 0u);
    EXPECT_EQ(logged("could not revoke the device on the site"), c.revoked ? 0u : 1u);
    EXPECT_EQ(a.deviceToken(), "");
    EXPECT_EQ(file().DeviceToken, "");
    EXPECT_EQ(file().AccountLabel, "");
    EXPECT_EQ(file().ReportVisibility, "guild");
    app_.reset();
  }

  // A token that cannot be removed fails with "save"; the cache is dropped so the next read finds it.
  auto kc = std::make_shared<secret::fake::Keychain>();
  kc->Put("lwd_kept");
  kc->FailDelete(base::Error("the keychain is locked"));
  App& a = make(std::make_shared<secret::Keyring>(kc));
  const App::Unpaired got = a.Unpair(base::Context());
  EXPECT_EQ(codeOfStatus(got.status), "save");
  EXPECT_EQ(logged("could not forget the device token"), 1u);
  EXPECT_EQ(a.deviceToken(), "lwd_kept");
}

TEST_F(ConnectTest, AddonSyncRunsWhilePairedAndTheInboxCheck) {
  // One install with one account whose saved variables hold one character.
  const fs::path game = dir_ / "game" / "_lumivar_";
  const fs::path saved = game / "WTF" / "Account" / "ACC" / "SavedVariables" / "LumivarWexal.lua";
  fs::create_directories(saved.parent_path());
  fs::create_directories(game / "Logs");
  ASSERT_TRUE(base::file::WriteAtomic(saved, "LumivarWexalDB = { characters = { { name = 'Aria', ruleset = 'R', "
                                             "region = 'eu', export = 'LW1:a' } } }\n"));
  // 10,000 seconds before the fixture's clock of 1,700,000,000. Without this the file would carry
  // the machine's real time, which is unrelated to that clock.
  const timespec old[2] = {{1'699'990'000, 0}, {1'699'990'000, 0}};  // well before the test's clock
  ASSERT_EQ(::utimensat(AT_FDCWD, saved.c_str(), old, 0), 0);
  // Set before make() because the Detect callback reads the list without a lock.
  installs_ = {wow::installAt(game.string())};
  site_->SetInbox(R"({"format":2,"generated_at":"g","messages":[{"type":"note","character":"Aria"}]})");
  App& a = make();
  const fs::path inbox = saved.parent_path() / "LumivarWexalInbox.lua";

  // Not paired: no sync, and the inbox check refuses without asking the site.
  a.Step(base::Context(), now());
  EXPECT_EQ(codeOfStatus(a.CheckNow(base::Context())), "not_paired");
  EXPECT_EQ(requests("GET", "/v1/addon/inbox"), 0u);
  EXPECT_TRUE(site_->Exports().empty());

  ASSERT_TRUE(a.Pair(base::Context(), "AB12"));
  a.Step(base::Context(), now());
  // A single step after pairing both uploads the export and fetches the inbox, which is written
  // next to the saved variables.
  ASSERT_EQ(site_->Exports().size(), 1u);
  EXPECT_NE(site_->Exports()[0].find("LW1:a"), std::string::npos);
  EXPECT_TRUE(fs::exists(inbox));
  EXPECT_EQ(requests("GET", "/v1/addon/inbox"), 1u);

  EXPECT_TRUE(a.CheckNow(base::Context()));
  // The check asks the site at once, though the step fetched the inbox at the same clock time.
  EXPECT_EQ(requests("GET", "/v1/addon/inbox"), 2u);
  EXPECT_EQ(logged("checked the inbox"), 1u);

  // The site failing is "server"; the site refusing the token signs the device out.
  site_->Script("GET", "/v1/addon/inbox", {.Status = 500, .Body = R"({"error":"down"})"});
  // A failing site leaves the device paired, so the next check still gets as far as asking.
  EXPECT_EQ(codeOfStatus(a.CheckNow(base::Context())), "server");
  EXPECT_EQ(logged("checking the inbox failed"), 1u);
  // Revokes every token the service has issued, which includes the one this App got by pairing.
  for (const std::string& t : site_->IssuedTokens()) site_->RevokeToken(t);
  // The same code as before pairing, but reached through the site's refusal, after which the App
  // no longer has a token.
  EXPECT_EQ(codeOfStatus(a.CheckNow(base::Context())), "not_paired");
  EXPECT_EQ(a.deviceToken(), "");
}

}  // namespace
}  // namespace app
