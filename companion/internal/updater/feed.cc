// The release feed: its base address, manifests and downloads.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/text.h"
#include "base/url.h"
#include "companion/internal/updater/internal.h"
#include "companion/internal/updater/updater.h"

namespace updater {
namespace internal {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Folds ASCII letters only and ignores the locale, so bytes of UTF-8 text pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Splits the text and checks that the escapes in host and path can be decoded. An opaque URL
// returns early, before any host or path is set, and both ParseBase and SameOrigin then refuse it.
base::Result<URL> ParseURL(std::string_view raw) {
  auto split = base::SplitURL(raw);
  if (!split) {
    if (split.error().Is(base::kErrURLControl)) return base::Fail("invalid control character in URL");
    return base::Fail(split.error());
  }
  URL u;
  u.scheme = std::move(split->scheme);
  u.hasQuery = split->hasQuery;
  u.query = std::move(split->query);
  if (split->opaque) {
    u.opaque = std::move(split->opaqueText);
    return u;
  }
  if (split->hasAuthority) {
    // Two forms of the host are kept: the decoded one for comparing and for error messages, the
    // raw one for building the request.
    auto host = base::URLUnescape(split->host);
    if (!host) return base::Fail(host.error());
    u.hasUser = split->hasUser;
    u.userinfo = std::move(split->userinfo);
    u.hasAuthority = true;
    u.host = std::move(*host);
    u.rawHost = std::move(split->host);
  }
  // Decoded only to reject bad escapes. The path is stored as written, so an escaped slash is not
  // turned into a separator.
  if (auto p = base::URLUnescape(split->path); !p) return base::Fail(p.error());
  u.path = std::move(split->path);
  return u;
}

// Takes the port and brackets off: "[::1]:8080" gives "::1" and "localhost:80" gives "localhost".
// A bracket that is never closed yields the rest of the text.
std::string Hostname(const URL& u) {
  std::string_view h = u.host;
  if (h.starts_with("[")) {
    const size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  if (const size_t colon = h.rfind(':'); colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

bool IsLoopback(std::string_view host) {
  if (equalFold(host, "localhost")) return true;
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Builds the text sent to the server from the raw parts. A percent sign is left alone so that
// existing escapes are not escaped twice: the path "/a b%20c" becomes "/a%20b%20c".
std::string RequestURL(const URL& u) {
  std::string out = u.scheme + "://";
  if (u.hasUser) out += u.userinfo + "@";
  out += u.rawHost;
  auto escaped = [&out](std::string_view s, bool query) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : s) {
      const auto b = static_cast<unsigned char>(c);
      // A question mark is escaped in the path, where it would otherwise begin the query, but is
      // allowed inside the query itself.
      const bool raw = b > 0x20 && b < 0x7f && c != '"' && c != '<' && c != '>' && c != '\\' && c != '^' &&
                       c != '`' && c != '{' && c != '|' && c != '}' && (query || c != '?');
      if (raw) {
        out.push_back(c);
      } else {
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
      }
    }
  };
  if (!u.path.empty() && !u.path.starts_with("/")) out.push_back('/');
  escaped(u.path, false);
  if (u.hasQuery) {
    out.push_back('?');
    escaped(u.query, true);
  }
  return out;
}

// Resolves the path by its text: "/a//b/../c/" becomes "/a/c". Leading and doubled slashes vanish,
// as does a trailing one, and an empty result is "/".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes path.size() so that the last part is handled too; `i` then becomes size + 1
  // and ends the loop.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      // A ".." at the root has nothing to remove and is dropped, so the result can't climb above
      // "/".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out.push_back('/');
    out.append(p);
  }
  return out.empty() ? "/" : out;
}

// Accepts https for any host, and plain http just for a loopback one, which allows a local feed.
// The host must not be empty.
base::Result<URL> ParseBase(std::string_view base) {
  auto u = ParseURL(base);
  if (!u || u->host.empty()) return base::Fail("the release feed base {} is not a URL", base::Quote(base));
  if (u->scheme == "https") return u;
  if (u->scheme == "http" && IsLoopback(Hostname(*u))) return u;
  return base::Fail("the release feed base {} is not https", base::Quote(base));
}

// Joining may double a slash when the base ends in one, and CleanPath removes it: the base path
// "/feed/" with family "app" gives "/feed/app/latest.json". A query on the base is kept.
std::string ManifestURL(const URL& base, std::string_view family) {
  URL u = base;
  u.path = CleanPath(std::string(base.path) + "/" + std::string(family) + "/latest.json");
  return RequestURL(u);
}

// Resolves an asset's URL only if it shares the scheme and host of the feed's base, so a manifest
// can't name a download elsewhere.
base::Result<URL> SameOrigin(std::string_view base, std::string_view url) {
  auto b = ParseBase(base);
  if (!b) return base::Fail(b.error());
  auto u = ParseURL(url);
  if (!u) return base::Fail("the manifest names an unreadable download URL {}", base::Quote(url));
  // The hosts are compared as text, port included, with letter case ignored. No default port is
  // filled in, so "h" and "h:443" count as different origins.
  if (u->scheme != b->scheme || !u->hasAuthority || !equalFold(u->host, b->host) || u->hasUser) {
    return base::Fail("the manifest names a download off the feed's origin ({}://{}), so it was not fetched: {}",
                      b->scheme, b->host, base::Quote(url));
  }
  // Sent to the host exactly as the base writes it: the one that was compared.
  u->rawHost = b->rawHost;
  return u;
}

// An asset without a sha256 passes unchecked. Otherwise the digest must be 64 hex digits, and a
// malformed one gets its own message, so a broken manifest can be told from a damaged download.
base::Status CheckDigest(const Asset& asset, std::string_view data) {
  if (asset.SHA256.empty()) return base::Ok();
  // Lowered first, so a manifest that writes its digest in capitals still matches.
  const std::string want = toLower(asset.SHA256);
  bool readable = want.size() == 64;
  for (char c : want) readable = readable && isHex(c);
  if (!readable) return base::Fail("the manifest's sha256 for {} is unreadable", asset.Name);
  if (base::crypto::Sha256Hex(data) != want) return base::Fail("{} does not match the manifest's sha256", asset.Name);
  return base::Ok();
}

// ---------------------------------------------------------------------------------------------------
// Manifests

namespace {

using Json = nlohmann::ordered_json;  // keys in document order: of two spellings of one key the later wins

// Thrown by the readers below and caught inside ParseRelease, which turns it into an error result;
// it does not reach callers.
struct Mismatch {
  std::string what;
};

// A text field: null leaves it as it is, another type is a decoding failure.
void readString(const Json& v, std::string_view key, std::string* out) {
  if (v.is_null()) return;
  if (!v.is_string()) throw Mismatch{fmt::format("the value of {} is not a string", base::Quote(key))};
  *out = v.get<std::string>();
}

// Matches keys without regard to letter case and ignores unknown ones. A null asset keeps its
// empty fields.
void readAsset(const Json& v, Asset* a) {
  if (v.is_null()) return;
  if (!v.is_object()) throw Mismatch{"an asset is not an object"};
  for (const auto& [key, value] : v.items()) {
    if (equalFold(key, "name")) {
      readString(value, key, &a->Name);
    } else if (equalFold(key, "browser_download_url")) {
      readString(value, key, &a->URL);
    } else if (equalFold(key, "sha256")) {
      readString(value, key, &a->SHA256);
    }
  }
}

}  // namespace

base::Result<Release> ParseRelease(std::string_view text) {
  Json doc;
  try {
    // Reading from a stream stops after the first JSON value, whereas Json::parse would reject
    // text that follows it.
    std::istringstream in{std::string(text)};
    in >> doc;  // one value; what follows it is not read
  } catch (const Json::exception& e) {
    return base::Fail("{}", e.what());
  }
  Release r;
  try {
    // A document that is just null gives a default Release rather than an error; Latest then puts
    // it through its schema and family checks.
    if (doc.is_null()) return r;
    if (!doc.is_object()) throw Mismatch{"the manifest is not an object"};
    for (const auto& [key, value] : doc.items()) {
      if (equalFold(key, "schema")) {
        if (value.is_null()) continue;
        // The library stores non-negative integers as unsigned, so one above INT64_MAX must be
        // stopped before the signed conversion below. A number written as 1.0 is a float and is
        // refused too.
        if (!value.is_number_integer() || (value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX)) {
          throw Mismatch{fmt::format("the value of {} is not a whole number", base::Quote(key))};
        }
        r.Schema = value.get<int64_t>();
      } else if (equalFold(key, "family")) {
        readString(value, key, &r.Family);
      } else if (equalFold(key, "tag_name")) {
        readString(value, key, &r.TagName);
      } else if (equalFold(key, "assets")) {
        if (value.is_null()) continue;
        if (!value.is_array()) throw Mismatch{fmt::format("the value of {} is not a list", base::Quote(key))};
        // Replaces the list as a whole, so a second spelling of the key does not add to the first.
        // A null element still takes up its place as an empty asset.
        r.Assets.assign(value.size(), Asset{});
        for (size_t i = 0; i < value.size(); ++i) readAsset(value[i], &r.Assets[i]);
      }
    }
  } catch (const Mismatch& m) {
    return base::Fail("{}", m.what);
  }
  return r;
}

}  // namespace internal

// ---------------------------------------------------------------------------------------------------
// The feed

base::Result<Release> Feed::Latest(const base::Context& ctx, std::string_view family) const {
  // The base is checked on each call, before any request is made.
  auto b = internal::ParseBase(Base);
  if (!b) return base::Fail(b.error());
  if (!HTTP) return base::Fail("the release feed has no HTTP client");
  auto answer = HTTP->Get(ctx, internal::ManifestURL(*b, family), {{"Accept", "application/json"}}, kManifestLimit);
  if (!answer) return base::Fail(answer.error());
  // A missing manifest is no error: the caller gets an empty Release, which skips the schema and
  // family checks below.
  if (answer->Status == 404) return Release{};
  if (answer->Status != 200) {
    return base::Fail("the release feed answered {} for the {} manifest", answer->Status, family);
  }
  auto r = internal::ParseRelease(answer->Body);
  if (!r) return base::Fail(base::Wrapf(r.error(), "the {} manifest is unreadable", family));
  // Checked before the family, since the other fields can be relied on only when the schema is the
  // one this build reads.
  if (r->Schema != kSchema) {
    return base::Fail("the {} manifest has schema {}; this build reads {}", family, r->Schema, kSchema);
  }
  // Catches a feed that serves another family's manifest under this address.
  if (r->Family != family) return base::Fail("the {} manifest names the family {}", family, base::Quote(r->Family));
  return r;
}

base::Result<std::string> Feed::Fetch(const base::Context& ctx, const Asset& asset) const {
  // The origin is checked before the request, so an address that fails the check is not contacted.
  auto u = internal::SameOrigin(Base, asset.URL);
  if (!u) return base::Fail(u.error());
  if (!HTTP) return base::Fail("the release feed has no HTTP client");
  auto answer = HTTP->Get(ctx, internal::RequestURL(*u), {}, kFetchLimit);
  if (!answer) return base::Fail(answer.error());
  // The status comes before the size, so an oversized error page is reported by its status code.
  if (answer->Status != 200) return base::Fail("downloading {}: {}", asset.Name, answer->Status);
  if (answer->Over) return base::Fail("downloading {}: over the {} byte ceiling", asset.Name, kFetchLimit);
  if (auto s = internal::CheckDigest(asset, answer->Body); !s) return base::Fail(s.error());
  // Moved out because `answer` is a named local; without it the whole download would be copied.
  return std::move(answer->Body);
}

}  // namespace updater
