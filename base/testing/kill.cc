/*
 * Runs a helper process with a pipe on descriptor 3, waits for its first byte, lets it work, kills
 * it and then decodes what it left in the pipe. The parent closes its own write end right after
 * the spawn, so the child's death brings end of file.
 */
#include "base/testing/kill.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace base::testing {

namespace {

// Reads until end of file (or `want` bytes when want > 0), waiting at most `timeout` for each read.
Status readPipe(int fd, std::string* out, size_t want, int timeout_ms) {
  char buf[4096];
  for (;;) {
    if (want > 0 && out->size() >= want) return Ok();
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail("poll: {}", std::strerror(errno));
    }
    if (r == 0) return Fail("the child did not answer in time");
    // Never takes more than want, so reading the ready byte leaves the values behind it in the
    // pipe for the second call.
    const ssize_t n = ::read(fd, buf, want > 0 ? std::min(sizeof buf, want - out->size()) : sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("read the pipe: {}", std::strerror(errno));
    }
    if (n == 0) return want > 0 ? Fail("the child ended before it was ready") : Ok();
    out->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::vector<int64_t>> RunAndKill(std::vector<std::string> argv, std::chrono::microseconds run_for) {
  int fds[2];
  // Close-on-exec keeps the original descriptors out of the child; the duplicate made as 3 does
  // not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: {}", std::strerror(errno));
  // Must come before the pointers are collected, as growing argv may move its strings.
  argv.push_back("3");
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  pid_t pid = 0;
  // Returns the error number instead of setting errno.
  const int err = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    return Fail("spawn {}: {}", argv[0], std::strerror(err));
  }

  std::string ready;
  Status started = readPipe(fds[0], &ready, 1, 10'000);
  if (started) std::this_thread::sleep_for(run_for);
  ::kill(pid, SIGKILL);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  std::string data;
  // Bytes already in the pipe outlive their writer, so they can be read after the kill.
  Status drained = started ? readPipe(fds[0], &data, 0, 10'000) : started;
  ::close(fds[0]);
  if (!drained) return Fail(drained.error());
  // A child that exited before the signal shows an exit status here, and the run counts as failed.
  if (!WIFSIGNALED(wstatus) || WTERMSIG(wstatus) != SIGKILL) {
    return Fail("the child ended by itself (status {})", wstatus);
  }
  // The division drops a value cut short by the kill: 20 bytes give two values.
  std::vector<int64_t> values(data.size() / sizeof(int64_t));
  if (!values.empty()) std::memcpy(values.data(), data.data(), values.size() * sizeof(int64_t));
  return values;
}

}  // namespace base::testing
