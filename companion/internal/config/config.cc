#include "companion/internal/config/config.h"

#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/text.h"

#ifndef LW_DEFAULT_API_BASE_URL
#define LW_DEFAULT_API_BASE_URL "https://api.lumivarwexal.example"
#endif
#ifndef LW_DEFAULT_SITE_BASE_URL
#define LW_DEFAULT_SITE_BASE_URL "https://lumivarwexal.example"
#endif

namespace config {

namespace {

// ---- Addresses ----------------------------------------------------------------------------------------

struct URLParts {
  std::string scheme;  // lower case; empty when the address has none
  std::string host;    // empty when the address has no authority or an empty one
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int unhex(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The first bad "%" escape in s (up to three characters), or nullopt.
std::optional<std::string_view> badEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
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

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

base::Status checkHost(std::string_view host) {
  std::string_view name = host;
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::Fail("missing ']' in host");
    const std::string_view port = host.substr(close + 1);
    if (!validOptionalPort(port)) return base::Fail("invalid port {} after host", base::Quote(port));
    name = host.substr(0, close + 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!validOptionalPort(port)) return base::Fail("invalid port {} after host", base::Quote(port));
  }
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%') {
      // In a host an escape may only stand for a byte from 0x80 up, or be "%25" (IPv6 zones).
      if (i + 2 >= name.size() || !isHex(name[i + 1]) || !isHex(name[i + 2])) {
        return base::Fail("invalid URL escape {}", base::Quote(name.substr(i, 3)));
      }
      if (unhex(name[i + 1]) < 8 && name.substr(i, 3) != "%25") {
        return base::Fail("invalid URL escape {}", base::Quote(name.substr(i, 3)));
      }
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80 && !hostChar(c)) {
      return base::Fail("invalid character {} in host name", base::Quote(name.substr(i, 1)));
    }
  }
  return base::Ok();
}

// Splits an address the way a generic URL parser does and reports why one cannot be parsed.
base::Result<URLParts> parseURL(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return base::Fail("net/url: invalid control character in URL");
  }
  std::string_view rest = raw;
  std::string_view fragment;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  URLParts parts;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail("missing protocol scheme");
      parts.scheme = std::string(rest.substr(0, i));
      for (char& s : parts.scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);

  if (!rest.starts_with('/')) {
    if (!parts.scheme.empty()) return parts;  // an opaque address ("mailto:x"): no host
    const std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return base::Fail("first path segment in URL cannot contain colon");
  }
  std::string_view path = rest;
  if ((!parts.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    path = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      host = authority.substr(at + 1);
      if (auto s = checkHost(host); !s) return base::Fail(s.error());
      const std::string_view userinfo = authority.substr(0, at);
      for (char c : userinfo) {
        if (!userinfoChar(c)) return base::Fail("net/url: invalid userinfo");
      }
      if (auto bad = badEscape(userinfo)) return base::Fail("invalid URL escape {}", base::Quote(*bad));
    } else if (auto s = checkHost(host); !s) {
      return base::Fail(s.error());
    }
    parts.host = std::string(host);
  }
  if (auto bad = badEscape(path)) return base::Fail("invalid URL escape {}", base::Quote(*bad));
  if (auto bad = badEscape(fragment)) return base::Fail("invalid URL escape {}", base::Quote(*bad));
  return parts;
}

base::Status checkBaseURL(std::string_view key, std::string_view value) {
  if (value.empty()) return base::Fail("{} is empty", key);
  auto parts = parseURL(value);
  if (!parts) {
    return base::Fail(base::WrapMessage(parts.error(), fmt::format("{} is not a URL: parse {}: {}", key, base::Quote(value),
                                                                   parts.error().message())));
  }
  if (parts->scheme != "http" && parts->scheme != "https") {
    return base::Fail("{} must be an http or https URL, not {}", key, base::Quote(parts->scheme));
  }
  if (parts->host.empty()) return base::Fail("{} has no host", key);
  return base::Ok();
}

// ---- Decoding -----------------------------------------------------------------------------------------

constexpr base::json::FieldReader kReader("config");

// Where a parse failure happened, as line and column; the text around it is not repeated, since the
// file may hold the device token.
std::string position(std::string_view data, size_t byte) {
  if (byte > data.size()) byte = data.size();
  size_t line = 1;
  size_t column = 1;
  for (size_t i = 0; i + 1 < byte; ++i) {
    if (data[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {}, column {}", line, column);
}

base::Status decodeInto(const base::json::Value& doc, Config* cfg) {
  if (doc.is_null()) return base::Ok();  // a file holding only null changes nothing
  if (!doc.is_object()) return base::Fail("config: not a JSON object");
  for (auto [key, field] : {std::pair{"api_base_url", &cfg->APIBaseURL}, std::pair{"site_base_url", &cfg->SiteBaseURL},
                            std::pair{"device_token", &cfg->DeviceToken}, std::pair{"account_label", &cfg->AccountLabel},
                            std::pair{"report_visibility", &cfg->ReportVisibility}}) {
    if (auto s = kReader.String(doc, key, field); !s) return s;
  }
  if (auto s = kReader.Strings(doc, "wow_paths", &cfg->WoWPaths); !s) return s;
  if (auto it = doc.find("logging_character"); it != doc.end()) {
    if (it->is_null()) {
      cfg->LoggingCharacter.reset();
    } else {
      auto c = character::FromJSON(*it);
      if (!c) return base::Fail(base::Wrap(c.error(), "config: logging_character"));
      cfg->LoggingCharacter = std::move(*c);
    }
  }
  if (auto it = doc.find("keep_addon_updated"); it != doc.end()) {
    if (it->is_null()) {
      cfg->KeepAddonUpdated.reset();
    } else if (it->is_boolean()) {
      cfg->KeepAddonUpdated = it->get<bool>();
    } else {
      return base::Fail("config: keep_addon_updated: not a boolean");
    }
  }
  return base::Ok();
}

}  // namespace

std::string_view DefaultAPIBaseURL() { return LW_DEFAULT_API_BASE_URL; }
std::string_view DefaultSiteBaseURL() { return LW_DEFAULT_SITE_BASE_URL; }

Config Default() {
  Config cfg;
  cfg.APIBaseURL = std::string(DefaultAPIBaseURL());
  cfg.SiteBaseURL = std::string(DefaultSiteBaseURL());
  cfg.ReportVisibility = "public";
  return cfg;
}

base::Status Config::Validate() const {
  if (auto s = checkBaseURL("api_base_url", APIBaseURL); !s) return s;
  if (auto s = checkBaseURL("site_base_url", SiteBaseURL); !s) return s;
  for (std::string_view v : kReportVisibilities) {
    if (ReportVisibility == v) return base::Ok();
  }
  return base::Fail("report_visibility {} is not one of {}", base::Quote(ReportVisibility),
                    base::FormatList(kReportVisibilities));
}

base::Result<Config> Load(const std::filesystem::path& path) {
  auto data = base::file::ReadFile(path);
  if (!data) {
    if (data.error().Is(base::file::kNotExist)) return Default();
    return base::Fail(base::Wrapf(data.error(), "read {}", path.string()));
  }
  Config cfg = Default();
  base::json::Value doc;
  try {
    doc = base::json::Value::parse(*data);
  } catch (const nlohmann::json::parse_error& e) {
    return base::Fail("parse {}: invalid JSON at {}", path.string(), position(*data, e.byte));
  }
  if (auto s = decodeInto(doc, &cfg); !s) return base::Fail(base::Wrapf(s.error(), "parse {}", path.string()));
  if (auto s = cfg.Validate(); !s) return base::Fail(base::Wrapf(s.error(), "{}", path.string()));
  return cfg;
}

std::string Encode(const Config& cfg) {
  std::string out;
  base::json::Writer w(&out, 2);
  w.BeginObject();
  w.Key("api_base_url").String(cfg.APIBaseURL);
  w.Key("site_base_url").String(cfg.SiteBaseURL);
  w.Key("device_token").String(cfg.DeviceToken);
  if (!cfg.AccountLabel.empty()) w.Key("account_label").String(cfg.AccountLabel);
  w.Key("wow_paths").BeginArray();
  for (const std::string& p : cfg.WoWPaths) w.String(p);
  w.EndArray();
  w.Key("report_visibility").String(cfg.ReportVisibility);
  if (cfg.LoggingCharacter) {
    w.Key("logging_character");
    character::WriteJSON(w, *cfg.LoggingCharacter);
  }
  if (cfg.KeepAddonUpdated) w.Key("keep_addon_updated").Bool(*cfg.KeepAddonUpdated);
  w.EndObject();
  out.push_back('\n');
  return out;
}

base::Status Save(const std::filesystem::path& path, const Config& cfg) {
  if (auto s = cfg.Validate(); !s) return s;
  return base::file::WriteAtomic(path, Encode(cfg), {.temp_pattern = ".config-*.json", .mode = 0600, .sync = true});
}

}  // namespace config
