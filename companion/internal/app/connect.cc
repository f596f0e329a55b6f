// Connecting the device to the player's account and disconnecting it: the browser sign-in with its
// poll task, pairing with a code, and forgetting the device.
//
// All sign-in state lives in conn_ under mu_; requests to the service and the opening of links run
// without the lock. conn_.gen is raised by every start and end of a sign-in, so a late answer of an
// older sign-in (a poll result, an opened link, a finished approval) changes nothing.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "companion/internal/app/app.h"
#include "companion/internal/app/fault.h"
#include "companion/internal/copygen/copygen.h"

namespace app {

namespace {

// A sign-in whose answer gives no lifetime lasts this long.
constexpr int64_t kDefaultExpiresIn = 600;
// Polls failing in a row before the view shows trouble.
constexpr int kTroublePolls = 3;
// How long the revocation of the device may take.
constexpr base::Duration kRevokeLimit = std::chrono::seconds(10);

// The fallback stands for errors that netCode does not classify itself, so callers choose it by
// request: a start passes kCodeServer, a claim kCodeBadCode.
std::string netCodeOf(const base::Error& err, std::string_view fallback) {
  return netCode<client::Error>(err, fallback);
}

}  // namespace

// The state and the trouble flag are written even at their defaults, while empty strings and a
// missing expiry are left out. A default view gives {"state":"idle","trouble":false}.
std::string ConnectView::JSON() const {
  std::string out = "{\"state\":";
  base::json::AppendString(&out, State.empty() ? "idle" : State);
  const auto text = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    out.append(",\"").append(key).append("\":");
    base::json::AppendString(&out, value);
  };
  text("user_code", UserCode);
  text("url", URL);
  if (Expires) text("expires_at", Expires->RFC3339());
  out.append(",\"trouble\":").append(Trouble ? "true" : "false");
  text("reason", Reason);
  text("message", Message);
  out.push_back('}');
  return out;
}

std::string App::deviceName() {
  // The buffer is zeroed and gethostname is told it is one byte shorter, so the last byte stays
  // zero and a name cut to fit is still terminated.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return std::string(copygen::kDeviceDefaultName);
  return host;
}

void App::goBackground(std::function<void()> task) {
  std::lock_guard lock(bgMu_);
  bgTasks_.emplace_back(std::move(task));
}

// ---------------------------------------------------------------------------------------------------
// The browser sign-in

bool App::connectActive() {
  // Reads conn_ without locking, so the caller must hold mu_. The minting flag covers the time
  // when the start request is out and the view still says "idle".
  return conn_.minting || conn_.view.State == "waiting" || conn_.view.State == "blocked";
}

// The caller must hold mu_. Raising gen makes results of the old sign-in stale, and the cancel
// ends its poll task. The view is replaced as a whole, so code, link, expiry and trouble go with
// it. The minting flag is left alone because StartConnect clears it itself.
void App::endConnect(std::string_view state, std::string_view reason) {
  ++conn_.gen;
  if (conn_.cancel) {
    (*conn_.cancel)();
    conn_.cancel.reset();
  }
  conn_.id.clear();
  conn_.failures = 0;
  conn_.view = ConnectView{.State = std::string(state), .Reason = std::string(reason)};
}

// Fails only when the device already has a token. A request that fails or a browser that does not
// open still returns Ok and shows in the view instead.
base::Status App::StartConnect(const base::Context& ctx) {
  if (!deviceToken().empty()) return base::Fail(fault(kCodeAlreadyConnected));
  uint64_t before = 0;
  {
    std::lock_guard lock(mu_);
    if (connectActive()) return base::Ok();
    // Set before the lock is released, so that a second call during the request stops at
    // connectActive() and sends nothing.
    conn_.minting = true;
    conn_.view = ConnectView{.State = "idle"};
    // Remembered but not raised here: if anything starts or ends a sign-in during the request, gen
    // differs from this value and the answer is dropped.
    before = conn_.gen;
  }

  auto answer = client_->Connect(ctx, {.Name = deviceName(), .Platform = std::string(kPlatform)});

  uint64_t gen = 0;
  base::Context pollCtx;
  std::string url;
  base::Time expires;
  {
    std::lock_guard lock(mu_);
    // Cleared ahead of the early returns below. Left set, it would make connectActive() true for
    // good and turn later starts into no-ops.
    conn_.minting = false;
    // Cancelled, or paired by a code, while the request was out: the answer is dropped.
    if (conn_.gen != before) return base::Ok();
    if (!answer) {
      log_.Warn("could not start a sign-in", {{"err", answer.error()}});
      const std::string reason = netCodeOf(answer.error(), kCodeServer) == kCodeOffline ? "offline" : "server";
      conn_.view = ConnectView{.State = "failed", .Reason = reason};
      return base::Ok();
    }
    // An ExpiresIn of 0 or less becomes 600 seconds. A huge one is capped at INT32_MAX seconds,
    // about 68 years, before it is added to the clock.
    const int64_t lifetime = answer->ExpiresIn > 0 ? answer->ExpiresIn : kDefaultExpiresIn;
    expires = now_().Add(std::chrono::seconds(std::min<int64_t>(lifetime, INT32_MAX)));
    gen = ++conn_.gen;
    conn_.id = answer->ConnectID;
    conn_.failures = 0;
    conn_.view = ConnectView{.State = "waiting", .UserCode = answer->UserCode, .URL = answer->URL, .Expires = expires};
    // The poll context descends from bg_, not from ctx, because polling goes on after this call
    // has returned. Its cancel is kept in conn_, where endConnect() finds it.
    auto [child, cancel] = base::WithCancel(bg_);
    pollCtx = child;
    conn_.cancel = cancel;
    url = answer->URL;
  }

  // A failed opening does not end the sign-in: the poll starts all the same, and ReopenConnect()
  // can try the link again. The gen check keeps a sign-in that ended meanwhile from being marked
  // "blocked".
  if (auto opened = o_.Open(url); !opened) {
    log_.Warn("could not open the browser for the sign-in", {{"err", opened.error()}});
    std::lock_guard lock(mu_);
    if (conn_.gen == gen) conn_.view.State = "blocked";
  }

  // A positive ConnectInterval wins over the service's value. Otherwise that value is held within
  // 1 to 3600 seconds, so an interval of 0 polls once a second and not in a tight loop.
  const base::Duration period = o_.ConnectInterval > base::Duration::zero()
                                    ? o_.ConnectInterval
                                    : std::chrono::seconds(std::clamp<int64_t>(answer->Interval, 1, 3600));
  goBackground([this, pollCtx, gen, id = answer->ConnectID, expires, period] {
    pollConnect(pollCtx, gen, id, expires, period);
  });
  return base::Ok();
}

// The locking wrapper: cancelConnect() expects mu_ to be held, as in Pair(), which calls it under
// its own lock.
void App::CancelConnect() {
  std::lock_guard lock(mu_);
  cancelConnect();
}

// Leaves gen and the poll task untouched, so the same sign-in goes on. It is refused while a start
// request is still out, since the view has no link yet.
base::Status App::ReopenConnect() {
  uint64_t gen = 0;
  std::string url;
  {
    std::lock_guard lock(mu_);
    if (conn_.view.State != "waiting" && conn_.view.State != "blocked") return base::Fail(fault(kCodeNoConnect));
    gen = conn_.gen;
    url = conn_.view.URL;
  }
  auto opened = o_.Open(url);
  if (!opened) log_.Warn("could not open the browser for the sign-in", {{"err", opened.error()}});
  std::lock_guard lock(mu_);
  // Moves the state both ways: a success lifts "blocked" to "waiting", a failure does the reverse.
  // A sign-in that ended while the link was opening keeps its final state.
  if (conn_.gen == gen) conn_.view.State = opened ? "waiting" : "blocked";
  return base::Ok();
}

// Sleeps before the first request as well. The loop ends when the context is cancelled, gen has
// moved on, a final status arrives, or a non-final answer comes after the expiry.
void App::pollConnect(const base::Context& ctx, uint64_t gen, std::string id, base::Time expires,
                      base::Duration period) {
  for (;;) {
    if (!ctx.Sleep(period)) return;
    auto state = client_->ConnectStatus(ctx, id);
    // Checked before the answer is looked at, so a request broken off by a cancel is not counted
    // as a failed poll.
    if (ctx.Done()) return;
    if (!state) {
      {
        std::lock_guard lock(mu_);
        if (conn_.gen == gen) {
          ++conn_.failures;
          conn_.view.Trouble = conn_.failures >= kTroublePolls;
        }
      }
      log_.Debug("a sign-in poll failed", {{"err", state.error()}});
      continue;  // a failed poll never ends the sign-in, not even after its expiry
    }
    {
      std::lock_guard lock(mu_);
      if (conn_.gen != gen) return;
      conn_.failures = 0;
      conn_.view.Trouble = false;
    }
    // Statuses from the service are judged before the local clock, so an approval that comes after
    // the expiry still pairs the device.
    const std::string& status = state->Status;
    if (status == "used") {
      log_.Warn("the sign-in was already collected");
      failConnect(gen, "server");
    } else if (status == "denied") {
      failConnect(gen, "denied");
    } else if (status == "expired") {
      failConnect(gen, "expired");
    } else if (status == "approved") {
      finishConnect(gen, state->DeviceID, state->Token, state->AccountLabel);
    } else if (now_().After(expires)) {
      // After is strict: a pending answer at exactly the expiry keeps polling, and the first one
      // later than that ends the sign-in.
      failConnect(gen, "expired");
    } else {
      continue;
    }
    return;
  }
}

void App::failConnect(uint64_t gen, std::string_view reason) {
  std::lock_guard lock(mu_);
  if (conn_.gen == gen) endConnect("failed", reason);
}

// gen is checked twice because saveDevice() takes mu_ itself, so the lock must be released in
// between. The first check keeps a cancelled sign-in from storing a token, the second from
// touching a newer view.
void App::finishConnect(uint64_t gen, const std::string& deviceID, const std::string& token, const std::string& label) {
  {
    std::lock_guard lock(mu_);
    if (conn_.gen != gen) return;
  }
  const base::Status saved = saveDevice(token, label);
  std::lock_guard lock(mu_);
  if (conn_.gen != gen) return;  // cancelled while the device was stored: it stays paired
  if (!saved) {
    endConnect("failed", kCodeSave);
    return;
  }
  endConnect("idle");
  log_.Info("this device is connected", {{"device_id", deviceID}});
}

ConnectView App::connectView() {
  std::lock_guard lock(mu_);
  ConnectView v = conn_.view;
  if (v.State.empty()) v.State = "idle";
  // The text is derived from Reason on the copy at each call, so the stored view stays without it.
  v.Message.clear();
  if (v.State == "failed") {
    if (v.Reason == "denied") {
      v.Message = std::string(copygen::kConnectDenied);
    } else if (v.Reason == "expired") {
      v.Message = std::string(copygen::kConnectExpired);
    } else if (v.Reason == kCodeSave || v.Reason == kCodeOffline) {
      v.Message = std::string(Message(v.Reason));
    } else {
      v.Message = std::string(Message(kCodeServer));
    }
  }
  return v;
}

// ---------------------------------------------------------------------------------------------------
// Pairing with a code

base::Status App::Pair(const base::Context& ctx, std::string_view code) {
  const std::string trimmed(base::TrimSpace(code));
  if (trimmed.empty()) return base::Fail(fault(kCodeEmptyCode));
  auto device = client_->Claim(ctx, {.Code = trimmed, .Name = deviceName(), .Platform = std::string(kPlatform)});
  if (!device) {
    log_.Warn("the pairing code was not accepted", {{"err", device.error()}});
    return base::Fail(fault(netCodeOf(device.error(), kCodeBadCode), device.error()));
  }
  // Stored before the waiting sign-in is cancelled: if the save fails, that sign-in carries on.
  if (auto s = saveDevice(device->Token, device->AccountLabel); !s) return s;
  std::lock_guard lock(mu_);
  cancelConnect();
  log_.Info("this device is paired", {{"device_id", device->DeviceID}});
  return base::Ok();
}

// ---------------------------------------------------------------------------------------------------
// Storing and forgetting the device

base::Status App::saveDevice(const std::string& token, const std::string& label) {
  // The token is stored first, and a failure there returns with the cached token, heartbeat and
  // label unchanged. A label that cannot be written is just logged, as the device is paired by
  // then.
  std::lock_guard lock(mu_);
  if (auto s = o_.Secret->SetToken(token); !s) {
    log_.Error("could not save the device token", {{"err", s.error()}});
    return base::Fail(fault(kCodeSave, s.error()));
  }
  forgetToken();
  signedOut_.reset();
  pipe_->ResumeHeartbeat();
  if (auto s = writeLabel(label); !s) log_.Warn("could not save the account label", {{"err", s.error()}});
  return base::Ok();
}

// The caller must hold mu_. The file is read afresh and one key replaced, so other keys, which may
// include a token just written there, are kept. cfg_ gets the label even when the file cannot be
// written.
base::Status App::writeLabel(const std::string& label) {
  cfg_.AccountLabel = label;
  auto file = config::Load(o_.Dirs.ConfigFile());
  if (!file) return base::Fail(file.error());
  file->AccountLabel = label;
  return config::Save(o_.Dirs.ConfigFile(), *file);
}

// The local data is cleared whatever the site answers, and revoked tells the caller separately
// whether the site agreed. Without a token the site is not asked.
App::Unpaired App::Unpair(const base::Context& ctx) {
  Unpaired out;
  if (!deviceToken().empty()) {
    auto [limited, cancel] = base::WithTimeout(ctx, kRevokeLimit);
    if (auto s = client_->RevokeSelf(limited); !s) {
      log_.Warn("could not revoke the device on the site", {{"err", s.error()}});
      out.revoked = false;
    }
    cancel();
  }
  out.status = clearLocal();
  return out;
}

base::Status App::clearLocal() {
  std::lock_guard lock(mu_);
  const base::Status cleared = o_.Secret->Clear();
  // Done even when Clear() failed, so the next read of the token goes back to the store and shows
  // what it really holds.
  forgetToken();
  signedOut_.reset();
  if (!cleared) {
    log_.Error("could not forget the device token", {{"err", cleared.error()}});
    return base::Fail(fault(kCodeSave, cleared.error()));
  }
  if (auto s = writeLabel(""); !s) log_.Warn("could not clear the account label", {{"err", s.error()}});
  return base::Ok();
}

}  // namespace app
