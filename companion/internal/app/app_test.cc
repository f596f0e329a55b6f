/*
 * Exercises the periodic loop Every and the App object built on top of it. The loop tests run
 * mostly on a clock that moves when a test moves it, with one run on the real steady clock. The
 * App tests write settings and game folders under a temporary folder, build an App with a fake
 * report pipeline, log sink, clock and update feeds, and then call Step by hand. Results are read
 * back from the recorded pipeline calls, the log records and the files on disk. Settings and feed
 * options have to be in place before the App is built, while the pipeline's answers can change
 * between steps.
 */
#include "companion/internal/app/app.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/testing/testdata.h"
#include "companion/internal/app/version.h"
#include "companion/internal/secret/fake/fake.h"
#include "companion/internal/state/state.h"
#include "companion/internal/updater/testkeys.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------------
// The ticker, on a clock that only moves when the test says so.

struct FakeClock {
  base::SteadyTime t{};
  std::vector<base::SteadyTime> sleeps;  // the times slept until
  // Both functions capture this, so the FakeClock has to outlive the loop that uses them and must
  // not be moved meanwhile.
  TickClock clock() {
    return {.now = [this] { return t; },
            .sleepUntil = [this](const base::Context& ctx, base::SteadyTime until) -> base::Status {
              // The context is checked before time moves, so a cancelled wait fails and leaves the
              // clock where it was.
              if (auto e = ctx.Err()) return base::Fail(*e);
              sleeps.push_back(until);
              // A target already in the past leaves t alone. That is what a late step looks like
              // to the loop: the wait returns at once and time never runs backwards.
              if (until > t) t = until;
              return base::Ok();
            }};
  }
};

// Missed ticks collapse into one late step, and the grid stays anchored to the start. In the third
// case the step at 1 s runs 3.5 s and ends at 4.5 s; the ticks at 2, 3 and 4 s give a single step
// at 4.5 s, and the next one is at 5 s, not 5.5 s. In the fourth the step from 1 s ends at 3.5 s,
// the late one ends at 4.7 s past the 4 s tick, so another late step follows before 5 s.
TEST(EveryTest, StepsOnTheGridWithAtMostOneLateStep) {
  constexpr auto p = base::kSecond;
  struct Case {
    const char* name;
    std::vector<base::Duration> takes;  // how long each step runs
    std::vector<base::Duration> starts;  // when each step starts, from the start of Every
  } cases[] = {
      {"quick steps", {0ms, 0ms, 0ms}, {p, 2 * p, 3 * p}},
      {"a step of exactly one period makes the next one at once", {p, 0ms, 0ms}, {p, 2 * p, 3 * p}},
      {"a slow step: one late step at once, then the grid", {3500ms, 0ms, 0ms}, {p, 4500ms, 5 * p}},
      {"a late step that is slow too", {2500ms, 1200ms, 0ms, 0ms}, {p, 3500ms, 4700ms, 5 * p}},
  };
  for (const Case& c : cases) {
    FakeClock fc;
    const base::SteadyTime start = fc.t;
    auto [ctx, cancel] = base::WithCancel(base::Context());
    std::vector<base::Duration> starts;
    int running = 0;
    const base::Status end = Every(
        ctx, p,
        [&] {
          // The count goes back to zero at the end of the step, so a value of 2 means the loop
          // entered a step while another was still running.
          EXPECT_EQ(++running, 1) << c.name << ": steps overlap";
          starts.push_back(std::chrono::duration_cast<base::Duration>(fc.t - start));
          // Moving the clock inside the step is what makes it take time. The start was pushed just
          // above, so size() - 1 is the index of the current step.
          fc.t += c.takes[starts.size() - 1];
          // Cancelling inside the last listed step is what makes Every return, and it keeps the
          // index into takes within range.
          if (starts.size() == c.takes.size()) cancel();
          --running;
        },
        fc.clock());
    EXPECT_EQ(starts, c.starts) << c.name;
    // Every reports its end as an error, so end has to hold one before error() is read below.
    ASSERT_FALSE(end) << c.name;
    EXPECT_TRUE(end.error().Is(base::kCanceled)) << c.name;
  }
}

// With the context cancelled beforehand, the first wait already fails, so the step count stays at
// zero.
TEST(EveryTest, EndsWithTheContextAndNeverStepsAfterIt) {
  FakeClock fc;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  int steps = 0;
  const base::Status end = Every(ctx, base::kSecond, [&] { ++steps; }, fc.clock());
  EXPECT_EQ(steps, 0);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "context canceled");
}

TEST(EveryTest, RealClockFirstStepAfterOnePeriod) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::duration> at;
  // The thread gets its own copy of ctx. The vector at is shared by reference without a lock,
  // which works because the main thread reads it only after join.
  std::thread t([&, ctx = ctx] {
    (void)Every(ctx, milliseconds(200), [&] {
      at.push_back(std::chrono::steady_clock::now() - start);
      if (at.size() == 2) std::this_thread::sleep_for(milliseconds(500));  // spans two more ticks
    });
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
    // 1150 ms lies between the grid ticks at 1000 and 1200 ms, which leaves time for the fourth
    // step before the cancel.
    if (std::chrono::steady_clock::now() - start > milliseconds(1150)) break;
  }
  cancel();
  t.join();
  // Steps at 200, 400 (slow until 900), one late step at about 900, then 1000 on the grid.
  ASSERT_GE(at.size(), 4u);
  // The lower bounds are firm: start is taken before the thread exists, so the loop's own grid can
  // only lie later. The upper bounds leave slack for scheduling and still tell a late step at 900
  // ms from one held back to the 1000 ms tick.
  EXPECT_GE(at[0], milliseconds(200));
  EXPECT_LT(at[0], milliseconds(400));
  EXPECT_GE(at[2], milliseconds(900));
  EXPECT_LT(at[2], milliseconds(1000));
  EXPECT_GE(at[3], milliseconds(1000));
}

// ---------------------------------------------------------------------------------------------------
// The object over a fake pipeline.

struct FakeReports : Reports {
  // Kept apart from FakeReports because the App owns the pipeline object. The fixture holds this
  // part too, so a test can script answers after the App is built and read the records after it is
  // closed.
  struct Shared {
    std::vector<std::string> calls;
    // An empty slot means success. The tick, live and drain errors are returned on each call until
    // a test resets them, while refused is handed out once.
    std::optional<base::Error> tick_err, refused, live_err, drain_err;
    std::function<void()> on_drain;
    bool open = false;  // a report is open: SetWatch refuses
    std::vector<std::string> watched;
    bool closed = false;
  };
  explicit FakeReports(std::shared_ptr<Shared> s) : s(std::move(s)) {}
  base::Status Tick(base::Time) override {
    s->calls.push_back("tick");
    return s->tick_err ? base::Status(base::Fail(*s->tick_err)) : base::Ok();
  }
  std::optional<base::Error> HeartbeatRefused() override {
    s->calls.push_back("heartbeat");
    // The exchange empties the slot, so one scripted refusal is seen by one step and the next
    // heartbeat reports none.
    return std::exchange(s->refused, std::nullopt);
  }
  base::Status Live(const base::Context&, base::Time) override {
    s->calls.push_back("live");
    return s->live_err ? base::Status(base::Fail(*s->live_err)) : base::Ok();
  }
  base::Status Drain(const base::Context&) override {
    s->calls.push_back("drain");
    // The hook runs before the answer is given, so a test can change the App's state while a drain
    // is still under way.
    if (s->on_drain) s->on_drain();
    return s->drain_err ? base::Status(base::Fail(*s->drain_err)) : base::Ok();
  }
  // Only accepted moves are recorded. The App's first watcher does not pass through here; it
  // arrives with the parts given to MakeReports.
  bool SetWatch(watch::Watcher w) override {
    if (s->open) return false;
    s->watched.push_back(w.options().Dir.string());
    return true;
  }
  void Close() override { s->closed = true; }
  std::shared_ptr<Shared> s;
};

// The message is the same for each status, so a different reaction to 401, 403 and 500 has to come
// from the status.
base::Error refusedWith(int status) { return client::MakeError(client::Error{.Status = status, .Message = "nope"}); }

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel processes out of each other's
    // folders; the removal below clears leftovers from an earlier process with the same id.
    dir_ = fs::temp_directory_path() /
           ("lw-app-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    dirs_ = paths::At(dir_ / "home");
    for (const auto& d : {dirs_.Home, dirs_.Queue, dirs_.State, dirs_.Logs, dirs_.Update}) fs::create_directories(d);
    cfg_ = config::Default();
    cfg_.APIBaseURL = "http://127.0.0.1:9";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Saves a copy of cfg_ with the token added and leaves cfg_ itself unchanged, so an App built
  // without a store finds the token in the file. Other settings that should reach the file, such
  // as the account label, must be set in cfg_ first.
  void saveToken(const std::string& token) {
    config::Config c = cfg_;
    c.DeviceToken = token;
    ASSERT_TRUE(config::Save(dirs_.ConfigFile(), c));
  }
  // A file that cannot be loaded reads as the default Config, and so as that Config's token.
  std::string storedToken() { return config::Load(dirs_.ConfigFile()).value_or(config::Config{}).DeviceToken; }

  // Now and Detect read the fixture's fields when they are called, so now_ and detected_ can
  // change later; set cfg_, updater_ and addons_ before the call. If App::New fails, the error
  // text is recorded as a test failure and the result is null.
  std::unique_ptr<App> make(std::shared_ptr<secret::Store> store = nullptr) {
    auto a = App::New({.Dirs = dirs_,
                       .Config = cfg_,
                       .Secret = std::move(store),
                       .Log = base::log::Logger(sink_, base::log::Level::kDebug),
                       .Now = [this] { return now_; },
                       .Retry = {.MaxAttempts = 1, .Base = std::chrono::milliseconds(1), .Max = std::chrono::milliseconds(1)},
                       .Detect = [this] { return detected_; },
                       .MakeReports = [this](ReportsParts parts) -> base::Result<std::unique_ptr<Reports>> {
                         first_watch_ = parts.Watch.options().Dir.string();
                         // Each App gets a new FakeReports over the same shared state, so calls
                         // left by an earlier App stay until a test clears them.
                         return std::make_unique<FakeReports>(fake_);
                       },
                       .Updater = updater_,
                       .Addons = addons_});
    EXPECT_TRUE(a) << (a ? std::string() : a.error().message());
    return a ? std::move(*a) : nullptr;
  }

  // An install folder with WTF and Logs; its log file's time is `age` before now.
  wow::Install install(const std::string& rel, std::optional<base::Duration> age) {
    const fs::path p = dir_ / rel / "_lumivar_";
    fs::create_directories(p / "WTF");
    fs::create_directories(p / "Logs");
    // Without an age no log file is written, but one already there is not removed either; a test
    // that wants none has to delete it.
    if (age) {
      const fs::path log = p / "Logs" / "WoWCombatLog.txt";
      (void)base::file::WriteAtomic(log, "x");
      // The time is counted from the real file clock, not from now_, so tests should compare the
      // logs of two installs and not a log with now_.
      fs::last_write_time(log, fs::file_time_type::clock::now() - std::chrono::duration_cast<fs::file_time_type::duration>(*age));
    }
    return wow::installAt(p.string());
  }

  size_t logged(std::string_view msg) const { return sink_->WithMessage(msg).size(); }

  fs::path dir_;
  paths::Dirs dirs_;
  config::Config cfg_;
  base::Time now_ = base::Time::FromUnixNanos(1'700'000'000'000'000'000);
  std::vector<wow::Install> detected_;
  std::shared_ptr<FakeReports::Shared> fake_ = std::make_shared<FakeReports::Shared>();
  std::shared_ptr<base::log::MemorySink> sink_ = std::make_shared<base::log::MemorySink>();
  std::string first_watch_;
  updater::Options updater_;
  // The addon updater's feed answers 404 to everything unless a test says otherwise, so that it stays
  // apart from the self-updater's feed.
  struct NoFeed : updater::HTTPClient {
    // Atomic because the addon cycle asks the feed from the background while the test thread owns
    // the fixture.
    std::atomic<int> asked{0};
    base::Result<updater::HTTPAnswer> Get(const base::Context&, const std::string&,
                                          const std::vector<std::pair<std::string, std::string>>&, size_t) override {
      ++asked;
      return updater::HTTPAnswer{.Status = 404};
    }
  };
  std::shared_ptr<NoFeed> addonFeed_ = std::make_shared<NoFeed>();
  // Has to be declared after addonFeed_, since members are initialized in declaration order and
  // this one copies that pointer.
  addonupdater::Options addons_{.HTTP = addonFeed_};
};

TEST_F(AppTest, StepOrderAndThePairedDrain) {
  struct Case {
    const char* name;
    std::string token;
    std::vector<std::string> calls;
  } cases[] = {
      {"paired", "lwd_a", {"tick", "heartbeat", "live", "drain"}},
      {"not paired: no drain", "", {"tick", "heartbeat", "live"}},
  };
  for (const Case& c : cases) {
    saveToken(c.token);
    // The record outlives each App, so without this the second case would also see the first
    // case's calls.
    fake_->calls.clear();
    auto a = make();
    a->Step(base::Context(), now_);
    EXPECT_EQ(fake_->calls, c.calls) << c.name;
    EXPECT_EQ(a->deviceToken(), c.token) << c.name;
    ASSERT_TRUE(a->Close());
    EXPECT_TRUE(fake_->closed);
  }
}

TEST_F(AppTest, LoopFailuresAreLoggedOnceUntilTheyClear) {
  saveToken("lwd_a");
  auto a = make();
  fake_->drain_err = base::Error("send raw: connection refused");
  fake_->tick_err = base::Error("read the log: EIO");
  // Both failures are reported in the same steps, which also shows that a failed tick does not
  // keep the drain from running.
  for (int i = 0; i < 3; ++i) a->Step(base::Context(), now_);
  EXPECT_EQ(logged("uploads are behind"), 1u);
  EXPECT_EQ(logged("the tail failed"), 1u);
  EXPECT_NE(sink_->WithMessage("the tail failed")[0].find(R"("level":"ERROR")"), std::string::npos);
  EXPECT_NE(sink_->WithMessage("uploads are behind")[0].find(R"("component":"app","err":"send raw: connection refused")"),
            std::string::npos);

  fake_->drain_err = base::Error("send raw: timed out");  // another text is logged
  a->Step(base::Context(), now_);
  EXPECT_EQ(logged("uploads are behind"), 2u);

  fake_->drain_err.reset();  // a success clears the key, so the same failure is logged again later
  a->Step(base::Context(), now_);
  // This is the text logged last before the success. Without the reset in between it would count
  // as a repeat and the total would stay at 2.
  fake_->drain_err = base::Error("send raw: timed out");
  a->Step(base::Context(), now_);
  EXPECT_EQ(logged("uploads are behind"), 3u);

  // A drain cut short by the loop's own end is no failure.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The text differs from the last one logged, so it would raise the count to 4 if cancellation
  // were treated like other errors.
  fake_->drain_err = base::kCanceled;
  cancel();
  a->Step(ctx, now_);
  EXPECT_EQ(logged("uploads are behind"), 3u);
}

// A 401 or 403 for the token in use ends the step and erases that token. What the user is told
// depends on whether the device was connected before: an account label or a stored report gives a
// signed-out record, and neither gives a quiet first run. A refusal that arrives after the token
// was replaced belongs to the old token and must leave the new one alone.
TEST_F(AppTest, RefusedTokens) {
  struct Case {
    const char* name;
    std::string token;
    std::string label;        // the settings' account label
    bool state_report;        // the state folder lists a report
    std::string where;        // "heartbeat", "live" or "drain" answers 401/403
    int status;
    bool replace_during_step;  // the token is replaced before the refusal comes back
    std::string token_after;
    bool signed_out;
    std::string msg;           // the record written, "" none
    std::vector<std::string> calls;
  } cases[] = {
      {"live 401 without a token ends the step, changes nothing", "", "", false, "live", 401, false, "", false, "",
       {"tick", "heartbeat", "live"}},
      {"drain 401, never connected: first run", "lwd_a", "", false, "drain", 401, false, "", false,
       "a device token left by an earlier install was refused; starting as a first run",
       {"tick", "heartbeat", "live", "drain"}},
      {"drain 403 with an account label: signed out", "lwd_a", "Ana", false, "drain", 403, false, "", true,
       "the site no longer accepts this device's sign-in; sign in again", {"tick", "heartbeat", "live", "drain"}},
      {"heartbeat 401 with a stored report: signed out", "lwd_a", "", true, "heartbeat", 401, false, "", true,
       "the site no longer accepts this device's sign-in; sign in again", {"tick", "heartbeat"}},
      {"live 401 with a token", "lwd_a", "Ana", false, "live", 401, false, "", true,
       "the site no longer accepts this device's sign-in; sign in again", {"tick", "heartbeat", "live"}},
      {"the token was replaced during the step: nothing changes", "lwd_a", "Ana", false, "drain", 401, true, "lwd_b",
       false, "", {"tick", "heartbeat", "live", "drain"}},
      {"a 500 is no refusal", "lwd_a", "Ana", false, "drain", 500, false, "lwd_a", false, "uploads are behind",
       {"tick", "heartbeat", "live", "drain"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.AccountLabel = c.label;
    saveToken(c.token);
    // The folder is rebuilt for each case, since a report left by the heartbeat case would count
    // as an earlier connection in the cases after it.
    fs::remove_all(dirs_.State);
    fs::create_directories(dirs_.State);
    if (c.state_report) {
      ASSERT_TRUE(state::Save(dirs_.State, state::Report{.Key = state::NewKey(now_), .StartedAt = now_}));
    }
    *fake_ = {};
    sink_->Clear();
    auto a = make();
    (c.where == "heartbeat" ? fake_->refused : c.where == "live" ? fake_->live_err : fake_->drain_err) = refusedWith(c.status);
    if (c.replace_during_step) {
      // The hook refers to this pass's a. Resetting *fake_ at the start of the next pass drops it
      // before another App can drain.
      fake_->on_drain = [&] {
        saveToken("lwd_b");
        // Drops the token the App holds in memory, so its next lookup reads the replacement from
        // the file.
        a->forgetToken();
      };
    }
    a->Step(base::Context(), now_);
    EXPECT_EQ(fake_->calls, c.calls);
    EXPECT_EQ(storedToken(), c.token_after);
    EXPECT_EQ(a->SignedOutRecord().has_value(), c.signed_out);
    if (c.signed_out) {
      EXPECT_EQ(a->SignedOutRecord()->Reason, "revoked");
      EXPECT_EQ(a->SignedOutRecord()->AccountLabel, c.label);
      EXPECT_EQ(a->SignedOutRecord()->At, now_);
    }
    for (const char* msg : {"a device token left by an earlier install was refused; starting as a first run",
                            "the site no longer accepts this device's sign-in; sign in again", "uploads are behind"}) {
      // The whole set is checked for each case, so a record of the wrong kind fails the test as
      // well as a missing one.
      EXPECT_EQ(logged(msg), c.msg == msg ? 1u : 0u) << msg;
    }
    // Once refused, later steps do not drain.
    fake_->calls.clear();
    // With the errors gone, whether the next step drains depends on the token alone: it does for
    // the replaced token and after the 500, and not where the token was erased or never existed.
    fake_->drain_err.reset();
    fake_->live_err.reset();
    a->Step(base::Context(), now_);
    EXPECT_EQ(fake_->calls.back() == "drain", !c.token_after.empty());
  }
}

TEST_F(AppTest, TheHandedInStoreKeepsTheToken) {
  auto kc = std::make_shared<secret::fake::Keychain>();
  kc->Put("lwd_k");
  saveToken("lwd_file");  // not read: the keychain store is the one handed in
  cfg_.AccountLabel = "Ana";
  auto a = make(std::make_shared<secret::Keyring>(kc));
  a->Step(base::Context(), now_);
  EXPECT_EQ(fake_->calls.back(), "drain");
  EXPECT_EQ(a->deviceToken(), "lwd_k");

  // A failed read is an empty token for now, logged, and asked again on the next call.
  a->forgetToken();
  kc->FailRead(base::Error("the keychain is locked"));
  EXPECT_EQ(a->deviceToken(), "");
  EXPECT_EQ(logged("could not read the device token"), 1u);
  // There is no forgetToken before the next lookup, so getting the token back shows that the
  // failed read was not kept as an empty token.
  kc->FailRead(std::nullopt);
  EXPECT_EQ(a->deviceToken(), "lwd_k");

  // A refusal clears the keychain item.
  fake_->drain_err = refusedWith(401);
  a->Step(base::Context(), now_);
  EXPECT_EQ(kc->Get(), std::nullopt);
  EXPECT_TRUE(a->SignedOutRecord().has_value());
  // The refusal clears the store that was handed in and leaves the token in the settings file as
  // it was.
  EXPECT_EQ(storedToken(), "lwd_file");

  EXPECT_EQ(App::tokenNote("keychain"), "");
  EXPECT_EQ(App::tokenNote("file"), "macOS Keychain was not available.");
}

// The tail moves when another install's log is newer by a full second or more. Ages of 2000 and
// 1500 ms are 0.5 s apart and keep the watched folder; 2000 and 1000 ms move it. The log of a is
// stamped first, so the short delay before b is stamped widens the gap a little and the one-second
// case does not fall just under the limit.
TEST_F(AppTest, FolderToWatch) {
  struct Case {
    const char* name;
    std::optional<base::Duration> a_age, b_age;  // ages of the two installs' newest logs; none: no log
    bool open;                                   // a report is open when the newer one shows
    bool moves;
  } cases[] = {
      {"0.5 s apart: the watched one stays", 2000ms, 1500ms, false, false},
      {"1 s apart: the newer one", 2000ms, 1000ms, false, true},
      {"newer, but a report is open: stays until it closes", 2000ms, 0ms, true, false},
      {"the watched one has no log", std::nullopt, 5000ms, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "games");
    *fake_ = {};
    sink_->Clear();
    // Only a has a log at the start, so each case begins with the App watching a.
    const wow::Install a = install("games/a", std::chrono::hours(1));
    const wow::Install b = install("games/b", std::nullopt);
    detected_ = {a, b};
    auto app = make();
    EXPECT_EQ(first_watch_, a.Logs) << "the only install with activity";
    EXPECT_EQ(app->Watching(), a.Logs);
    // Now both get their logs.
    fs::remove(fs::path(a.Logs) / "WoWCombatLog.txt");
    (void)install("games/a", c.a_age);
    (void)install("games/b", c.b_age);
    fake_->open = c.open;
    app->Step(base::Context(), now_);
    EXPECT_EQ(app->Watching(), c.moves ? b.Logs : a.Logs);
    EXPECT_EQ(fake_->watched, c.moves ? std::vector<std::string>{b.Logs} : std::vector<std::string>{});
    EXPECT_EQ(logged("the tail moved to a new game folder"), c.moves ? 1u : 0u);
    if (c.open) {
      fake_->open = false;
      // The time is the same as in the step before, so a refused move is simply tried again on the
      // next step, with no wait in between.
      app->Step(base::Context(), now_);
      EXPECT_EQ(app->Watching(), b.Logs) << "moved once the report closed";
    }
  }
}

TEST_F(AppTest, InstallsFromTheSettingsFirstAndOtherGamesDropped) {
  // No install: the data home.
  EXPECT_EQ(make()->Watching(), dirs_.Home.string());

  // Detection lists this install before the added one, so the reversed order expected below can
  // only come from the settings being read first. The added install is found both ways and must
  // appear once.
  const wow::Install detected = install("lutris/World of Warcraft", std::nullopt);
  const wow::Install added = install("mine", std::nullopt);
  const fs::path retail = dir_ / "retail" / "_retail_";
  fs::create_directories(retail / "WTF");
  // One entry of each kind: another variant of the game, the parent folder of a usable install,
  // and a folder that does not exist.
  cfg_.WoWPaths = {retail.string(), (dir_ / "mine").string(), (dir_ / "gone").string()};
  detected_ = {detected, added};
  auto a = make();
  const std::vector<wow::Install> want = {added, detected};
  EXPECT_EQ(a->Installs(), want);
  EXPECT_EQ(a->Watching(), added.Logs) << "no activity anywhere: the first install";
  ASSERT_EQ(logged("dropped a stored game folder that is not a Lumivar variant"), 1u);
  // The record carries the last part of the path, not the whole path.
  EXPECT_NE(sink_->WithMessage("dropped a stored game folder that is not a Lumivar variant")[0].find(R"("folder":"_retail_")"),
            std::string::npos);
  EXPECT_EQ(logged("a configured game folder is not readable"), 1u) << "the missing folder";
  // cfg_ was handed to the App but never saved by this test, so paths in the file could only come
  // from the App writing its list back.
  EXPECT_EQ(config::Load(dirs_.ConfigFile())->WoWPaths, std::vector<std::string>{}) << "the file is not rewritten";
}

// A report is forgotten only when it is done and started before the edge. One that started exactly
// at the edge stays, one a nanosecond older goes, and an unfinished one stays even an hour past
// it. The keys share the same leading stamp, so it is the stored start time that decides.
TEST_F(AppTest, PruneKeepsReportsOfTheRetention) {
  const base::Time edge = now_.Add(-kRetention);
  struct Report {
    std::string key;
    base::Time started;
    bool done;
    bool kept;
  } reports[] = {
      {"20231101-000000-00000001", edge, true, true},
      {"20231101-000000-00000002", edge.Add(-base::kNanosecond), true, false},
      {"20231101-000000-00000003", edge.Add(-base::kHour), false, true},
  };
  for (const Report& r : reports) {
    ASSERT_TRUE(state::Save(dirs_.State, state::Report{.Key = r.key, .StartedAt = r.started, .Done = r.done}));
  }
  auto a = make();
  // No step has run yet, so the pruning has to happen while the App is being built.
  for (const Report& r : reports) EXPECT_EQ(fs::exists(dirs_.State / (r.key + ".json")), r.kept) << r.key;
  ASSERT_EQ(logged("forgot reports older than the retention"), 1u);
  EXPECT_NE(sink_->WithMessage("forgot reports older than the retention")[0].find(R"("reports":1,"retention":"4320h0m0s")"),
            std::string::npos);
}

// UpdatedTo names the running version when the record holds a different one, or when there is no
// record but the marker shows an earlier run. A blank record without the marker counts as a first
// install, and the trailing newline is ignored in the comparison.
TEST_F(AppTest, VersionRecordAndFirstClose) {
  // The case with another version relies on the build version not being 0.1.0.
  const std::string v(BuildVersion());
  struct Case {
    const char* name;
    std::optional<std::string> last;  // "last-version" before the start
    bool marker;                      // "tray-notice-seen" exists
    std::string updated_to;
  } cases[] = {
      {"first install", std::nullopt, false, ""},
      {"ran before the record was kept", std::nullopt, true, v},
      {"another version", "0.1.0\n", true, v},
      {"same version", v + "\n", true, ""},
      {"blank record", "  \n", false, ""},
  };
  for (const Case& c : cases) {
    fs::remove(dirs_.Home / "last-version");
    fs::remove(dirs_.Home / "tray-notice-seen");
    if (c.last) {
      ASSERT_TRUE(base::file::WriteAtomic(dirs_.Home / "last-version", *c.last));
    }
    if (c.marker) {
      ASSERT_TRUE(base::file::WriteAtomic(dirs_.Home / "tray-notice-seen", ""));
    }
    auto a = make();
    EXPECT_EQ(a->UpdatedTo(), c.updated_to) << c.name;
    // Building the App rewrites the record in each case, so the next start compares against this
    // version.
    EXPECT_EQ(base::file::ReadFile(dirs_.Home / "last-version").value_or(""), v + "\n") << c.name;
    EXPECT_EQ(a->WindowToken().size(), 32u);
    EXPECT_EQ(a->WindowToken().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // The first call answers from the marker file and leaves one behind if it was missing. The
    // second call is false even when the first was true.
    EXPECT_EQ(a->FirstClose(), !c.marker) << c.name;
    EXPECT_FALSE(a->FirstClose()) << c.name << ": once per process";
    struct stat st {};
    ASSERT_EQ(::stat((dirs_.Home / "tray-notice-seen").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// The release feed as the self-updater sees it: answers by address, every address asked kept.
struct StubFeed : updater::HTTPClient {
  // An address without an entry gets a 404 answer and not a transport error. The list of addresses
  // needs no lock, because the self-update check finishes inside Step on the caller's thread.
  std::map<std::string, updater::HTTPAnswer> answers;
  std::vector<std::string> asked;
  base::Result<updater::HTTPAnswer> Get(const base::Context&, const std::string& url,
                                        const std::vector<std::pair<std::string, std::string>>&, size_t) override {
    asked.push_back(url);
    auto it = answers.find(url);
    if (it == answers.end()) return updater::HTTPAnswer{.Status = 404};
    return it->second;
  }
};

TEST_F(AppTest, TheUpdateCheckRunsWhilePaired) {
  const updater::testkeys::KeyPair key;
  auto feed = std::make_shared<StubFeed>();
  // The local name does not hide the namespace in base::Context(), since a name before :: is
  // looked up only among namespaces, types and templates.
  const std::string base = "https://feed.example/dl";
  const std::string name = "lumivarwexal-companion_darwin_universal.app.zip";
  feed->answers[base + "/companion/latest.json"] = {
      .Status = 200,
      .Body = R"({"schema":1,"family":"companion","tag_name":"companion-v99.0.0","assets":[)"
              R"({"name":")" + name + R"(","browser_download_url":")" + base + R"(/a.zip"},)"
              R"({"name":")" + name + R"(.minisig","browser_download_url":")" + base + R"(/a.zip.minisig"}]})"};
  feed->answers[base + "/a.zip"] = {.Status = 200, .Body = "new build"};
  // The signature covers the exact bytes of the archive's body, so both strings have to change
  // together.
  feed->answers[base + "/a.zip.minisig"] = {.Status = 200, .Body = key.Sign("new build")};
  updater_ = {.FeedBase = base, .HTTP = feed, .PublicKey = key.PublicText()};

  // Not paired: the feed is not asked.
  saveToken("");
  auto a = make();
  a->Step(base::Context(), now_);
  EXPECT_TRUE(feed->asked.empty());
  ASSERT_TRUE(a->Close());

  // Paired: the check runs at the end of the step and stages into the update folder.
  saveToken("lwd_a");
  // The new App is built before the assignment destroys the old one, which is why the old one is
  // closed first.
  a = make();
  a->Step(base::Context(), now_);
  // One check makes three requests: the manifest, the archive and its signature.
  EXPECT_EQ(feed->asked.size(), 3u);
  EXPECT_EQ(logged("an update is ready and will be applied on the next launch"), 1u);
  EXPECT_EQ(base::testing::ReadFile(updater::PendingPath(dirs_.Update)), "new build");
  a->Step(base::Context(), now_.Add(base::kSecond));  // not again before six hours
  EXPECT_EQ(feed->asked.size(), 3u);
  ASSERT_TRUE(a->Close());

  // A failed check is logged under its key.
  feed->answers[base + "/companion/latest.json"] = {.Status = 500};
  a = make();
  // This step has the same time as the first paired one and still asks the feed, so the six-hour
  // wait belongs to the App object and does not carry over to a new one.
  a->Step(base::Context(), now_);
  ASSERT_EQ(logged("the update check failed"), 1u);
  EXPECT_NE(sink_->WithMessage("the update check failed")[0].find(
                R"("err":"the release feed answered 500 for the companion manifest")"),
            std::string::npos);
  ASSERT_TRUE(a->Close());
}

}  // namespace
}  // namespace app

namespace app {
namespace {

// Unlike the self-update check, this cycle also runs on a device that is not paired. The second
// step comes one second later and must not start another cycle.
TEST_F(AppTest, AnAddonUpdateCycleRunsInTheBackgroundWhenDue) {
  const updater::testkeys::KeyPair key;
  addons_.FeedBase = "https://feed.example/dl";
  addons_.PublicKey = key.PublicText();
  // Not paired, and at most one cycle until the next look is due.
  saveToken("");
  auto a = make();
  a->Step(base::Context(), now_);
  a->Step(base::Context(), now_.Add(base::kSecond));
  // The cycle may still be running when Step returns, so the App is closed before the request
  // count and the log are read.
  ASSERT_TRUE(a->Close());
  EXPECT_EQ(addonFeed_->asked.load(), 2);  // the addon and the data manifests
  // The 404 answers are treated as there being no release to install.
  EXPECT_EQ(logged("the update check found no signed addon release"), 1u);

  // Turned off in the settings: no cycle.
  cfg_.KeepAddonUpdated = false;
  a = make();
  a->Step(base::Context(), now_);
  ASSERT_TRUE(a->Close());
  // The counter is shared by both Apps, so a total still at 2 means the second one asked for
  // nothing.
  EXPECT_EQ(addonFeed_->asked.load(), 2);
}

}  // namespace
}  // namespace app
