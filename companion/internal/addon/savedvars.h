// The addon's saved-variables files: the game writes "LumivarWexal.lua" in each account's SavedVariables
// folder as top-level Lua assignments; this reads them into values, finds the character exports and the
// outbox in them, keeps a cache of what each file held, and makes the one edit the companion allows
// itself: taking answered raid answers out of the outbox.
//
// The files come from outside: the reader bounds what one file may cost. A file longer than
// kMaxSavedVariablesBytes is not read; a file holding more than kMaxLuaValues values, or tables nested
// deeper than kMaxLuaDepth, does not parse. Everything that walks a parsed value is therefore bounded by
// kMaxLuaDepth as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "companion/internal/addon/export.h"

namespace addon {

// The addon's name and its saved-variables file in an account's SavedVariables folder.
inline constexpr std::string_view kAddonName = "LumivarWexal";
inline constexpr std::string_view kSavedVariablesFile = "LumivarWexal.lua";

// What one file may cost the reader.
inline constexpr int64_t kMaxSavedVariablesBytes = 16 << 20;
inline constexpr size_t kMaxLuaValues = size_t{1} << 20;
inline constexpr int kMaxLuaDepth = 128;

struct Table;

// One parsed value: nil, a boolean, a number, a text (bytes, not necessarily UTF-8) or a table.
struct Value {
  std::variant<std::monostate, bool, double, std::string, std::shared_ptr<Table>> v;

  bool IsNil() const { return std::holds_alternative<std::monostate>(v); }
  const bool* Bool() const { return std::get_if<bool>(&v); }
  const double* Number() const { return std::get_if<double>(&v); }
  const std::string* Text() const { return std::get_if<std::string>(&v); }
  // The table, or null when the value is not one.
  const Table* AsTable() const;
  Table* AsTable();
};

// One braced table: the keyed fields by key text (a later field with the same key replaces the earlier
// one) and the positional values in file order.
struct Table {
  std::map<std::string, Value> Fields;
  std::vector<Value> Items;

  // The text under `key`; empty when the key is missing or its value is not a text.
  std::string Get(std::string_view key) const;
  // The table under `key`, or null.
  const Table* Sub(std::string_view key) const;
};

// The text under `key` of a table that may be absent.
std::string Get(const Table* t, std::string_view key);

// The top-level assignments of a file, by name.
using Globals = std::map<std::string, Value>;

// Reads a whole saved-variables text. A failure reads "lua line <n>: <what>" and gives nothing of the
// part before it.
base::Result<Globals> ParseLua(std::string_view text);

// What one file yields.
struct SavedVariables {
  std::vector<Export> Exports;          // sorted by Name, then Ruleset
  std::optional<addon::Outbox> Outbox;  // absent when the file has none
};

// A file's modification time and size; two stamps are equal when both denote the same.
struct Stamp {
  base::Time Mod;
  int64_t Size = 0;

  bool operator==(const Stamp&) const = default;
};

// The saved variables of one file with the stamp they were read under.
struct SavedFile {
  std::shared_ptr<const SavedVariables> Saved;  // never null; shared with the cache, read only
  Stamp At;
};

// What each saved-variables file held, read again only when its stamp changes. One cache is shared by
// the application object and the addon sync; every method may be called from any thread. Its lock is
// held for the whole read of one file and nothing else is locked under it.
class Cache {
 public:
  Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The file's saved variables and current stamp. A file that cannot be examined fails with the file
  // system's error and is not cached; a file that cannot be read or parsed fails with the same error
  // until its stamp changes.
  base::Result<SavedFile> Saved(const std::string& path);
  // The exports of Saved(path).
  base::Result<std::vector<Export>> Exports(const std::string& path);

 private:
  struct cached {
    Stamp at;
    std::shared_ptr<const SavedVariables> saved;
    std::optional<base::Error> err;
  };
  std::mutex mu_;
  std::map<std::string, cached> entries_;
};

// One raid answer of the outbox: an entry's "character" (a text, else empty) and its "raid_id" and
// "answered_at" (numbers, truncated toward zero, else 0).
struct RaidAnswerKey {
  std::string Character;
  int64_t RaidID = 0;
  int64_t AnsweredAt = 0;

  bool operator==(const RaidAnswerKey&) const = default;
};

// Takes the entries whose key is among `keys` out of LumivarWexalDB.outbox.raid_answer in the file at
// `path` (whose name must be "LumivarWexal.lua"), rewriting only the list's text. The result is read
// back and must equal the old file in everything but that list before it replaces the file. Gives how
// many entries went; on any failure the file is as it was.
base::Result<int> ClearRaidAnswers(const std::string& path, const std::vector<RaidAnswerKey>& keys);

}  // namespace addon
