/*
 * Routes SIGINT and SIGTERM through a pipe to a thread that calls the cancel function. Start
 * claims the process-wide write descriptor before it installs the handlers. Stop puts the old
 * handlers back first, then sends the quit byte, joins the thread and closes the pipe. The earlier
 * signal actions sit in a global array, which is why only one notifier can run at a time.
 */
#include "companion/cmd/lumivarwexal-companion/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/file.h"

namespace launcher {

namespace {

constexpr char kSignalled = 's';
constexpr char kQuit = 'q';
constexpr int kSignals[] = {SIGINT, SIGTERM};

std::atomic<int> g_write_fd{-1};
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];

void onSignal(int) {
  // The write may change errno, which the interrupted code could be about to read.
  const int saved = errno;
  const int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char b = kSignalled;
    (void)!::write(fd, &b, 1);  // non-blocking: a full pipe already holds a wake-up
  }
  errno = saved;
}

}  // namespace

base::Result<std::unique_ptr<SignalNotifier>> SignalNotifier::Start(base::CancelFunc cancel) {
  int fds[2];
  if (::pipe(fds) != 0) return base::Fail(base::file::SysError("pipe", "signals", errno));
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  int expected = -1;
  // The swap succeeds only from -1, so a second notifier closes its own pipe and fails before it
  // can overwrite g_previous.
  if (!g_write_fd.compare_exchange_strong(expected, fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Fail("signals: already watched");
  }
  std::unique_ptr<SignalNotifier> n(new SignalNotifier());
  n->read_fd_ = fds[0];
  n->write_fd_ = fds[1];
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &g_previous[i]);
  n->watcher_ = std::thread([raw = n.get(), cancel] { raw->watch(cancel); });
  return n;
}

void SignalNotifier::watch(base::CancelFunc cancel) {
  for (;;) {
    char b = 0;
    const ssize_t got = ::read(read_fd_, &b, 1);
    if (got < 0 && errno == EINTR) continue;
    // End of file or a read error ends the thread just as the quit byte does; a signal byte loops,
    // so a second signal calls cancel again.
    if (got <= 0 || b == kQuit) return;
    cancel();
  }
}

void SignalNotifier::Stop() {
  if (stopped_) return;
  stopped_ = true;
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  g_write_fd.store(-1);
  // The handlers are gone, so this byte is the last one the watcher reads (a pipe keeps order).
  const char b = kQuit;
  while (::write(write_fd_, &b, 1) < 0 && (errno == EINTR || errno == EAGAIN)) {
    struct pollfd p {write_fd_, POLLOUT, 0};
    ::poll(&p, 1, 100);  // the watcher is draining a full pipe
  }
  // The join precedes the closes because the watcher may still be reading read_fd_.
  if (watcher_.joinable()) watcher_.join();
  ::close(read_fd_);
  ::close(write_fd_);
}

}  // namespace launcher
