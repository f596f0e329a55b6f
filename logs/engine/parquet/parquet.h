// The events document of a fight: one Apache Parquet document with one row per event, in time order.
//
// The document has 66 columns in a fixed order (the members of `Row`, named as they are here), zstd on
// every page at the compressor's default level, and the created-by text kCreatedBy. Events never make
// the document fail: a line that could not be decoded is a row like any other, and texts that are not
// valid UTF-8 are written as their bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logs/engine/event/event.h"

namespace logs::engine::parquet {

inline constexpr std::string_view kCreatedBy = "lumivar-logs version 1(build schema-1)";

// One event as one row. Texts are views into the event (or static names): a Row lives no longer than
// the event it was made from. An empty std::optional is a null in the document.
struct Row {
  int64_t time_unix_nano = 0;  // 0 for the zero time
  int64_t line = 0;
  int64_t offset = 0;
  std::string_view event;  // the log's event name
  std::string_view kind;   // the kind's name
  std::string_view source_guid;
  std::string_view source_name;
  int64_t source_flags = 0;  // unit flags and raid flags are unsigned 32-bit, widened without sign
  int64_t source_raid = 0;
  std::string_view dest_guid;
  std::string_view dest_name;
  int64_t dest_flags = 0;
  int64_t dest_raid = 0;
  int64_t spell_id = 0;
  std::string_view spell_name;
  int64_t spell_school = 0;
  std::string_view extra_guid;
  std::string_view extra_name;
  int64_t extra_flags = 0;
  int64_t extra_raid = 0;
  int64_t extra_spell_id = 0;
  std::string_view extra_spell_name;
  int64_t extra_spell_school = 0;
  std::optional<int64_t> amount;
  std::optional<int64_t> base_amount;
  std::optional<int64_t> overkill;
  std::optional<int64_t> school;
  std::optional<int64_t> resisted;
  std::optional<int64_t> blocked;
  std::optional<int64_t> absorbed;
  std::optional<int64_t> overheal;
  std::optional<int64_t> total;
  std::optional<int64_t> stacks;
  std::optional<int64_t> power_type;
  std::optional<int64_t> max_power;
  std::optional<int64_t> over_energize;
  std::optional<int64_t> item_id;
  std::optional<bool> critical;
  std::optional<bool> glancing;
  std::optional<bool> crushing;
  std::optional<bool> off_hand;
  std::string_view miss_type;
  std::string_view aura_type;
  std::string_view failed_type;
  std::string_view env_type;
  std::string_view item_name;
  bool adv_present = false;  // the advanced block's values below are nulls without it
  std::string_view adv_info_guid;
  std::string_view adv_owner_guid;
  std::optional<int64_t> adv_current_hp;
  std::optional<int64_t> adv_max_hp;
  std::optional<int64_t> adv_attack_power;
  std::optional<int64_t> adv_spell_power;
  std::optional<int64_t> adv_armor;
  std::optional<int64_t> adv_absorb;
  std::optional<int64_t> adv_power_type;
  std::optional<int64_t> adv_current_power;
  std::optional<int64_t> adv_max_power;
  std::optional<int64_t> adv_power_cost;
  std::optional<double> adv_position_x;
  std::optional<double> adv_position_y;
  std::optional<int64_t> adv_ui_map_id;
  std::optional<double> adv_facing;
  std::optional<int64_t> adv_level;
  std::string_view raw;
  std::string_view error;

  bool operator==(const Row&) const = default;
};

// The row of one event.
Row RowOf(const event::Event& e);

// Receives the document's bytes in order; a failure stops the writing.
using Sink = std::function<base::Status(std::string_view bytes)>;

// Writes the document of a fight's events to `sink`: the rows sorted by time, then by line number,
// events equal on both in the order given. On a failure the sink may hold part of a document.
base::Status Write(const Sink& sink, std::span<const event::Event> events);
// The same document, of kept events: each is decoded once, as its row is written.
base::Status Write(const Sink& sink, const event::KeptEvents& events);

// The document's bytes, written by Write into memory.
base::Result<std::string> Marshal(std::span<const event::Event> events);
base::Result<std::string> Marshal(const event::KeptEvents& events);

// Makes the document of a fight while its events are read, so that the document is ready when the
// fight ends. Events come as their lines, in log order, with the decoder's clock and seen flag just
// before each (as KeptEvents keeps them); a thread of the builder's own decodes them again, the same
// as the first time, makes their rows (and keeps them, with KeepEvents) and, after End, closes the
// document. The document's order is by time, then line: an event a
// few hundred events early or late is put in its place; when one comes later than that, the builder
// gives up (Abandoned), and the document must be written from the whole list instead (Write). Either
// way the document is the same, byte for byte.
class Builder {
 public:
  Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  // Keeps the events given as well, as a KeptEvents list made beside the caller, for this document and
  // every later one (call it before the first Add): Finish and Abandon hand the list over. A builder
  // that keeps them goes on taking events after giving up on the document for their order.
  void KeepEvents();
  // The layout the lines are read under (retail-v16 when none is set); set it before the first Add,
  // and again after each Finish.
  void SetLayout(const layout::Layout& layout);
  // Takes the next event's line, which is copied.
  void Add(const lexer::Line& line, base::Time clock, bool seen);
  // Gives up on this document: later events are ignored and Finish fails. Its memory is let go; with
  // KeepEvents, the events given so far are handed back (in their list's order, layout not set).
  event::KeptEvents Abandon();
  // Whether the builder has given up, by Abandon or on an event too far out of order. The order is
  // checked beside the caller, so the latter may show some events late, or only as Finish fails.
  bool Abandoned() const;
  // Events given since the builder was made or last finished.
  size_t size() const;
  // Forgets the document under way and the events given for it (kept ones too), ready for another
  // document; the room made for this one is kept for the next. KeepEvents stays as it was.
  void Clear();

  // No more events: the rest of the document is made beside the caller from here on, and Finish waits
  // for it. Later events are ignored.
  void End();
  // Ends the document and hands back its bytes; fails when the builder was abandoned or the writer
  // failed. The builder is then empty again, ready for another document.
  // With KeepEvents, the events given are moved into `kept` (when not null), whether or not the
  // document could be made.
  base::Result<std::string> Finish(event::KeptEvents* kept = nullptr);

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool keep_ = false;
};

}  // namespace logs::engine::parquet
