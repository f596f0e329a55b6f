// Internals of the feed, shared by its sources and its tests.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "companion/internal/updater/updater.h"

namespace updater::internal {

// A parsed address: scheme://[userinfo@]host/path?query#fragment, or a relative one.
struct URL {
  std::string scheme;  // lower case; empty for a relative address
  bool hasUser = false;
  std::string userinfo;  // as written
  bool hasAuthority = false;
  std::string host;      // host and port, escapes decoded
  std::string rawHost;   // host and port as written
  std::string opaque;    // what follows "scheme:" when no "/" does
  std::string path;      // as written (escaped)
  bool hasQuery = false;
  std::string query;     // as written, without the "?"
};

// Reads an absolute or relative address; fails on control characters, bad escapes, a colon before the
// first "/" of a relative address, an unclosed IPv6 bracket or a port that is not digits.
base::Result<URL> ParseURL(std::string_view raw);
// The host without its port and without the brackets of an IPv6 address.
std::string Hostname(const URL& u);
// "localhost" in any letter case, an IPv4 address in 127.0.0.0/8, ::1, or 127/8 written in IPv6 form.
bool IsLoopback(std::string_view host);
// The address rebuilt for sending: scheme://[userinfo@]host path ?query, with bytes that no address
// may hold raw (space, non-ASCII, ...) escaped.
std::string RequestURL(const URL& u);
// "/"-joined elements with repeated slashes made single and "." and ".." elements resolved.
std::string CleanPath(std::string_view path);

// The feed's base address, parsed and tested (https, or http to a loopback host).
base::Result<URL> ParseBase(std::string_view base);
// The manifest's address of `family` under the base.
std::string ManifestURL(const URL& base, std::string_view family);
// The download address, when it has the base's origin and no user information; its host is then
// written as the base writes it.
base::Result<URL> SameOrigin(std::string_view base, std::string_view url);
// The asset's digest test (none when its SHA256 is empty).
base::Status CheckDigest(const Asset& asset, std::string_view data);

// A manifest decoded leniently (see Release).
base::Result<Release> ParseRelease(std::string_view text);

}  // namespace updater::internal
