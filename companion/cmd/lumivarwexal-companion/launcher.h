// lumivarwexal-companion's start-up and shutdown: the command line, the data folders and the log, the
// instance lock (a second launch hands over to the running one), the settings, then the running core
// until an interrupt or terminate signal, and the shutdown in order.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "companion/internal/config/config.h"
#include "companion/internal/instance/instance.h"
#include "companion/internal/paths/paths.h"
#include "companion/internal/secret/secret.h"

namespace launcher {

// The program's version (set when the program is built).
std::string_view BuildVersion();

// The program's name, as the flag set and the final failure line show it.
inline constexpr const char* kProgram = "lumivarwexal-companion";

struct Flags {
  bool headless = false;   // -headless: no tray, no window; the window address is printed
  bool debug = false;      // -debug: log at debug level
  bool version = false;    // -version: print the version and exit
  bool uninstall = false;  // -uninstall: exit at once (nothing to remove on this system)
};

// Parses the arguments after the program's name. Messages and usage go to `out`; a request for help is
// a failure (kErrHelp).
base::Result<Flags> ParseFlags(const std::vector<std::string>& args, std::ostream& out);

// The one shared reference to the instance lock currently held. Releasing for a relaunch, taking the lock
// again after a failed one, and the release on the way out all go through it.
class LockCell {
 public:
  explicit LockCell(std::unique_ptr<instance::Lock> lock) : lock_(std::move(lock)) {}
  // Releases the lock held now, if any (releasing twice does nothing).
  base::Status Release();
  // Takes the lock of `home` again; on success it becomes the cell's lock, on failure the cell is unchanged.
  base::Status Retake(const std::filesystem::path& home);
  base::Status PublishURL(std::string_view url);

 private:
  std::mutex mu_;
  std::unique_ptr<instance::Lock> lock_;
};

// What the launcher runs between start-up and shutdown: the application object with its window server
// and its once-a-second loop. Built by Seams::build_core once the settings are loaded.
class Core {
 public:
  virtual ~Core() = default;
  // The window address to publish for a second launch and to print in headless mode; empty: none.
  virtual std::string WindowURL() const = 0;
  // The window server's listening address (host and port) for the log; empty: none.
  virtual std::string ListenAddress() const = 0;
  // The application loop: runs on a background thread until `ctx` ends.
  virtual void Run(const base::Context& ctx) = 0;
  // After the loop returned: closes the window server, then the application object.
  virtual void Close() = 0;
};

struct CoreInputs {
  const paths::Dirs& dirs;
  const config::Config& config;
  base::log::Logger log;  // the process's logger, without a component
  std::shared_ptr<secret::Store> secret;  // the device-token store chosen at start-up
  bool headless = false;
};

// The places where later parts plug in; empty members take the defaults described here.
struct Seams {
  // Shows a link in the default browser (the hand-off to a running instance). Default: browser::Open.
  std::function<base::Status(std::string_view link)> open_link;
  // The keychain the device-token store probes and uses. Default: the system's keychain tool.
  std::shared_ptr<secret::Keychain> keychain;
  // Builds the application object and its window server. Default: AppCore. A core seam that gives no
  // core gets one without a window that only waits for the shared context.
  std::function<base::Result<std::unique_ptr<Core>>(const CoreInputs&)> build_core;
  // The running program's path, for applying a staged self-update. Default: the process's own
  // executable; an empty path skips the step.
  std::function<std::filesystem::path()> executable;
  // The key a staged self-update must be signed with. Default: the build's release-signing key.
  std::optional<std::string> release_key;
  // Starts the new build after a self-update. Default: updater::StartDetached.
  std::function<base::Status(const std::filesystem::path& path, const std::vector<std::string>& args,
                             const std::filesystem::path& dir)>
      start;
};

// The application object over the loaded settings and the device-token store of the inputs.
// It has no window yet: its window address and listening address are empty.
base::Result<std::unique_ptr<Core>> AppCore(const CoreInputs& in);

// The whole program after its name: `args` are the arguments, `out` is standard output. The failure to
// print on standard error, or none (exit status 0). In headless mode a signal ends it with the shared
// context's failure, "context canceled", after the orderly shutdown.
base::Status Run(const std::vector<std::string>& args, std::ostream& out, const Seams& seams = {});

// Run over the process's arguments and streams; prints "lumivarwexal-companion: <failure>" on standard
// error and gives the exit status.
int Main(int argc, char** argv);

}  // namespace launcher
