/*
 * Turns report records and the addon sync's two records into JSON text and back, and keeps them as
 * files. A save builds the complete text in memory and hands it to one atomic replacement; a load
 * reads the file, parses it and copies the values out key by key, giving up at the first bad one.
 * A report key is checked before it becomes part of a path. Writer and reader of a record name the
 * same JSON keys separately, so a new field has to be added to both.
 */
#include "companion/internal/state/state.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/crypto.h"
#include "base/dir.h"
#include "base/file.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/text.h"

namespace state {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr base::json::FieldReader kReader("state");
constexpr std::string_view kSuffix = ".json";

const char* const kAddonDir = "addon";
const char* const kLastSyncFile = "last-sync.json";
const char* const kOutboxSentFile = "outbox-sent.json";

// The JSON library reports bad text by throwing. The exception is turned into a returned error
// here, because callers expect failures as results.
base::Result<Json> parseDocument(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail("{}", e.what());
  }
}

// Writes `record` over `target` the way every state file is written.
base::Status writeRecord(const fs::path& target, std::string_view bytes, const char* pattern) {
  base::file::WriteOptions options;
  // The patterns passed in begin with a dot. Report files share their folder with these temporary
  // files, which also end in ".json", and the dot is what makes List pass over them.
  options.temp_pattern = pattern;
  // Owner read and write only.
  options.mode = 0600;
  return base::file::WriteAtomic(target, bytes, options);
}

void writeTime(base::json::Writer& w, const char* key, const base::Time& t) { w.Key(key).String(t.RFC3339()); }

// Leaves the enclosing function with the error when the expression fails, which a helper function
// could not do for its caller. The do/while wrapper makes it one statement, and the expression is
// evaluated once.
#define STATE_TRY(expr)                                          \
  do {                                                           \
    if (auto st_ = (expr); !st_) return base::Fail(st_.error()); \
  } while (0)

}  // namespace

// Zero-padded fields of fixed width make text order equal time order, and UTC keeps clock changes
// from repeating or reversing an hour. The random part separates reports started in the same
// second; no folder is searched for an existing key.
std::string NewKey(base::Time start) {
  const base::Time::Civil c = start.UTC().ToCivil();
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}-{}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     base::crypto::RandomHex(4));
}

base::Status ValidateKey(std::string_view key) {
  if (key.empty()) return base::Fail("state: the report key is empty");
  // A key such as "../x" would otherwise lead out of the state folder. Both separators are refused
  // on every platform.
  if (key.find('/') != std::string_view::npos || key.find('\\') != std::string_view::npos) {
    return base::Fail("state: report key {} must not contain a path separator", base::Quote(key));
  }
  // A NUL byte would cut the file name short and name another file.
  if (key == "." || key == ".." || key.find('\0') != std::string_view::npos) {
    return base::Fail("state: report key {} is not a valid file name", base::Quote(key));
  }
  return base::Ok();
}

std::string ReportJSON(const Report& r) {
  std::string out;
  // Base64 makes 4 characters of every 3 bytes, rounded up: 1000 session bytes take 333 * 4 + 4 =
  // 1336. The 512 is room for the other keys; a longer record only makes the string grow.
  out.reserve(512 + r.Session.size() / 3 * 4 + 4);
  base::json::Writer w(&out, 2);
  w.BeginObject();
  w.Key("key").String(r.Key);
  w.Key("report_id").String(r.ReportID);
  w.Key("log_path").String(r.LogPath);
  // The writer takes signed numbers, so an identity above the signed range is written as a
  // negative one: 2^64 - 1 becomes -1. ParseReport casts it back to the same value.
  if (r.LogDevice != 0) w.Key("log_device").Int(static_cast<int64_t>(r.LogDevice));
  if (r.LogInode != 0) w.Key("log_inode").Int(static_cast<int64_t>(r.LogInode));
  w.Key("start_offset").Int(r.StartOffset);
  w.Key("offset").Int(r.Offset);
  w.Key("raw_sent").Int(r.RawSent);
  if (!r.Layout.empty()) w.Key("layout").String(r.Layout);
  w.Key("visibility").String(r.Visibility);
  if (r.LoggingCharacter) {
    w.Key("logging_character");
    character::WriteJSON(w, *r.LoggingCharacter);
  }
  if (r.Auto) w.Key("auto").Bool(true);
  if (!r.DetectedName.empty()) w.Key("detected_name").String(r.DetectedName);
  if (!r.DetectedRealm.empty()) w.Key("detected_realm").String(r.DetectedRealm);
  if (!r.DetectedClass.empty()) w.Key("detected_class").String(r.DetectedClass);
  if (r.Credited) w.Key("credited").Bool(true);
  if (!r.Zone.empty()) w.Key("zone").String(r.Zone);
  if (!r.Title.empty()) w.Key("title").String(r.Title);
  if (!r.Refused.empty()) w.Key("refused").String(r.Refused);
  writeTime(w, "started_at", r.StartedAt);
  writeTime(w, "last_append", r.LastAppend);
  w.Key("fights").Int(r.Fights);
  w.Key("closed").Bool(r.Closed);
  w.Key("done").Bool(r.Done);
  if (!r.Session.empty()) {
    // Base64 text needs no escaping; it goes in as it is.
    std::string quoted;
    // The 6 covers the two quotes and up to 4 characters of Base64 rounding.
    quoted.reserve(r.Session.size() / 3 * 4 + 6);
    quoted.push_back('"');
    quoted += base::crypto::Base64(r.Session);
    quoted.push_back('"');
    w.Key("session").Raw(quoted);
  }
  w.Key("engine_version").String(r.EngineVersion);
  w.EndObject();
  out.push_back('\n');
  return out;
}

base::Result<Report> ParseReport(std::string_view json) {
  auto doc = parseDocument(json);
  if (!doc) return base::Fail(doc.error());
  // Also refuses a file holding null, which ParseLastSync accepts as an empty record.
  if (!doc->is_object()) return base::Fail("state: a report is not an object");
  const Json& v = *doc;
  Report r;
  STATE_TRY(kReader.String(v, "key", &r.Key));
  STATE_TRY(kReader.String(v, "report_id", &r.ReportID));
  STATE_TRY(kReader.String(v, "log_path", &r.LogPath));
  int64_t device = 0, inode = 0;
  STATE_TRY(kReader.Int(v, "log_device", &device));
  STATE_TRY(kReader.Int(v, "log_inode", &inode));
  // Undoes the signed form used by ReportJSON, so -1 becomes 2^64 - 1 again.
  r.LogDevice = static_cast<uint64_t>(device);
  r.LogInode = static_cast<uint64_t>(inode);
  STATE_TRY(kReader.Int(v, "start_offset", &r.StartOffset));
  STATE_TRY(kReader.Int(v, "offset", &r.Offset));
  STATE_TRY(kReader.Int(v, "raw_sent", &r.RawSent));
  STATE_TRY(kReader.String(v, "layout", &r.Layout));
  STATE_TRY(kReader.String(v, "visibility", &r.Visibility));
  // A missing key and null both mean no character. Any other value has to parse as one, or the
  // whole report is refused.
  if (auto it = v.find("logging_character"); it != v.end() && !it->is_null()) {
    auto c = character::FromJSON(*it);
    if (!c) return base::Fail(base::Wrap(c.error(), "state: logging_character"));
    r.LoggingCharacter = std::move(*c);
  }
  STATE_TRY(kReader.Bool(v, "auto", &r.Auto));
  STATE_TRY(kReader.String(v, "detected_name", &r.DetectedName));
  STATE_TRY(kReader.String(v, "detected_realm", &r.DetectedRealm));
  STATE_TRY(kReader.String(v, "detected_class", &r.DetectedClass));
  STATE_TRY(kReader.Bool(v, "credited", &r.Credited));
  STATE_TRY(kReader.String(v, "zone", &r.Zone));
  STATE_TRY(kReader.String(v, "title", &r.Title));
  STATE_TRY(kReader.String(v, "refused", &r.Refused));
  STATE_TRY(kReader.Time(v, "started_at", &r.StartedAt));
  STATE_TRY(kReader.Time(v, "last_append", &r.LastAppend));
  STATE_TRY(kReader.Int(v, "fights", &r.Fights));
  STATE_TRY(kReader.Bool(v, "closed", &r.Closed));
  STATE_TRY(kReader.Bool(v, "done", &r.Done));
  std::string session;
  STATE_TRY(kReader.String(v, "session", &session));
  if (!session.empty()) {
    // Damaged Base64 fails the whole report, so a caller never gets one whose engine state was
    // silently lost.
    auto bytes = base::crypto::FromBase64(session);
    if (!bytes) return base::Fail(base::Wrap(bytes.error(), "state: session"));
    r.Session = std::move(*bytes);
  }
  STATE_TRY(kReader.String(v, "engine_version", &r.EngineVersion));
  return r;
}

// The count is written even when it is 0, so an empty record is an object with that single key.
std::string LastSyncJSON(const LastSync& s) {
  std::string out;
  base::json::Writer w(&out, 2);
  w.BeginObject();
  w.Key("count").Int(s.Count);
  if (!s.At.IsZero()) writeTime(w, "at", s.At);
  if (!s.Refusal.empty()) w.Key("refusal").String(s.Refusal);
  if (!s.RefusedAt.IsZero()) writeTime(w, "refused_at", s.RefusedAt);
  w.EndObject();
  out.push_back('\n');
  return out;
}

base::Result<LastSync> ParseLastSync(std::string_view json) {
  auto doc = parseDocument(json);
  if (!doc) return base::Fail(doc.error());
  // A file holding null counts as an empty record, like a missing one; LoadOutboxSent treats null
  // as an error.
  if (doc->is_null()) return LastSync{};
  if (!doc->is_object()) return base::Fail("state: the last-sync record is not an object");
  LastSync s;
  STATE_TRY(kReader.Int(*doc, "count", &s.Count));
  STATE_TRY(kReader.Time(*doc, "at", &s.At));
  STATE_TRY(kReader.String(*doc, "refusal", &s.Refusal));
  STATE_TRY(kReader.Time(*doc, "refused_at", &s.RefusedAt));
  return s;
}

base::Status Save(const fs::path& folder, const Report& report) {
  // The key is checked before the text is built, so a bad key touches no file.
  if (auto s = ValidateKey(report.Key); !s) return s;
  return writeRecord(folder / (report.Key + std::string(kSuffix)), ReportJSON(report), ".state-*.json");
}

base::Result<Report> Load(const fs::path& folder, std::string_view key) {
  if (auto s = ValidateKey(key); !s) return base::Fail(s.error());
  const fs::path path = folder / (std::string(key) + std::string(kSuffix));
  auto text = base::file::ReadFile(path);
  if (!text) return base::Fail(text.error());
  auto r = ParseReport(*text);
  if (!r) return base::Fail(base::Wrapf(r.error(), "parse {}", path.string()));
  return r;
}

base::Result<std::vector<Report>> List(const fs::path& folder) {
  auto entries = base::file::ReadDir(folder);
  if (!entries) {
    // Only a missing folder counts as empty. Other failures are returned, so an unreadable folder
    // is not mistaken for one without reports.
    if (entries.error().Is(base::file::kNotExist)) return std::vector<Report>{};
    return base::Fail(entries.error());
  }
  // ReadDir sorts by name, and names that share the ".json" ending sort as their keys do.
  std::vector<std::string> keys;
  for (const auto& e : *entries) {
    // The dot test also drops a file named just ".json", so the key cut out below is never empty.
    if (e.dir || e.name.starts_with('.') || !e.name.ends_with(kSuffix)) continue;
    keys.push_back(e.name.substr(0, e.name.size() - kSuffix.size()));
  }
  // Sorting the bare keys settles the order. Keys "a" and "a-b" come out in that order, although
  // "a-b.json" sorts before "a.json" as a file name, because "-" is lower than ".".
  std::sort(keys.begin(), keys.end());
  std::vector<Report> out;
  out.reserve(keys.size());
  for (const auto& key : keys) {
    auto r = Load(folder, key);
    // One damaged report does not hide the others, and a file deleted since the folder was read is
    // passed over too.
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

base::Status Remove(const fs::path& folder, std::string_view key) {
  // Without this check a key holding a path could delete a file outside the folder.
  if (auto s = ValidateKey(key); !s) return s;
  return base::file::RemoveIfExists(folder / (std::string(key) + std::string(kSuffix)));
}

base::Result<LastSync> LoadLastSync(const fs::path& folder) {
  const fs::path path = folder / kAddonDir / kLastSyncFile;
  auto text = base::file::ReadFile(path);
  if (!text) {
    // Other read failures are returned, so a caller does not take a record it could not read for
    // an empty one and save over it.
    if (text.error().Is(base::file::kNotExist)) return LastSync{};
    return base::Fail(text.error());
  }
  auto s = ParseLastSync(*text);
  if (!s) return base::Fail(base::Wrapf(s.error(), "parse {}", path.string()));
  return s;
}

base::Status SaveLastSync(const fs::path& folder, const LastSync& sync) {
  const fs::path dir = folder / kAddonDir;
  // The temporary file needs the folder to exist, so this comes before the write. Save for reports
  // creates no folder.
  if (auto s = base::file::MakeDirs(dir, 0700); !s) return s;
  return writeRecord(dir / kLastSyncFile, LastSyncJSON(sync), ".last-sync-*.json");
}

base::Result<OutboxSent> LoadOutboxSent(const fs::path& folder) {
  const fs::path path = folder / kAddonDir / kOutboxSentFile;
  auto text = base::file::ReadFile(path);
  if (!text) {
    if (text.error().Is(base::file::kNotExist)) return OutboxSent{};
    return base::Fail(text.error());
  }
  auto doc = parseDocument(*text);
  if (!doc) return base::Fail(base::Wrapf(doc.error(), "parse {}", path.string()));
  if (doc->is_null()) return base::Fail("{} holds null", path.string());
  if (!doc->is_object()) return base::Fail("parse {}: state: the outbox-sent record is not an object", path.string());
  OutboxSent out;
  for (const auto& [k, v] : doc->items()) {
    if (v.is_null()) {
      // Naming the entry is enough to create it with an empty text. {"a": null, "b": "x"} loads as
      // "a" with "" and "b" with "x", and saving it again writes "a" as an empty string.
      out[k];
      continue;
    }
    if (!v.is_string()) {
      // One value of another type refuses the whole record, and the message names its key.
      return base::Fail("parse {}: state: outbox-sent {} is not a string", path.string(), base::Quote(k));
    }
    out[k] = v.get<std::string>();
  }
  return out;
}

base::Status SaveOutboxSent(const fs::path& folder, const OutboxSent& sent) {
  const fs::path dir = folder / kAddonDir;
  if (auto s = base::file::MakeDirs(dir, 0700); !s) return s;
  std::string out;
  base::json::Writer w(&out, 2);
  w.BeginObject();
  // The map is already ordered by key, so equal records give identical file text.
  for (const auto& [k, v] : sent) w.Key(k).String(v);
  w.EndObject();
  out.push_back('\n');
  return writeRecord(dir / kOutboxSentFile, out, ".outbox-*.json");
}

}  // namespace state
