/*
 * Takes a URL apart and checks it, returning the first problem found as an error. SplitURL cuts in
 * a fixed order, fragment, scheme, query, then authority and path, and checks control characters,
 * the port and the overall shape. ParseURL calls it and adds checks of the host, the userinfo, and
 * the escapes in path and fragment. The parts are stored still escaped; URLUnescape is the
 * separate step that decodes a string.
 */
#include "base/url.h"

#include <algorithm>
#include <optional>

#include "base/text.h"

namespace base {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that isHex accepts; anything else would give a meaningless number.
int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The first bad "%" escape in s (up to three characters), or nullopt.
std::optional<std::string_view> badEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // substr stops at the end of the text, so a trailing "%4" is returned as those two characters.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return s.substr(i, 3);
  }
  return std::nullopt;
}

// Characters a host may hold as they are (ASCII); bytes from 0x80 up are allowed too.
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

// "%" passes here because ParseURL checks escapes separately, and "@" because the authority is
// split at its last "@".
bool userinfoChar(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
      return true;
    default:
      return false;
  }
}

// The port after the host, if any, is ":" and digits.
Status checkPort(std::string_view host) {
  // An address in brackets has colons of its own, so the port is looked for only after the "]":
  // "[::1]:80" leaves ":80".
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    const std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return Fail("invalid port {} after host", Quote(port));
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // The colon stays in the view, as ValidOptionalPort expects it.
    const std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return Fail("invalid port {} after host", Quote(port));
  }
  return Ok();
}

// The escapes and characters of a host whose port checkPort has passed.
Status checkHostName(std::string_view host) {
  std::string_view name = host;
  // rfind cannot fail here, since checkPort has refused a host without "]". Without brackets the
  // port is scanned along with the name, which works because hostChar accepts ":" and digits.
  if (host.starts_with('[')) name = host.substr(0, host.rfind(']') + 1);
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%') {
      // In a host an escape may only stand for a byte from 0x80 up, or be "%25" (IPv6 zones).
      if (i + 2 >= name.size() || !isHex(name[i + 1]) || !isHex(name[i + 2])) {
        return Fail("invalid URL escape {}", Quote(name.substr(i, 3)));
      }
      // A first hex digit below 8 means a byte below 0x80: "%41" is refused, "%C3" passes.
      if (unhex(name[i + 1]) < 8 && name.substr(i, 3) != "%25") {
        return Fail("invalid URL escape {}", Quote(name.substr(i, 3)));
      }
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80 && !hostChar(c)) {
      return Fail("invalid character {} in host name", Quote(name.substr(i, 1)));
    }
  }
  return Ok();
}

}  // namespace

// Accepts nothing at all, or ":" followed by zero or more digits. The size of the number is not
// limited here.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Turns each "%XX" into one byte and copies the rest, so "+" stays "+". The result can hold any
// byte value, zero included.
Result<std::string> URLUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return Fail("invalid URL escape {}", Quote(s.substr(i, std::min<size_t>(3, s.size() - i))));
    }
    // For "%2F" this is 2 * 16 + 15 = 47, the character "/".
    out.push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
    i += 2;
  }
  return out;
}

Result<URL> SplitURL(std::string_view raw) {
  // Runs before any splitting, so no part of the result can hold a control character.
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Fail(kErrURLControl);
  }
  URL u;
  std::string_view rest = raw;
  // The fragment goes first so that a "?", ":" or "/" inside it is not taken for a separator.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }

  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to a ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme cannot start with these, so the text is treated as having none.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      // Stores the scheme in lower case, so "HTTP" and "http" give the same value.
      for (char& s : u.scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      rest = rest.substr(i + 1);
    }
    // Also reached at a character no scheme may hold: "a/b:c" stops at "/" and has no scheme.
    break;
  }

  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    // The flag tells an empty query from none: "a?" sets it, "a" does not.
    u.hasQuery = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // With a scheme, text that does not start with "/" is kept whole, as in "mailto:x". Without one,
  // a colon before the first "/" is refused: "1a:b" gets here because its leading digit ended the
  // scheme scan.
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = true;
      u.opaqueText = std::string(rest);
      return u;
    }
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return Fail("first path segment in URL cannot contain colon");
  }

  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    // Splits at the last "@", so "a@b@h" gives userinfo "a@b" and host "h".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.hasUser = true;
      u.userinfo = std::string(authority.substr(0, at));
      host = authority.substr(at + 1);
    }
    if (auto s = checkPort(host); !s) return Fail(s.error());
    u.hasAuthority = true;
    u.host = std::string(host);
  }
  u.path = std::string(rest);
  return u;
}

Result<URL> ParseURL(std::string_view raw) {
  auto u = SplitURL(raw);
  // An opaque URL has no host or path to check, so it is returned as split.
  if (!u || u->opaque) return u;
  if (u->hasAuthority) {
    // Relies on SplitURL having run checkPort on this host already.
    if (auto s = checkHostName(u->host); !s) return Fail(s.error());
    if (u->hasUser) {
      for (char c : u->userinfo) {
        if (!userinfoChar(c)) return Fail("net/url: invalid userinfo");
      }
      if (auto bad = badEscape(u->userinfo)) return Fail("invalid URL escape {}", Quote(*bad));
    }
  }
  if (auto bad = badEscape(u->path)) return Fail("invalid URL escape {}", Quote(*bad));
  if (auto bad = badEscape(u->fragment)) return Fail("invalid URL escape {}", Quote(*bad));
  return u;
}

}  // namespace base
