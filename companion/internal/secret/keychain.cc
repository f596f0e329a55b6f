// The keychain layer over a `security`-style command: one run per operation, the secret passed on
// standard input (hex-encoded, so no byte of it can change the command line that carries it).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/text.h"
#include "companion/internal/secret/secret.h"

extern char** environ;

namespace secret {

const base::Error kErrNoItem("the specified item could not be found in the keychain");

namespace {

// The exit status of the tool for an item that does not exist.
constexpr int kStatusNoItem = 44;
// Output beyond this is read and dropped.
constexpr size_t kMaxOutput = size_t{1} << 20;

struct Ran {
  int status = 0;
  std::string out;
  std::string err;
};

// Closes the descriptors it holds when it goes out of scope.
struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void close(int& fd) {
    if (fd < 0) return;
    ::close(fd);
    std::replace(fds.begin(), fds.end(), fd, -1);
    fd = -1;
  }
};

base::Error sysFail(std::string_view what, int errnum) { return base::Errorf("{}: {}", what, std::strerror(errnum)); }

// Runs argv with `input` on standard input and collects standard output and error. Fails when the
// command cannot be started, when it runs longer than `limit` (it is killed) and when it ends by a
// signal; an exit status is an answer, not a failure.
base::Result<Ran> run(const std::vector<std::string>& argv, std::string_view input, base::Duration limit) {
  const std::string& name = argv.front();
  Fds held;
  // Standard input is a socket so that a command that exits without reading it cannot raise SIGPIPE
  // in this process: the writes use MSG_NOSIGNAL.
  int in[2], out[2], err[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return base::Fail(sysFail("socketpair", errno));
  held.fds.insert(held.fds.end(), {in[0], in[1]});
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Fail(sysFail("pipe", errno));
  held.fds.insert(held.fds.end(), {out[0], out[1]});
  if (::pipe2(err, O_CLOEXEC) != 0) return base::Fail(sysFail("pipe", errno));
  held.fds.insert(held.fds.end(), {err[0], err[1]});

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[1], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, name.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return base::Fail(sysFail("run " + name, spawned));
  held.close(in[1]);
  held.close(out[1]);
  held.close(err[1]);
  for (int fd : {in[0], out[0], err[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

  Ran ran;
  size_t sent = 0;
  if (input.empty()) held.close(in[0]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  while (out[0] >= 0 || err[0] >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p[3];
    nfds_t n = 0;
    int* which[3];
    for (int* fd : {&in[0], &out[0], &err[0]}) {
      if (*fd < 0) continue;
      p[n] = pollfd{*fd, static_cast<short>(fd == &in[0] ? POLLOUT : POLLIN), 0};
      which[n++] = fd;
    }
    const int r = ::poll(p, n, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (r < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return base::Fail(sysFail("poll", e));
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      int& fd = *which[i];
      if (which[i] == &in[0]) {
        const ssize_t w = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) sent += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) held.close(fd);  // the command stopped reading
        if (fd >= 0 && sent == input.size()) held.close(fd);
        continue;
      }
      std::string& into = which[i] == &out[0] ? ran.out : ran.err;
      char buf[4096];
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        const size_t room = kMaxOutput - std::min(kMaxOutput, into.size());
        into.append(buf, std::min(room, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        held.close(fd);
      }
    }
  }
  // A command that closed its output may still be running: it gets the rest of the time limit.
  int wstatus = 0;
  for (;;) {
    const pid_t w = ::waitpid(pid, &wstatus, timedOut ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) return base::Fail(sysFail("wait for " + name, errno));
    if (w == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        timedOut = true;
        ::kill(pid, SIGKILL);
      } else {
        ::usleep(2000);
      }
    }
  }
  if (timedOut) {
    return base::Fail("{} did not finish within {} ms", name,
                      std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  }
  if (WIFSIGNALED(wstatus)) return base::Fail("{} ended by signal {}", name, WTERMSIG(wstatus));
  ran.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return ran;
}

// "<program> <operation>: exit status N: <first line of standard error>". The line is left out when it
// repeats `hidden` (the encoded secret of a write), so the secret cannot reach an error text.
base::Error toolFailure(const std::string& program, std::string_view op, const Ran& ran, std::string_view hidden = {}) {
  std::string_view said = base::TrimSpace(ran.err);
  said = said.substr(0, said.find('\n'));
  said = base::CutUTF8(said, 200);
  if (!hidden.empty() && ran.err.find(hidden) != std::string::npos) said = {};
  if (said.empty()) return base::Errorf("{} {}: exit status {}", program, op, ran.status);
  return base::Errorf("{} {}: exit status {}: {}", program, op, ran.status, said);
}

std::string hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

// A word of the tool's interactive command line: only the fixed service and account names pass through
// here, and they hold neither quotes nor backslashes.
std::string quoted(std::string_view word) { return "\"" + std::string(word) + "\""; }

class ToolKeychainImpl : public Keychain {
 public:
  explicit ToolKeychainImpl(ToolOptions o) : o_(std::move(o)) {}

  base::Result<std::string> ReadSecret(std::string_view service, std::string_view account) override {
    const std::string op = "find-generic-password";
    auto ran = run({o_.program, op, "-s", std::string(service), "-a", std::string(account), "-w"}, {}, o_.limit);
    if (!ran) return base::Fail(ran.error());
    if (ran->status == kStatusNoItem) return base::Fail(kErrNoItem);
    if (ran->status != 0) return base::Fail(toolFailure(o_.program, op, *ran));
    std::string secret = std::move(ran->out);
    if (secret.ends_with('\n')) secret.pop_back();
    return secret;
  }

  base::Status WriteSecret(std::string_view service, std::string_view account, std::string_view secret) override {
    const std::string op = "add-generic-password";
    const std::string encoded = hex(secret);
    const std::string line = op + " -U -s " + quoted(service) + " -a " + quoted(account) + " -X " + encoded + "\n";
    auto ran = run({o_.program, "-i"}, line, o_.limit);
    if (!ran) return base::Fail(ran.error());
    if (ran->status != 0) return base::Fail(toolFailure(o_.program, op, *ran, encoded));
    return base::Ok();
  }

  base::Status DeleteItem(std::string_view service, std::string_view account) override {
    const std::string op = "delete-generic-password";
    auto ran = run({o_.program, op, "-s", std::string(service), "-a", std::string(account)}, {}, o_.limit);
    if (!ran) return base::Fail(ran.error());
    if (ran->status == kStatusNoItem) return base::Fail(kErrNoItem);
    if (ran->status != 0) return base::Fail(toolFailure(o_.program, op, *ran));
    return base::Ok();
  }

 private:
  ToolOptions o_;
};

}  // namespace

std::shared_ptr<Keychain> ToolKeychain(ToolOptions options) {
  return std::make_shared<ToolKeychainImpl>(std::move(options));
}

}  // namespace secret
