/*
 * Builds a tree of contexts out of shared State nodes. A child points strongly at its parent and
 * registers a callback on the parent's stop source, so a cancel first stores its reason and then
 * travels down the tree through request_stop. Deadlines do not travel that way: a child takes the
 * earlier one when it is made, and err compares it with the clock on demand. A Context and the
 * CancelFunc returned with it hold the same node.
 */
#include "base/context.h"

#include <condition_variable>
#include <mutex>

namespace base {

const Error kCanceled("context canceled");
const Error kDeadlineExceeded("context deadline exceeded");

struct Context::State {
  std::stop_source source;
  std::optional<SteadyTime> deadline;  // already the minimum with the parent's
  // The strong pointer goes upwards only; the parent's callback refers back weakly, so the two
  // never form an ownership cycle.
  std::shared_ptr<State> parent;

  std::mutex mu;
  std::optional<Error> reason;  // set once, when cancelled

  // Propagates the parent's cancellation; destroyed with this state.
  std::optional<std::stop_callback<std::function<void()>>> link;

  void cancel(const Error& why) {
    {
      std::lock_guard lock(mu);
      if (reason) return;
      reason = why;
    }
    // Must run after mu is released: request_stop calls the children's callbacks on this thread,
    // and they lock this same mu to read the reason.
    source.request_stop();
  }

  std::optional<Error> err() {
    {
      std::lock_guard lock(mu);
      if (reason) return reason;
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return kDeadlineExceeded;
    return std::nullopt;
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

std::optional<Error> Context::Err() const { return state_->err(); }

std::optional<SteadyTime> Context::Deadline() const { return state_->deadline; }

std::stop_token Context::StopToken() const { return state_->source.get_token(); }

Status Context::Sleep(Duration d) const {
  if (auto e = Err()) return Fail(*e);
  auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is constantly false, so a spurious wake-up goes back to waiting; only a stop
  // request or `until` ends the wait. Err then tells a plain timeout from an ended context.
  cv.wait_until(lock, state_->source.get_token(), until, [] { return false; });
  if (auto e = Err()) return Fail(*e);
  return Ok();
}

void CancelFunc::operator()() const {
  if (state_) state_->cancel(kCanceled);
}

void CancelFunc::operator()(const Error& cause) const {
  if (state_) state_->cancel(cause);
}

namespace {

std::shared_ptr<Context::State> child(const std::shared_ptr<Context::State>& parent, std::optional<SteadyTime> deadline) {
  auto state = std::make_shared<Context::State>();
  state->parent = parent;
  state->deadline = parent->deadline;
  // A child can only tighten the deadline: under a parent with 20 ms left, asking for an hour
  // keeps the 20 ms.
  if (deadline && (!state->deadline || *deadline < *state->deadline)) state->deadline = deadline;
  // A weak reference: the callback must not keep the child alive, and it runs at most once.
  std::weak_ptr<Context::State> weak = state;
  std::weak_ptr<Context::State> weak_parent = parent;
  // If the parent was already stopped, the callback runs inside this emplace, and the child is
  // returned already cancelled with the parent's reason.
  state->link.emplace(parent->source.get_token(), std::function<void()>([weak, weak_parent] {
                        auto self = weak.lock();
                        auto up = weak_parent.lock();
                        if (!self) return;
                        std::optional<Error> why;
                        if (up) {
                          std::lock_guard lock(up->mu);
                          why = up->reason;
                        }
                        self->cancel(why.value_or(kCanceled));
                      }));
  return state;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = child(parent.state_, std::nullopt);
  return {Context(state), CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto state = child(parent.state_, deadline);
  return {Context(state), CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
}

}  // namespace base
