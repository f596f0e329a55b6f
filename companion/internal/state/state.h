// Report state files: one JSON file per report, named by its report key, plus the addon sync's two
// small records in the "addon" subfolder.
//
//   std::string key = state::NewKey(base::Now());          // "20240501-181531-9f86d081"
//   state::Report r{.Key = key, ...};
//   if (auto s = state::Save(dir, r); !s) ...              // <dir>/<key>.json, replaced atomically
//   auto back = state::Load(dir, key);                     // missing file: error Is(base::file::kNotExist)
//
// The store keeps nothing in memory and has no lock: every call reads or writes files. Every save
// replaces the whole file by one rename (then flushes the folder), so a reader sees the old or the new
// record, never a mix. Nothing is logged here; every failure is returned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "companion/internal/character/character.h"

namespace state {

// The state of one report. JSON keys in brackets; "omitted" keys are left out when zero or empty.
struct Report {
  std::string Key;          // "key": the report key, also the file name without ".json"
  std::string ReportID;     // "report_id": the service's id; empty until created there
  std::string LogPath;      // "log_path": the combat-log file the report reads
  // "log_device" and "log_inode", each left out when 0: the identity of that file when the report
  // started, so that another file put in its place is never taken for it.
  uint64_t LogDevice = 0;
  uint64_t LogInode = 0;
  int64_t StartOffset = 0;  // "start_offset": where the report begins in that file
  int64_t Offset = 0;       // "offset": bytes read into the engine, from StartOffset
  int64_t RawSent = 0;      // "raw_sent": bytes queued as raw chunks, from StartOffset
  std::string Layout;       // "layout", omitted: the log dialect's name
  std::string Visibility;   // "visibility": "public", "unlisted", "private" or "guild"
  // "logging_character", omitted when absent: the character the report is credited to
  std::optional<character::Character> LoggingCharacter;
  bool Auto = false;          // "auto", omitted: the character is to be found automatically
  std::string DetectedName;   // "detected_name", omitted
  std::string DetectedRealm;  // "detected_realm", omitted
  std::string DetectedClass;  // "detected_class", omitted
  bool Credited = false;      // "credited", omitted: the service accepted LoggingCharacter
  std::string Zone;           // "zone", omitted: zone of the first closed fight that named one
  std::string Title;          // "title", omitted
  std::string Refused;        // "refused", omitted: why the service refused to create the report
  base::Time StartedAt;       // "started_at"
  base::Time LastAppend;      // "last_append"
  int64_t Fights = 0;         // "fights": fights queued so far
  bool Closed = false;        // "closed": ended on this device
  bool Done = false;          // "done": the service accepted the completion
  std::string Session;        // "session", omitted: engine state bytes, stored as Base64
  std::string EngineVersion;  // "engine_version"

  bool operator==(const Report&) const = default;
};

// The addon sync's record of its last upload of character exports.
struct LastSync {
  int64_t Count = 0;     // "count": characters in the last accepted upload
  base::Time At;         // "at", omitted when zero: when it was accepted
  std::string Refusal;   // "refusal", omitted: the service's reason for the last refusal
  base::Time RefusedAt;  // "refused_at", omitted when zero

  bool operator==(const LastSync&) const = default;
};

// The addon sync's outbox-sent record: texts keyed by text, written with the keys in byte order.
using OutboxSent = std::map<std::string, std::string>;

// A fresh report key for a report started at `start`: its UTC time as YYYYMMDD-HHMMSS, "-", then 8
// lower-case hex digits of 4 secure random bytes (24 characters). Keys of reports started in different
// seconds sort in start order.
std::string NewKey(base::Time start);

// Checks a report key before it names a file: not empty, no "/" or "\", not "." or "..", no NUL byte.
base::Status ValidateKey(std::string_view key);

// Writes `<folder>/<report.Key>.json` atomically (temporary ".state-*.json", flushed, renamed, folder
// flushed). The key is checked first; the folder must exist. A failed save leaves the previous file as it
// was and no temporary file behind.
base::Status Save(const std::filesystem::path& folder, const Report& report);

// Reads the key's file. A missing file gives the file system's not-found error unchanged (it Is
// base::file::kNotExist); a file that does not parse gives "parse <path>: <cause>".
base::Result<Report> Load(const std::filesystem::path& folder, std::string_view key);

// Every readable report of the folder in key order: files named "<key>.json" that are not folders and do
// not begin with "."; files that fail to load are skipped. A folder that does not exist is an empty list.
base::Result<std::vector<Report>> List(const std::filesystem::path& folder);

// Deletes the key's file (after checking the key); a file that does not exist is no error.
base::Status Remove(const std::filesystem::path& folder, std::string_view key);

// "<folder>/addon/last-sync.json". A missing file is an empty record without error.
base::Result<LastSync> LoadLastSync(const std::filesystem::path& folder);
// Creates "<folder>/addon" (mode 0700) when needed and writes the record atomically.
base::Status SaveLastSync(const std::filesystem::path& folder, const LastSync& sync);

// "<folder>/addon/outbox-sent.json". A missing file is an empty record without error; a file holding
// null fails with "<path> holds null".
base::Result<OutboxSent> LoadOutboxSent(const std::filesystem::path& folder);
base::Status SaveOutboxSent(const std::filesystem::path& folder, const OutboxSent& sent);

// The stored JSON forms (indented by two spaces, ending with a newline) and their readers.
std::string ReportJSON(const Report& report);
base::Result<Report> ParseReport(std::string_view json);
std::string LastSyncJSON(const LastSync& sync);
base::Result<LastSync> ParseLastSync(std::string_view json);

}  // namespace state
