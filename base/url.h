// Addresses split into their parts the way a generic URL parser does.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// A split address: scheme:opaque, scheme://[userinfo@]host/path?query#fragment, or a relative one.
// Every part is kept as written; nothing is decoded.
struct URL {
  std::string scheme;  // lower case; empty for a relative address
  bool opaque = false;   // "scheme:" followed by something other than "/"
  std::string opaqueText;  // what follows "scheme:" in an opaque address
  bool hasAuthority = false;
  bool hasUser = false;
  std::string userinfo;  // as written
  std::string host;      // host and port as written; empty without an authority or with an empty one
  std::string path;      // as written
  bool hasQuery = false;
  std::string query;     // without the "?"
  bool hasFragment = false;
  std::string fragment;  // without the "#"
};

// The failure for an address holding a control character.
inline const Error kErrURLControl = Error("net/url: invalid control character in URL");

// Splits an address; fails on a control character (kErrURLControl), a ":" with no scheme before it, a
// colon in the first segment of a relative address, an unclosed IPv6 bracket or a port that is not
// digits. Escapes and the characters of host and userinfo are not looked at.
Result<URL> SplitURL(std::string_view raw);

// SplitURL, and also fails on a bad escape or a character that may not stand there in the host, the
// userinfo, the path or the fragment (an opaque address has only its scheme tested).
Result<URL> ParseURL(std::string_view raw);

// Decodes "%XX" escapes; fails on a bad one.
Result<std::string> URLUnescape(std::string_view s);

// ":" followed by digits, or nothing.
bool ValidOptionalPort(std::string_view port);

}  // namespace base
