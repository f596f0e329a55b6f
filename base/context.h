// Cancellable contexts: a stop signal shared down a tree of contexts, an optional deadline, and the
// reason a context ended.
//
//   base::Context ctx;                                  // the background context: never ends
//   auto [child, cancel] = base::WithTimeout(ctx, 120 * base::kSecond);
//   ... if (auto err = child.Err()) return base::Fail(*err);
//   cancel();                                           // ends child and everything made from it
//
// A context ends when it is cancelled, when its parent ends (it then reports the parent's reason) or
// when its deadline passes. Deadlines are checked lazily: `Err` and `Sleep` look at the clock, and a
// context whose deadline passed reports "context deadline exceeded" from then on. Contexts are cheap to
// copy; copies share one state and are safe to use from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace base {

// The two reasons a context ends by itself, compared by identity.
extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

using SteadyTime = std::chrono::steady_clock::time_point;

class Context {
 public:
  // The background context: never cancelled, no deadline.
  Context();

  // Why the context ended, or nullopt while it is live.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }

  // The earliest deadline of this context and its parents, if any.
  std::optional<SteadyTime> Deadline() const;

  // Requested when the context is cancelled (directly or through a parent). A passed deadline does not
  // request it by itself; code that waits should use Sleep or Wait, which watch the deadline too.
  std::stop_token StopToken() const;

  // Waits for `d`, or until the context ends. Returns the context's reason when it ended first.
  Status Sleep(Duration d) const;

  struct State;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, SteadyTime);
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Ends the context it was made with (and every context made from that one). Calling it again, or after the
// context ended otherwise, does nothing. An optional cause replaces "context canceled" as the reason.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  void operator()(const Error& cause) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, SteadyTime);
  explicit CancelFunc(std::shared_ptr<Context::State> state) : state_(std::move(state)) {}
  std::shared_ptr<Context::State> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// True for the context's own reasons (cancellation or a passed deadline), through wraps.
inline bool IsContextError(const Error& err) { return err.Is(kCanceled) || err.Is(kDeadlineExceeded); }

}  // namespace base
