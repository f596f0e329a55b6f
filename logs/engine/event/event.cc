/*
 * Maps kinds to names and back, manages the reference-counted text buffer, copies an event's texts
 * into such a buffer, and tallies events for JSON. Kind names live in one table indexed by the
 * kind's number, which the lookups and the tally's "kinds" object share. Sealing visits the same
 * list of texts twice, first to size one block, then to fill it and re-point the views.
 */
#include "logs/engine/event/event.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/json.h"

namespace logs::engine::event {

namespace {

// Entry n names kind n, so the order must follow the enum. Raising kKindCount without adding a
// name still compiles and leaves an empty last entry.
constexpr std::array<std::string_view, kKindCount> kKindNames = {
    "unknown",         "parse_error",       "header",
    "damage",          "damage_landed",     "heal",
    "missed",          "absorbed",          "heal_absorbed",
    "energize",        "aura_applied",      "aura_removed",
    "aura_refresh",    "aura_broken",       "aura_dose",
    "cast_start",      "cast_success",      "cast_failed",
    "interrupt",       "dispel",            "summon",
    "create",          "resurrect",         "instakill",
    "extra_attacks",   "death",             "party_kill",
    "encounter_start", "encounter_end",     "zone_change",
    "map_change",      "combatant_info",    "enchant",
    "emote",           "challenge_mode_start", "challenge_mode_end",
    "durability",      "damage_split",      "empower_start",
    "empower_end",     "arena_match_start", "arena_match_end",
    "stagger_clear",   "stagger_prevented", "world_marker",
};

// Every text view of an event, for sealing.
template <typename F>
void forEachText(Event& e, F&& f) {
  // The callback gets references so that it can re-point the views. A text view added to the event
  // must be listed here too, or it would still point at the old bytes after sealing.
  f(e.Name);
  f(e.Source.GUID);
  f(e.Source.Name);
  f(e.Dest.GUID);
  f(e.Dest.Name);
  f(e.Spell.Name);
  f(e.ExtraUnit.GUID);
  f(e.ExtraUnit.Name);
  f(e.ExtraSpell.Name);
  f(e.Adv.InfoGUID);
  f(e.Adv.OwnerGUID);
  f(e.MissType);
  f(e.AuraType);
  f(e.FailedType);
  f(e.EnvType);
  f(e.ItemName);
  f(e.Scope);
  f(e.Supporter);
  f(e.Raw);
  f(e.Error);
}

}  // namespace

std::string_view String(Kind kind) {
  auto n = static_cast<uint8_t>(kind);
  return n < kKindCount ? kKindNames[n] : kKindNames[0];
}

std::optional<Kind> KindByName(std::string_view name) {
  for (int i = 0; i < kKindCount; ++i) {
    if (kKindNames[i] == name) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

int64_t Event::Effective() const {
  // Unsigned arithmetic wraps instead of overflowing; the values are what the line wrote.
  auto sub = [](int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
  };
  switch (Kind) {
    case Kind::kDamage:
      // An overkill of -1 counts as none: 100 with -1 stays 100, while 100 with 30 gives 70.
      return sub(Amount.V, Overkill.V > 0 ? Overkill.V : 0);
    case Kind::kHeal:
      return sub(Amount.V, Overheal.V);
    default:
      return 0;
  }
}

TextBuffer TextBuffer::Allocate(size_t size) {
  TextBuffer b;
  if (size == 0) return b;
  // The count, the size and the text bytes share one allocation; sizeof(Block) leaves out the
  // trailing array, hence the added size.
  void* mem = ::operator new(sizeof(Block) + size);
  b.block_ = new (mem) Block{};
  b.block_->refs.store(1, std::memory_order_relaxed);
  b.block_->size = size;
  return b;
}

void TextBuffer::release() {
  // fetch_sub returns the count before the decrement, so 1 means this was the last holder.
  if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~Block();
    ::operator delete(block_);
  }
  block_ = nullptr;
}

void Event::Seal() {
  size_t need = 0;
  forEachText(*this, [&](std::string_view& t) { need += t.size(); });
  TextBuffer fresh = TextBuffer::Allocate(need);
  char* out = fresh.data();
  forEachText(*this, [&](std::string_view& t) {
    // An empty view may still carry a pointer into the old memory, so it is reset as well.
    if (t.empty()) {
      t = {};
      return;
    }
    std::memcpy(out, t.data(), t.size());
    t = std::string_view(out, t.size());
    out += t.size();
  });
  // The old buffer and line are let go only now, after the copying, because the views may have
  // pointed into them; this is what lets a sealed event be sealed again.
  buffer_ = std::move(fresh);
  line_.reset();
}

void Tally::Add(const Event& e) {
  ++Lines;
  // A number without a name is counted in slot 0, matching what String returns for it.
  Kinds[static_cast<uint8_t>(e.Kind) < kKindCount ? static_cast<uint8_t>(e.Kind) : 0]++;
  switch (e.Kind) {
    case Kind::kParseError:
      ++ParseErrors;
      break;
    case Kind::kUnknown: {
      // The lookup takes the view directly; a std::string is built only for a name's first
      // appearance.
      auto it = UnknownEvents.find(e.Name);
      if (it == UnknownEvents.end()) {
        UnknownEvents.emplace(std::string(e.Name), 1);
      } else {
        ++it->second;
      }
      break;
    }
    case Kind::kHeader:
      ++Headers;
      break;
    default:
      break;
  }
}

std::string Tally::JSON(int indent) const {
  std::string out;
  base::json::Writer w(&out, indent);
  w.BeginObject();
  w.Key("lines").Int(Lines);
  w.Key("parse_errors").Int(ParseErrors);
  w.Key("unknown_events").BeginObject();
  for (const auto& [name, n] : UnknownEvents) w.Key(name).Int(n);
  w.EndObject();
  w.Key("clock_jumps").Int(ClockJumps);
  w.Key("year_rollovers").Int(YearRollovers);
  w.Key("header_restarts").Int(HeaderRestarts());
  w.Key("kinds").BeginObject();
  for (int i = 0; i < kKindCount; ++i) {
    if (Kinds[i] != 0) w.Key(kKindNames[i]).Int(Kinds[i]);
  }
  w.EndObject();
  w.EndObject();
  return out;
}

}  // namespace logs::engine::event
