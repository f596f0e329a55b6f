#include "companion/internal/browser/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

extern char** environ;

namespace browser {

const base::Error kErrNotAllowed("only https links are opened");

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters a host may hold as they are; bytes from 0x80 up are allowed too.
bool hostChar(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool goodEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool goodHost(std::string_view host) {
  std::string_view name = host;
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos || !validOptionalPort(host.substr(close + 1))) return false;
    name = host.substr(0, close + 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return false;
  }
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%') {
      // An escape in a host stands only for a byte from 0x80 up, or is "%25" (IPv6 zones).
      if (i + 2 >= name.size() || !isHex(name[i + 1]) || !isHex(name[i + 2])) return false;
      if (name.substr(i, 3) != "%25" && name[i + 1] < '8') return false;
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80 && !hostChar(c)) return false;
  }
  return true;
}

struct Link {
  std::string scheme;  // lower case
  std::string host;    // as written, port included
  bool user = false;   // user information before the host
};

// Splits a link the way a generic URL parser does; nullopt when it does not parse.
std::optional<Link> parse(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view rest = raw;
  std::string_view fragment;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  Link link;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      link.scheme = std::string(rest.substr(0, i));
      for (char& s : link.scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  std::string_view path = rest;
  if (!link.scheme.empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    path = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      host = authority.substr(at + 1);
      link.user = true;
    }
    if (!goodHost(host)) return std::nullopt;
    link.host = std::string(host);
  }
  if (!goodEscapes(path) || !goodEscapes(fragment)) return std::nullopt;
  return link;
}

// The host without its port and without IPv6 brackets.
std::string_view hostName(std::string_view host) {
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

std::mutex startMu;
StartFunc startFn;  // startMu; empty: StartCommand

}  // namespace

base::Status Check(std::string_view link) {
  const std::optional<Link> l = parse(link);
  if (!l || l->host.empty() || l->user) return base::Fail(kErrNotAllowed);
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
  std::vector<char*> ptrs;
  for (std::string& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, name.c_str(), &actions, nullptr, ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return base::Fail("start {}: {}", name, std::strerror(err));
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
