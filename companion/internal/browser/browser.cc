/*
 * Checks a link against a short list of allowed forms and passes it to a system command without a
 * shell in between. Open runs Check first, then takes the replaceable start function, or
 * StartCommand when none is set, and adds its own prefix to a failure. The start function is the
 * one piece of shared state and is guarded by a mutex. StartCommand leaves a detached thread
 * behind for each child it started.
 */
#include "companion/internal/browser/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "base/url.h"

extern char** environ;

namespace browser {

const base::Error kErrNotAllowed("only https links are opened");

namespace {

// The host without its port and without IPv6 brackets.
std::string_view hostName(std::string_view host) {
  // "[::1]:5123" loses ":5123" here and its brackets below, giving "::1". In "[::1]" the text
  // after the last colon is "1]", which is no port, so nothing is cut.
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos && base::ValidOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

std::mutex startMu;
StartFunc startFn;  // startMu; empty: StartCommand

}  // namespace

base::Status Check(std::string_view link) {
  // Whatever the parser refuses is refused here as well, with this component's one reason.
  const auto l = base::ParseURL(link);
  if (!l || l->host.empty() || l->hasUser) return base::Fail(kErrNotAllowed);
  if (l->scheme == "https") return base::Ok();
  if (l->scheme == "http") {
    const std::string_view name = hostName(l->host);
    if (name == "localhost" || name == "127.0.0.1" || name == "::1") return base::Ok();
  }
  return base::Fail(kErrNotAllowed);
}

base::Status Open(std::string_view link) {
  if (auto s = Check(link); !s) return s;
  StartFunc start;
  {
    // Copied under the lock and called outside it, so a slow start function does not block
    // SetStart, and one that calls SetStart itself does not deadlock.
    std::lock_guard lock(startMu);
    start = startFn;
  }
  const std::vector<std::string> args{std::string(link)};
  auto started = start ? start("open", args) : StartCommand("open", args);
  if (!started) return base::Fail(base::Wrap(started.error(), "open the browser"));
  return base::Ok();
}

base::Status StartCommand(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  // posix_spawnp wants a null-terminated array of mutable pointers. They point into argv, which
  // must not change or go away before the call.
  std::vector<char*> ptrs;
  for (std::string& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = 0;
  // The error number is the return value, so err is used for the reason and not errno.
  const int err = ::posix_spawnp(&pid, name.c_str(), &actions, nullptr, ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return base::Fail("start {}: {}", name, std::strerror(err));
  // An ended child stays a zombie until it is waited for. The loop repeats a wait that a signal
  // interrupted, and pid is captured by value because this function returns first.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return base::Ok();
}

StartFunc SetStart(StartFunc start) {
  std::lock_guard lock(startMu);
  return std::exchange(startFn, std::move(start));
}

}  // namespace browser
