// The link opener: hands a link to the system's default browser, but only an https link, or an http
// link to this machine.
//
//   if (auto s = browser::Open("https://lumivarwexal.example/connect?code=X"); !s) log.Warn(...);
//
// Safe to call from any task: each call starts its own command and its own task that reaps it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace browser {

// The one failure of Check, compared by identity: "only https links are opened".
extern const base::Error kErrNotAllowed;

// Accepts a link that parses as a URL with a non-empty host and no user information, whose scheme (in
// any case) is "https", or "http" with the host name (port and IPv6 brackets removed) written exactly
// "localhost", "127.0.0.1" or "::1". Everything else fails with kErrNotAllowed.
base::Status Check(std::string_view link);

// Check, then starts the system command "open" with the link as its only argument, without waiting
// for it (a background task reaps it; its exit status is not looked at). A failure to start it is
// "open the browser: ...".
base::Status Open(std::string_view link);

// Starts a command: its name (looked up on the search path) and its arguments after the name.
using StartFunc = std::function<base::Status(const std::string& name, const std::vector<std::string>& args)>;

// The default StartFunc: starts the command with its standard streams on /dev/null and returns at once;
// a detached task waits for it to end. "start <name>: <reason>" when it cannot be started.
base::Status StartCommand(const std::string& name, const std::vector<std::string>& args);

// Replaces the function Open starts its command with (empty: StartCommand) and gives the one it
// replaced. For tests.
StartFunc SetStart(StartFunc start);

}  // namespace browser
