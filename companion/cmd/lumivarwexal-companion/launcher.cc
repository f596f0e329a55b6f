#include "companion/cmd/lumivarwexal-companion/launcher.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <thread>
#include <utility>

#include "companion/cmd/lumivarwexal-companion/flags.h"
#include "companion/cmd/lumivarwexal-companion/signals.h"
#include "companion/internal/app/app.h"
#include "companion/internal/browser/browser.h"
#include "companion/internal/logging/logging.h"
#include "companion/internal/updater/updater.h"

#ifndef LW_BUILD_VERSION
#define LW_BUILD_VERSION "0.0.0"
#endif

namespace launcher {

namespace {

// Runs a closing step when the scope ends; steps run in the reverse order of their registration.
template <typename F>
class Defer {
 public:
  explicit Defer(F f) : f_(std::move(f)) {}
  ~Defer() { f_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F f_;
};

// The core until the application object exists: no window, and a loop that only waits for the end.
class WaitingCore : public Core {
 public:
  std::string WindowURL() const override { return {}; }
  std::string ListenAddress() const override { return {}; }
  void Run(const base::Context& ctx) override {
    while (!ctx.Done()) (void)ctx.Sleep(base::kHour);
  }
  void Close() override {}
};

// A second launch: show the running instance's window (when it published one) and end without failure.
base::Status handOff(const base::log::Logger& log, const paths::Dirs& dirs, const Seams& seams) {
  log.Info("the companion is already running; showing its window");
  const std::string url = instance::RunningURL(dirs.Home);
  if (!url.empty()) {
    if (auto s = seams.open_link ? seams.open_link(url) : browser::Open(url); !s) log.Warn("could not open the running companion's window", {{"err", s.error()}});
  }
  return base::Ok();
}

// The path the system started this program from (empty when it cannot be told).
std::filesystem::path ownExecutable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty() || !p.is_absolute()) return {};
  return p;
}

// The desktop shell's place on the main thread. Until the tray and the window exist every launch runs
// as a headless one does: it waits for the shared context to end and gives the context's failure.
base::Status runShell(const base::Context& ctx) {
  while (!ctx.Done()) (void)ctx.Sleep(base::kHour);
  return base::Fail(*ctx.Err());
}

// The application object; the window server joins it later (closed before the object).
class AppCoreImpl : public Core {
 public:
  explicit AppCoreImpl(std::unique_ptr<app::App> app) : app_(std::move(app)) {}
  std::string WindowURL() const override { return {}; }
  std::string ListenAddress() const override { return {}; }
  void Run(const base::Context& ctx) override { (void)app_->Run(ctx); }
  void Close() override { (void)app_->Close(); }

 private:
  std::unique_ptr<app::App> app_;
};

}  // namespace

base::Result<std::unique_ptr<Core>> AppCore(const CoreInputs& in) {
  auto a = app::App::New({.Dirs = in.dirs, .Config = in.config, .Secret = in.secret, .Log = in.log});
  if (!a) return base::Fail(a.error());
  return std::unique_ptr<Core>(std::make_unique<AppCoreImpl>(std::move(*a)));
}

std::string_view BuildVersion() { return LW_BUILD_VERSION; }

base::Result<Flags> ParseFlags(const std::vector<std::string>& args, std::ostream& out) {
  Flags f;
  FlagSet set(kProgram, &out);
  set.Bool("headless", &f.headless, false, "run without a tray icon or a window");
  set.Bool("debug", &f.debug, false, "log at debug level");
  set.Bool("version", &f.version, false, "print the version and exit");
  // The installer's relaunch flags ("installed", "open-at-login", "eject", "trash-download") are declared
  // here, between "version" and "uninstall", once the installer exists.
  set.Bool("uninstall", &f.uninstall, false,
           "remove the companion from this Windows account (Apps & Features runs this)");
  if (auto s = set.Parse(args); !s) return base::Fail(s.error());
  return f;
}

base::Status LockCell::Release() {
  std::lock_guard lock(mu_);
  return lock_ ? lock_->Release() : base::Ok();
}

base::Status LockCell::Retake(const std::filesystem::path& home) {
  auto taken = instance::Acquire(home);
  if (!taken) return base::Fail(taken.error());
  std::lock_guard lock(mu_);
  lock_ = std::move(*taken);
  return base::Ok();
}

base::Status LockCell::PublishURL(std::string_view url) {
  std::lock_guard lock(mu_);
  if (!lock_) return base::Fail("publish the window address: no instance lock is held");
  return lock_->PublishURL(url);
}

base::Status Run(const std::vector<std::string>& args, std::ostream& out, const Seams& seams) {
  auto flags = ParseFlags(args, out);
  if (!flags) return base::Fail(flags.error());
  if (flags->version) {
    out << BuildVersion() << "\n" << std::flush;
    return base::Ok();
  }
  if (flags->uninstall) return base::Ok();  // nothing is registered with this system

  auto dirs = paths::Resolve();
  if (!dirs) return base::Fail(dirs.error());
  auto log = logging::New(dirs->Logs, flags->debug);
  if (!log) return base::Fail(log.error());
  Defer close_log([&] { (void)log->file->Close(); });
  const base::log::Logger mainlog = log->logger.With({{"component", "main"}});
  mainlog.Info("launching", {{"version", BuildVersion()}, {"pid", ::getpid()}});

  auto acquired = instance::Acquire(dirs->Home);
  if (!acquired) {
    if (acquired.error().Is(instance::kErrRunning)) return handOff(mainlog, *dirs, seams);
    return base::Fail(acquired.error());
  }
  LockCell lock(std::move(*acquired));
  Defer release_lock([&] { (void)lock.Release(); });

  // The move into Applications (unless headless) comes here, with lock.Release and lock.Retake as its
  // release and retake operations.

  // A staged self-update replaces this build and is started in its place; this process then ends.
  if (const auto exe = seams.executable ? seams.executable() : ownExecutable(); !exe.empty()) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    bool retake_failed = false;
    const bool relaunched = updater::ApplyAndRelaunch(
        dirs->Update, seams.release_key ? *seams.release_key : std::string(updater::ReleasePublicKey()), exe, args, cwd, log->logger,
        seams.start ? seams.start : updater::StartDetached, [&] { (void)lock.Release(); },
        [&] {
          if (auto s = lock.Retake(dirs->Home); !s) {
            mainlog.Error("could not take the instance lock again after a failed relaunch", {{"err", s.error()}});
            retake_failed = true;
          }
        });
    if (relaunched) return base::Ok();
    // Another instance took the lock between the failed start and the retry: do not run beside it.
    if (retake_failed) return handOff(mainlog, *dirs, seams);
  }

  auto cfg = config::Load(dirs->ConfigFile());
  if (!cfg) return base::Fail(cfg.error());
  // The device-token store, chosen once for the whole run, and a token left in the settings file moved
  // into the keychain.
  std::shared_ptr<secret::Store> store =
      seams.keychain ? secret::Open(dirs->ConfigFile(), seams.keychain) : secret::Open(dirs->ConfigFile());
  if (auto s = secret::Migrate(*store, dirs->ConfigFile()); !s) {
    mainlog.Warn("could not move the device token into the keychain", {{"err", s.error()}});
  }

  const CoreInputs inputs{
      .dirs = *dirs, .config = *cfg, .log = log->logger, .secret = store, .headless = flags->headless};
  auto built = seams.build_core ? seams.build_core(inputs) : AppCore(inputs);
  if (!built) return base::Fail(built.error());
  std::unique_ptr<Core> core = std::move(*built);
  if (!core) core = std::make_unique<WaitingCore>();
  Defer close_core([&] { core->Close(); });

  const std::string url = core->WindowURL();
  if (!url.empty()) {
    if (auto s = lock.PublishURL(url); !s) {
      mainlog.Warn("could not publish the window address for a second launch", {{"err", s.error()}});
    }
  }

  // The shared context. Signals are caught from here on, before the companion says it runs, so a
  // signal after that record always takes the orderly way out.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto signals = SignalNotifier::Start(cancel);
  if (!signals) return base::Fail(signals.error());
  Defer stop_signals([&] { (*signals)->Stop(); });

  if (const std::string ui = core->ListenAddress(); !ui.empty()) {
    mainlog.Info("the companion is running", {{"version", BuildVersion()}, {"home", dirs->Home.string()}, {"ui", ui}});
  } else {
    mainlog.Info("the companion is running", {{"version", BuildVersion()}, {"home", dirs->Home.string()}});
  }
  if (flags->headless && !url.empty()) out << "Companion UI: " << url << "\n" << std::flush;

  std::thread loop([&core, loop_ctx = ctx] { core->Run(loop_ctx); });
  Defer wait_loop([&] {
    cancel();
    loop.join();
  });

  // The installer's post-install clean-up starts here when the program was just moved into place.

  return runShell(ctx);
  // On the way out: cancel and wait for the loop, stop the signals, close the core, release the lock
  // (removing the published address), close the log.
}

int Main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const base::Status result = Run(args, std::cout);
  std::cout.flush();
  if (!result) {
    std::cerr << kProgram << ": " << result.error().message() << "\n" << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace launcher
