// Hand-made events and units for the summary's tests.
//
//   Ev(Kind::kDamage, "SPELL_DAMAGE", 1000).From(kMage).To(kBoar).Spell(133, "Fireball", 4).Amount(900)
//
// Texts are views: use string literals (or keep the strings alive for the test).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/time.h"
#include "logs/engine/event/event.h"
#include "logs/engine/fight/fight.h"
#include "logs/engine/summary/summary.h"

namespace logs::engine::summary::testing {

using event::Kind;

// Milliseconds after a fixed start (2024-05-01T20:00:00Z).
inline base::Time At(int64_t ms) {
  return base::Time::FromUnixNanos(int64_t{1714593600} * 1'000'000'000 + ms * 1'000'000);
}

struct U {
  std::string_view guid;
  std::string_view name;
  uint32_t flags = 0;
};

inline constexpr uint32_t kFriendlyPlayerFlags = 0x511;
inline constexpr uint32_t kFriendlyPetFlags = 0x1111;
inline constexpr uint32_t kHostileNpcFlags = 0xa48;

class Ev {
 public:
  Ev(Kind kind, std::string_view name, int64_t ms) {
    e_.Kind = kind;
    e_.Name = name;
    e_.Time = At(ms);
  }
  Ev& From(const U& u) { return unit(e_.Source, u); }
  Ev& To(const U& u) { return unit(e_.Dest, u); }
  Ev& Extra(const U& u) { return unit(e_.ExtraUnit, u); }
  Ev& Spell(int64_t id, std::string_view name, int64_t school = 0) {
    e_.Spell = {id, name, school};
    return *this;
  }
  Ev& ExtraSpell(int64_t id, std::string_view name, int64_t school = 0) {
    e_.ExtraSpell = {id, name, school};
    return *this;
  }
  Ev& Amount(int64_t v) { return opt(e_.Amount, v); }
  Ev& Overkill(int64_t v) { return opt(e_.Overkill, v); }
  Ev& Absorbed(int64_t v) { return opt(e_.Absorbed, v); }
  Ev& Overheal(int64_t v) { return opt(e_.Overheal, v); }
  Ev& Blocked(int64_t v) { return opt(e_.Blocked, v); }
  Ev& Resisted(int64_t v) { return opt(e_.Resisted, v); }
  Ev& Stacks(int64_t v) { return opt(e_.Stacks, v); }
  Ev& Crit(bool v = true) {
    e_.Critical = {v, true};
    return *this;
  }
  Ev& Miss(std::string_view type) {
    e_.MissType = type;
    return *this;
  }
  Ev& Supporter(std::string_view guid) {
    e_.Supporter = guid;
    return *this;
  }
  // Any other field.
  event::Event* operator->() { return &e_; }
  event::Event& get() { return e_; }
  operator const event::Event&() const { return e_; }

 private:
  Ev& unit(event::Unit& dst, const U& u) {
    dst.GUID = u.guid;
    dst.Name = u.name;
    dst.Flags = u.flags;
    return *this;
  }
  Ev& opt(event::OptInt& dst, int64_t v) {
    dst = {v, true};
    return *this;
  }
  event::Event e_;
};

// A fight from `start_ms` to `end_ms`, closed unless `in_progress`.
inline fight::Fight MakeFight(int64_t start_ms, int64_t end_ms, bool in_progress = false) {
  fight::Fight f;
  f.Index = 1;
  f.Name = "Trash";
  f.Start = At(start_ms);
  f.End = At(end_ms);
  f.InProgress = in_progress;
  return f;
}

inline nlohmann::ordered_json Parse(const Summary& s) { return nlohmann::ordered_json::parse(s.JSON); }

// The row of a GUID in one of the summary's lists ("damage_done", "roster", ...), or null.
inline nlohmann::ordered_json Row(const nlohmann::ordered_json& doc, std::string_view list,
                                  std::string_view guid) {
  for (const auto& r : doc.at(std::string(list))) {
    if (r.value("guid", "") == guid) return r;
  }
  return nullptr;
}

}  // namespace logs::engine::summary::testing
