/*
 * Folds cast, interrupt and dispel events into running tallies and turns these into sorted JSON
 * rows. An event passes through add, which finds or creates a tally through a hash index whose
 * values are positions in a vector, so they stay valid as the vectors grow. Building rows copies
 * and sorts the tallies without changing them, so a snapshot can be taken in mid-fight and more
 * events added afterwards. Owners are looked up at that point rather than per event, and units
 * sharing owner, name and spell are merged there.
 */
#include "logs/engine/summary/casts.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <tuple>
#include <unordered_map>

#include "logs/engine/event/event.h"
#include "logs/engine/summary/damage.h"

namespace logs::engine::summary::internal {
namespace {

// Folds one more value into a running hash. The shifts of h make the result depend on order, so
// swapping source and target in a key generally gives another hash.
size_t mix(size_t h, uint64_t v) {
  return h ^ (std::hash<uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// Keeps the reasons sorted by byte order so that merging and writing need no sort of their own.
void countReason(std::vector<std::pair<std::string, int64_t>>& reasons, std::string_view reason, int64_t n) {
  auto it = std::lower_bound(
      reasons.begin(), reasons.end(), reason,
      [](const auto& entry, std::string_view r) { return std::string_view(entry.first) < r; });
  if (it != reasons.end() && it->first == reason) {
    it->second = SatAdd(it->second, n);
  } else {
    // lower_bound stopped at the first reason not less than the new one, so inserting there keeps
    // the order: "Bad target" goes in front of "Interrupted".
    reasons.emplace(it, std::string(reason), n);
  }
}

// A failed dispel shares the dispel kind but removed nothing, so it is no dispel of its own.
bool failedDispel(std::string_view name) { return name.ends_with("_DISPEL_FAILED"); }

}  // namespace

size_t CastFacet::ExchangeKeyHash::operator()(const ExchangeKey& k) const noexcept {
  size_t h = std::hash<uint64_t>{}(static_cast<uint64_t>(k.kind));
  h = mix(h, k.source);
  h = mix(h, k.target);
  h = mix(h, static_cast<uint64_t>(k.spell_id));
  return mix(h, static_cast<uint64_t>(k.extra_id));
}

// Finds the tally for the event's caster and spell, creating it on first sight with the names
// known then. The returned reference points into casts_, so it holds until another new tally makes
// the vector grow.
CastFacet::Cast& CastFacet::cast(Context& ctx, const event::Event& ev) {
  const UnitId caster = ctx.SourceId(ev);
  // The position offered is the current size, which is where emplace_back puts the new tally
  // below, so the two steps must stay in this order.
  const auto [index, made] = cast_index_.TryEmplace(FlatIndex::Key{caster, static_cast<uint64_t>(ev.Spell.ID)},
                                                    static_cast<uint32_t>(casts_.size()));
  if (!made) return casts_[index];
  Cast& c = casts_.emplace_back();
  c.caster = caster;
  c.row.GUID.assign(ev.Source.GUID);
  c.row.Name.assign(ctx.Name(ev.Source.GUID));
  c.row.SpellID = ev.Spell.ID;
  c.row.SpellName.assign(ev.Spell.Name);
  return c;
}

void CastFacet::exchange(Context& ctx, ExchangeKind kind, const event::Event& ev) {
  const ExchangeKey key{kind, ctx.SourceId(ev), ctx.DestId(ev), ev.Spell.ID, ev.ExtraSpell.ID};
  auto [it, made] = exchange_index_.try_emplace(key, static_cast<uint32_t>(exchanges_.size()));
  if (made) {
    Exchange& x = exchanges_.emplace_back();
    x.kind = kind;
    x.row.Kind = kind == ExchangeKind::kInterrupt ? "interrupt" : "dispel";
    x.row.SourceGUID.assign(ev.Source.GUID);
    x.row.SourceName.assign(ctx.Name(ev.Source.GUID));
    x.row.TargetGUID.assign(ev.Dest.GUID);
    x.row.TargetName.assign(ctx.Name(ev.Dest.GUID));
    x.row.SpellID = ev.Spell.ID;
    x.row.SpellName.assign(ev.Spell.Name);
    x.row.ExtraSpellID = ev.ExtraSpell.ID;
    x.row.ExtraSpellName.assign(ev.ExtraSpell.Name);
  }
  ExchangeRow& row = exchanges_[it->second].row;
  row.Count = SatAdd(row.Count, 1);
}

void CastFacet::add(Context& ctx, const event::Event& ev) {
  switch (ev.Kind) {
    case event::Kind::kCastStart: {
      Cast& c = cast(ctx, ev);
      c.row.Started = SatAdd(c.row.Started, 1);
      // A second start replaces the open one: starts at 1000 and 2000 ms with a success at 3000
      // add 1000 ms, though both count as started.
      c.pending = ev.Time;
      c.has_pending = true;
      return;
    }
    case event::Kind::kCastSuccess: {
      Cast& c = cast(ctx, ev);
      c.row.Succeeded = SatAdd(c.row.Succeeded, 1);
      c.row.Sequence.push_back(ctx.Ms(ev.Time));
      if (c.has_pending) {
        const int64_t took = base::Milliseconds(Elapsed(ev.Time, c.pending));
        // A success at or before its start, such as 900 after 1000 ms, adds no time but still
        // closes the start.
        if (took > 0) c.row.CastTimeMS = SatAdd(c.row.CastTimeMS, took);
        c.has_pending = false;
      }
      if (ctx.damage != nullptr) ctx.damage->MarkActive(ctx, ctx.Owner(c.caster), ev.Time);
      return;
    }
    case event::Kind::kCastFailed: {
      Cast& c = cast(ctx, ev);
      c.row.Failed = SatAdd(c.row.Failed, 1);
      countReason(c.row.FailReasons, ev.FailedType, 1);
      // Without this, a later success that has no start of its own would add the time since the
      // failed start.
      c.has_pending = false;
      return;
    }
    case event::Kind::kInterrupt:
      exchange(ctx, ExchangeKind::kInterrupt, ev);
      return;
    case event::Kind::kDispel:
      if (!failedDispel(ev.Name)) exchange(ctx, ExchangeKind::kDispel, ev);
      return;
    default:
      return;
  }
}

size_t CastFacet::TextSizeHint() const {
  size_t n = 0;
  // Tallies are counted before merging. Two casts with ten sequence entries between them give 2 *
  // 220 + 8 * 10 = 520.
  for (const Cast& c : casts_) n += 220 + 8 * c.row.Sequence.size();
  return n;
}

std::vector<CastRow> CastFacet::CastRows(const Context& ctx) const {
  // A cast's GUID is its caster's: the casts are sorted by their casters' rank.
  const std::vector<uint32_t> rank = RanksByGUID(ctx, casts_, [](const Cast& c) { return c.caster; });
  // Pointers are sorted instead of the tallies themselves: casts_ must keep its order, because
  // cast_index_ holds positions in it.
  std::vector<const Cast*> order;
  order.reserve(casts_.size());
  for (const Cast& c : casts_) order.push_back(&c);
  std::sort(order.begin(), order.end(), [&](const Cast* a, const Cast* b) {
    if (a->caster != b->caster) return rank[a->caster] < rank[b->caster];
    return a->row.SpellID < b->row.SpellID;
  });

  std::vector<CastRow> rows;
  rows.reserve(order.size());
  // (owner, name, spell) -> row index; the views point into the rows' own strings, which the reserve
  // above keeps in place.
  using MergeKey = std::tuple<std::string_view, std::string_view, int64_t>;
  struct MergeHash {
    size_t operator()(const MergeKey& k) const noexcept {
      // Multiplying one side keeps equal texts from cancelling out: where owner and name are the
      // same text, a plain XOR of the two hashes would give 0 for every such unit.
      const uint64_t h = HashText(std::get<0>(k)) * 0x9E3779B97F4A7C15ull ^ HashText(std::get<1>(k));
      return static_cast<size_t>(h * 0xC2B2AE3D27D4EB4Full ^ static_cast<uint64_t>(std::get<2>(k)));
    }
  };
  std::unordered_map<MergeKey, size_t, MergeHash> merged;
  merged.reserve(order.size());
  std::vector<bool> unsorted;
  for (const Cast* c : order) {
    const std::string_view owner = units::Owner(ctx.opt().Registry, c->row.GUID);
    auto found = merged.find({owner, c->row.Name, c->row.SpellID});
    if (found == merged.end()) {
      CastRow& row = rows.emplace_back(c->row);
      row.OwnerGUID.assign(owner);
      // The key is built from the new row's strings, not from the views used for the lookup, so it
      // lives as long as the rows do.
      merged.emplace(
          std::tuple<std::string_view, std::string_view, int64_t>{row.OwnerGUID, row.Name, row.SpellID},
          rows.size() - 1);
      unsorted.push_back(false);
      continue;
    }
    CastRow& row = rows[found->second];
    row.Started = SatAdd(row.Started, c->row.Started);
    row.Succeeded = SatAdd(row.Succeeded, c->row.Succeeded);
    row.Failed = SatAdd(row.Failed, c->row.Failed);
    row.CastTimeMS = SatAdd(row.CastTimeMS, c->row.CastTimeMS);
    // Appending can break the time order: 1000 from one unit may be followed by 3000 and 2000 from
    // another. The flag set below has the row sorted once, after all merges.
    row.Sequence.insert(row.Sequence.end(), c->row.Sequence.begin(), c->row.Sequence.end());
    for (const auto& [reason, n] : c->row.FailReasons) countReason(row.FailReasons, reason, n);
    unsorted[found->second] = true;
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    if (unsorted[i]) std::sort(rows[i].Sequence.begin(), rows[i].Sequence.end());
  }
  // The first row of each key came first in (GUID, spell) order, so the merged list is still sorted.
  return rows;
}

std::vector<ExchangeRow> CastFacet::ExchangeRows(const Context&, std::string_view kind) const {
  std::vector<ExchangeRow> rows;
  for (const Exchange& x : exchanges_) {
    if (x.row.Kind == kind) rows.push_back(x.row);
  }
  std::sort(rows.begin(), rows.end(), [](const ExchangeRow& a, const ExchangeRow& b) {
    // Within one kind, both GUIDs and both spells tell the rows apart, so no tie is left whose
    // order the unstable std::sort would decide.
    if (a.Count != b.Count) return a.Count > b.Count;
    return std::tie(a.SourceGUID, a.ExtraSpellID, a.TargetGUID, a.SpellID) <
           std::tie(b.SourceGUID, b.ExtraSpellID, b.TargetGUID, b.SpellID);
  });
  return rows;
}

// Flattened: the JSON writer's members are inlined whole into this loop over many values.
[[gnu::flatten]] void CastFacet::WriteCasts(base::json::Writer& w, const std::vector<CastRow>& rows) {
  // The members between the first and the sequence go straight into the document, in a few steps.
  std::string& out = *w.out();
  w.BeginArray();
  for (const CastRow& r : rows) {
    w.BeginObject();
    w.Key("guid").String(r.GUID);
    out.append(",\"name\":");
    base::json::AppendString(&out, r.Name);
    out.append(",\"owner_guid\":");
    base::json::AppendString(&out, r.OwnerGUID);
    AppendSpell(out, r.SpellID, r.SpellName);
    // The size is an upper bound for three members: the longest prefix, the one for "succeeded",
    // has 13 characters, and an int64 has at most 20, as in -9223372036854775808. A longer key
    // needs a larger bound.
    AppendText(out, 3 * (14 + 20), [&](char* p) {
      p = PutText(p, ",\"started\":");
      p = base::json::internal::WriteInt(p, r.Started);
      p = PutText(p, ",\"succeeded\":");
      p = base::json::internal::WriteInt(p, r.Succeeded);
      p = PutText(p, ",\"failed\":");
      return base::json::internal::WriteInt(p, r.Failed);
    });
    if (!r.FailReasons.empty()) {
      out.append(",\"fail_reasons\":{");
      for (size_t i = 0; i < r.FailReasons.size(); ++i) {
        if (i != 0) out.push_back(',');
        base::json::AppendString(&out, r.FailReasons[i].first);
        AppendText(out, 1 + 20, [&](char* p) {
          *p++ = ':';
          return base::json::internal::WriteInt(p, r.FailReasons[i].second);
        });
      }
      out.push_back('}');
    }
    AppendText(out, 16 + 20, [&](char* p) {
      p = PutText(p, ",\"cast_time_ms\":");
      return base::json::internal::WriteInt(p, r.CastTimeMS);
    });
    w.Key("sequence").IntArray(r.Sequence);
    w.EndObject();
  }
  w.EndArray();
}

void CastFacet::WriteExchanges(base::json::Writer& w, const std::vector<ExchangeRow>& rows) {
  w.BeginArray();
  for (const ExchangeRow& r : rows) {
    w.BeginObject();
    w.Key("kind").String(r.Kind);
    w.Key("source_guid").String(r.SourceGUID);
    w.Key("source_name").String(r.SourceName);
    w.Key("target_guid").String(r.TargetGUID);
    w.Key("target_name").String(r.TargetName);
    w.Key("spell_id").Int(r.SpellID);
    w.Key("spell_name").String(r.SpellName);
    w.Key("extra_spell_id").Int(r.ExtraSpellID);
    w.Key("extra_spell_name").String(r.ExtraSpellName);
    w.Key("count").Int(r.Count);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace logs::engine::summary::internal
