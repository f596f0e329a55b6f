/*
 * Turns a list of events into one Parquet document with a row per event, sorted by time and then
 * line. Both Write overloads go through writeEvents, which sorts small keys instead of events,
 * opens the writer, and then fills a batch of rows with FillRow and hands it to the encoder until
 * the keys run out; Close ends the document. Marshal is Write with a sink that appends to a
 * string. Rows hold views into their events, so an event must stay in place until its batch has
 * been written.
 */
#include "logs/engine/parquet/parquet.h"

#include <algorithm>
#include <array>
#include <vector>

#include "logs/engine/parquet/encoder.h"
#include "logs/engine/parquet/row_fields.h"

namespace logs::engine::parquet {
namespace {

using internal::Encoding;
using Field = internal::Field<Row>;

constexpr Encoding kPlain = Encoding::kPlain;
constexpr Encoding kDelta = Encoding::kDelta;
constexpr Encoding kDict = Encoding::kDictionary;

// The schema: column names, order and encodings are what readers of the document rely on.
const std::array<Field, 66> kFields = {{
    {"time_unix_nano", kDelta, &Row::time_unix_nano},
    {"line", kDelta, &Row::line},
    {"offset", kDelta, &Row::offset},
    {"event", kDict, &Row::event},
    {"kind", kDict, &Row::kind},
    {"source_guid", kDict, &Row::source_guid},
    {"source_name", kDict, &Row::source_name},
    {"source_flags", kPlain, &Row::source_flags},
    {"source_raid", kPlain, &Row::source_raid},
    {"dest_guid", kDict, &Row::dest_guid},
    {"dest_name", kDict, &Row::dest_name},
    {"dest_flags", kPlain, &Row::dest_flags},
    {"dest_raid", kPlain, &Row::dest_raid},
    {"spell_id", kPlain, &Row::spell_id},
    {"spell_name", kDict, &Row::spell_name},
    {"spell_school", kPlain, &Row::spell_school},
    {"extra_guid", kDict, &Row::extra_guid},
    {"extra_name", kDict, &Row::extra_name},
    {"extra_flags", kPlain, &Row::extra_flags},
    {"extra_raid", kPlain, &Row::extra_raid},
    {"extra_spell_id", kPlain, &Row::extra_spell_id},
    {"extra_spell_name", kDict, &Row::extra_spell_name},
    {"extra_spell_school", kPlain, &Row::extra_spell_school},
    {"amount", kPlain, &Row::amount},
    {"base_amount", kPlain, &Row::base_amount},
    {"overkill", kPlain, &Row::overkill},
    {"school", kPlain, &Row::school},
    {"resisted", kPlain, &Row::resisted},
    {"blocked", kPlain, &Row::blocked},
    {"absorbed", kPlain, &Row::absorbed},
    {"overheal", kPlain, &Row::overheal},
    {"total", kPlain, &Row::total},
    {"stacks", kPlain, &Row::stacks},
    {"power_type", kPlain, &Row::power_type},
    {"max_power", kPlain, &Row::max_power},
    {"over_energize", kPlain, &Row::over_energize},
    {"item_id", kPlain, &Row::item_id},
    {"critical", kPlain, &Row::critical},
    {"glancing", kPlain, &Row::glancing},
    {"crushing", kPlain, &Row::crushing},
    {"off_hand", kPlain, &Row::off_hand},
    {"miss_type", kDict, &Row::miss_type},
    {"aura_type", kDict, &Row::aura_type},
    {"failed_type", kDict, &Row::failed_type},
    {"env_type", kDict, &Row::env_type},
    {"item_name", kDict, &Row::item_name},
    {"adv_present", kPlain, &Row::adv_present},
    {"adv_info_guid", kDict, &Row::adv_info_guid},
    {"adv_owner_guid", kDict, &Row::adv_owner_guid},
    {"adv_current_hp", kPlain, &Row::adv_current_hp},
    {"adv_max_hp", kPlain, &Row::adv_max_hp},
    {"adv_attack_power", kPlain, &Row::adv_attack_power},
    {"adv_spell_power", kPlain, &Row::adv_spell_power},
    {"adv_armor", kPlain, &Row::adv_armor},
    {"adv_absorb", kPlain, &Row::adv_absorb},
    {"adv_power_type", kPlain, &Row::adv_power_type},
    {"adv_current_power", kPlain, &Row::adv_current_power},
    {"adv_max_power", kPlain, &Row::adv_max_power},
    {"adv_power_cost", kPlain, &Row::adv_power_cost},
    {"adv_position_x", kPlain, &Row::adv_position_x},
    {"adv_position_y", kPlain, &Row::adv_position_y},
    {"adv_ui_map_id", kPlain, &Row::adv_ui_map_id},
    {"adv_facing", kPlain, &Row::adv_facing},
    {"adv_level", kPlain, &Row::adv_level},
    {"raw", kPlain, &Row::raw},
    {"error", kPlain, &Row::error},
}};

// Rows are made and handed to the encoder in slices of this many: a slice stays in cache while the
// encoder walks it once per column, and a large fight never holds all its rows at once. The document
// is the same as with one call.
constexpr size_t kBatchRows = 256;

// Absent becomes null, while a present 0 stays 0: {0, true} gives 0 and {0, false} gives nullopt.
std::optional<int64_t> opt(const event::OptInt& v) {
  return v.OK ? std::optional<int64_t>(v.V) : std::nullopt;
}
std::optional<bool> opt(const event::OptBool& v) { return v.OK ? std::optional<bool>(v.V) : std::nullopt; }

// Stands in for an event while sorting, so that only three numbers move; index is the event's
// place in the caller's list and leads back to it.
struct SortKey {
  int64_t time;
  int64_t line;
  size_t index;
};

}  // namespace

namespace internal {
std::span<const Field<Row>> RowFields() { return kFields; }

base::Result<std::unique_ptr<Writer>> OpenEventsWriter(Sink sink, bool compress_aside,
                                                       std::function<void(size_t)> on_size) {
  WriterOptions options;
  options.created_by = std::string(kCreatedBy);
  options.compress_aside = compress_aside;
  options.on_size = std::move(on_size);
  auto writer = Writer::Open(std::move(sink), SchemaOf<Row>(kFields), std::move(options));
  if (!writer) return base::Fail(base::Wrap(writer.error(), "parquet: open"));
  return writer;
}

// Every member of Row is assigned, also with nulls and empty texts, because writeEvents uses the
// same rows again for the next batch; a member left out would keep the value of an earlier event.
// A new column needs its line here as well as in Row and kFields.
void FillRow(Row& r, const event::Event& e) {
  r.time_unix_nano = e.Time.UnixNanos();  // 0 for the zero time
  r.line = e.Line;
  r.offset = e.Offset;
  r.event = e.Name;
  r.kind = event::String(e.Kind);
  r.source_guid = e.Source.GUID;
  r.source_name = e.Source.Name;
  // Unsigned 32-bit flags widen without a sign: 0xFFFFFFFF becomes 4294967295, not -1.
  r.source_flags = int64_t{e.Source.Flags};
  r.source_raid = int64_t{e.Source.Raid};
  r.dest_guid = e.Dest.GUID;
  r.dest_name = e.Dest.Name;
  r.dest_flags = int64_t{e.Dest.Flags};
  r.dest_raid = int64_t{e.Dest.Raid};
  r.spell_id = e.Spell.ID;
  r.spell_name = e.Spell.Name;
  r.spell_school = e.Spell.School;
  r.extra_guid = e.ExtraUnit.GUID;
  r.extra_name = e.ExtraUnit.Name;
  r.extra_flags = int64_t{e.ExtraUnit.Flags};
  r.extra_raid = int64_t{e.ExtraUnit.Raid};
  r.extra_spell_id = e.ExtraSpell.ID;
  r.extra_spell_name = e.ExtraSpell.Name;
  r.extra_spell_school = e.ExtraSpell.School;
  r.amount = opt(e.Amount);
  r.base_amount = opt(e.BaseAmount);
  r.overkill = opt(e.Overkill);
  r.school = opt(e.School);
  r.resisted = opt(e.Resisted);
  r.blocked = opt(e.Blocked);
  r.absorbed = opt(e.Absorbed);
  r.overheal = opt(e.Overheal);
  r.total = opt(e.Total);
  r.stacks = opt(e.Stacks);
  r.power_type = opt(e.PowerType);
  r.max_power = opt(e.MaxPower);
  r.over_energize = opt(e.OverEnergize);
  r.item_id = opt(e.ItemID);
  r.critical = opt(e.Critical);
  r.glancing = opt(e.Glancing);
  r.crushing = opt(e.Crushing);
  r.off_hand = opt(e.OffHand);
  r.miss_type = e.MissType;
  r.aura_type = e.AuraType;
  r.failed_type = e.FailedType;
  r.env_type = e.EnvType;
  r.item_name = e.ItemName;
  // Without the advanced block its values are nulls. Versatility and the unnamed eighth value are not
  // part of the document.
  const event::Advanced& a = e.Adv;
  const bool adv = a.OK;
  // Whether the block is present decides, not the value: a zero inside a present block is written
  // as 0, and a value left in an absent one is dropped.
  auto num = [adv](int64_t v) { return adv ? std::optional<int64_t>(v) : std::nullopt; };
  auto real = [adv](double v) { return adv ? std::optional<double>(v) : std::nullopt; };
  r.adv_present = adv;
  // These two columns are not optional, so without the block they hold empty text; adv_present
  // tells that apart from an empty GUID in a present block.
  r.adv_info_guid = adv ? a.InfoGUID : std::string_view();
  r.adv_owner_guid = adv ? a.OwnerGUID : std::string_view();
  r.adv_current_hp = num(a.CurrentHP);
  r.adv_max_hp = num(a.MaxHP);
  r.adv_attack_power = num(a.AttackPower);
  r.adv_spell_power = num(a.SpellPower);
  r.adv_armor = num(a.Armor);
  r.adv_absorb = num(a.Absorb);
  r.adv_power_type = num(a.PowerType);
  r.adv_current_power = num(a.CurrentPower);
  r.adv_max_power = num(a.MaxPower);
  r.adv_power_cost = num(a.PowerCost);
  r.adv_position_x = real(a.PositionX);
  r.adv_position_y = real(a.PositionY);
  r.adv_ui_map_id = num(a.UIMapID);
  r.adv_facing = real(a.Facing);
  r.adv_level = num(a.Level);
  r.raw = e.Raw;
  r.error = e.Error;
}

}  // namespace internal

Row RowOf(const event::Event& e) {
  Row r;
  internal::FillRow(r, e);
  return r;
}

namespace {

// An event made in place from a function that returns one, without a move.
struct Made {
  // f() initialises the member directly, so the event is built at its final address inside the
  // vector when emplace_back passes the function through.
  template <typename F>
  explicit Made(F&& f) : event(f()) {}
  event::Event event;
};

// The document of `count` events: key(i) gives the time and line of the i-th, fill(i, made) gives it,
// made into `made` when it must be (which keeps it alive while its row is written).
template <typename Key, typename Fill>
base::Status writeEvents(const Sink& sink, size_t count, Key key, Fill fill) {
  std::vector<SortKey> order;
  order.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const auto [time, line] = key(i);
    order.push_back({time, line, i});
  }
  // The index breaks ties, which makes the sort stable. Events mostly come in order already.
  auto before = [](const SortKey& a, const SortKey& b) {
    if (a.time != b.time) return a.time < b.time;
    if (a.line != b.line) return a.line < b.line;
    return a.index < b.index;
  };
  if (!std::is_sorted(order.begin(), order.end(), before)) std::sort(order.begin(), order.end(), before);

  auto writer = internal::OpenEventsWriter(sink);
  if (!writer) return base::Fail(writer.error());

  // With no events this is empty and the loop below never runs, yet Close still produces a
  // document with the schema and no rows.
  std::vector<Row> batch(std::min(kBatchRows, count));
  std::vector<Made> made;
  // The reserve is needed for correctness, not just speed: growing the vector would move the
  // events already made, and the views that this batch's rows hold into them could dangle. fill
  // adds at most one event per row, so the room suffices.
  made.reserve(std::min(kBatchRows, count));
  for (size_t start = 0; start < order.size(); start += kBatchRows) {
    made.clear();
    const size_t end = std::min(order.size(), start + kBatchRows);
    // 600 events make batches of 256, 256 and 88. The span passed on ends at end - start, as the
    // rows after the last filled one still hold the previous batch.
    for (size_t i = start; i < end; ++i) internal::FillRow(batch[i - start], fill(order[i].index, made));
    if (auto s = internal::WriteRows<Row>(**writer, kFields, std::span<const Row>(batch.data(), end - start));
        !s) {
      return base::Fail(base::Wrap(s.error(), "parquet: write rows"));
    }
  }
  // The footer of a Parquet document comes last, so until Close succeeds the bytes in the sink are
  // not a readable document.
  if (auto s = (*writer)->Close(); !s) return base::Fail(base::Wrap(s.error(), "parquet: close"));
  return base::Ok();
}

// Takes either event list and picks the matching Write overload. The sink itself reports no
// failure, so an error comes from the writer, and the partial bytes are dropped with out.
template <typename Events>
base::Result<std::string> marshal(const Events& events) {
  std::string out;
  auto s = Write(
      [&out](std::string_view bytes) {
        out.append(bytes);
        return base::Ok();
      },
      events);
  if (!s) return std::unexpected(s.error());
  return out;
}

}  // namespace

// The events already exist, so the vector of made ones goes unused. The explicit reference return
// matters: a copy would die at the end of the statement that fills the row, and the row's texts
// with it.
base::Status Write(const Sink& sink, std::span<const event::Event> events) {
  return writeEvents(
      sink, events.size(), [&](size_t i) { return std::pair{events[i].Time.UnixNanos(), events[i].Line}; },
      [&](size_t i, std::vector<Made>&) -> const event::Event& { return events[i]; });
}

// Sorting asks only for the time and line of each event; the decoding happens in the fill
// function, batch by batch, so at most 256 decoded events are alive at once. The reference
// returned stays good until the next clear because the vector never grows past its reserve.
base::Status Write(const Sink& sink, const event::KeptEvents& events) {
  return writeEvents(
      sink, events.size(), [&](size_t i) { return std::pair{events.TimeAt(i).UnixNanos(), events.LineAt(i)}; },
      [&](size_t i, std::vector<Made>& made) -> const event::Event& {
        return made.emplace_back([&] { return events[i]; }).event;
      });
}

base::Result<std::string> Marshal(std::span<const event::Event> events) { return marshal(events); }
base::Result<std::string> Marshal(const event::KeptEvents& events) { return marshal(events); }

}  // namespace logs::engine::parquet
