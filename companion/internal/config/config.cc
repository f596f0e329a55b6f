/*
 * Turns the settings file into a Config and back. Load starts from Default(), lays the keys it
 * finds over it through decodeInto and validates the result, so a partial file is enough but a bad
 * value fails the whole load. Save validates first, then hands the text from Encode to an atomic
 * write. The key names appear in both decodeInto and Encode and must be kept the same in both.
 */
#include "companion/internal/config/config.h"

#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/text.h"
#include "base/url.h"

#ifndef LW_DEFAULT_API_BASE_URL
// Applies only when the build does not define the macro. A replacement must be a string literal,
// because DefaultAPIBaseURL returns a view of it that has to stay valid for the whole run.
#define LW_DEFAULT_API_BASE_URL "https://api.lumivarwexal.example"
#endif
#ifndef LW_DEFAULT_SITE_BASE_URL
#define LW_DEFAULT_SITE_BASE_URL "https://lumivarwexal.example"
#endif

namespace config {

namespace {

// ---- Addresses ----------------------------------------------------------------------------------------

base::Status checkBaseURL(std::string_view key, std::string_view value) {
  if (value.empty()) return base::Fail("{} is empty", key);
  auto parts = base::ParseURL(value);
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

// Fields are set one after another, so a failure leaves cfg partly changed; Load drops it in that
// case.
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
    // Null clears the value, so it means the same as a missing key: no choice made. That differs
    // from an explicit false, which is kept.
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
  // The match is exact, including case.
  for (std::string_view v : kReportVisibilities) {
    if (ReportVisibility == v) return base::Ok();
  }
  return base::Fail("report_visibility {} is not one of {}", base::Quote(ReportVisibility),
                    base::FormatList(kReportVisibilities));
}

base::Result<Config> Load(const std::filesystem::path& path) {
  auto data = base::file::ReadFile(path);
  if (!data) {
    // Only a missing file counts as a fresh install. Any other read failure is returned, since
    // defaults in its place would hide settings that exist.
    if (data.error().Is(base::file::kNotExist)) return Default();
    return base::Fail(base::Wrapf(data.error(), "read {}", path.string()));
  }
  Config cfg = Default();
  base::json::Value doc;
  // The parser reports bad syntax by throwing; it is turned into an error result here, so callers
  // need no handler for it.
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
  // Tests whether a value is present, not whether it is true: a stored false must be written, or
  // the next Load would turn updates on again.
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
