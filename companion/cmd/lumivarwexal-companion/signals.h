// Interrupt and terminate signals turned into the cancellation of a context.
//
// The handlers only write a byte to a pipe (the one thing a signal handler may safely do); a watcher
// thread reads it and cancels. Any thread may take the signal, so it does not matter which threads
// exist when the notification starts.
#pragma once

#include <memory>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace launcher {

class SignalNotifier {
 public:
  // Starts catching SIGINT and SIGTERM; each cancels `cancel`'s context. One notifier at a time.
  static base::Result<std::unique_ptr<SignalNotifier>> Start(base::CancelFunc cancel);
  ~SignalNotifier() { Stop(); }
  SignalNotifier(const SignalNotifier&) = delete;
  SignalNotifier& operator=(const SignalNotifier&) = delete;

  // Puts the signals' earlier handling back and ends the watcher. Stopping again does nothing.
  void Stop();

 private:
  SignalNotifier() = default;
  void watch(base::CancelFunc cancel);

  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread watcher_;
  bool stopped_ = false;
};

}  // namespace launcher
