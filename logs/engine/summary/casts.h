// Casts per caster and spell; interrupt and dispel exchanges.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "logs/engine/summary/facet.h"

namespace logs::engine::summary::internal {

struct CastRow {
  std::string GUID;
  std::string Name;
  std::string OwnerGUID;
  int64_t SpellID = 0;
  std::string SpellName;
  int64_t Started = 0;
  int64_t Succeeded = 0;
  int64_t Failed = 0;
  std::vector<std::pair<std::string, int64_t>> FailReasons;  // ascending by reason (byte order)
  int64_t CastTimeMS = 0;
  std::vector<int64_t> Sequence;
};

struct ExchangeRow {
  std::string Kind;  // "interrupt" or "dispel"
  std::string SourceGUID;
  std::string SourceName;
  std::string TargetGUID;
  std::string TargetName;
  int64_t SpellID = 0;
  std::string SpellName;
  int64_t ExtraSpellID = 0;
  std::string ExtraSpellName;
  int64_t Count = 0;
};

class CastFacet {
 public:
  // Acts on "cast_start", "cast_success", "cast_failed", "interrupt" and "dispel"; ignores every other kind.
  void Add(Context& ctx, const event::Event& ev) {
    using event::Kind;
    switch (ev.Kind) {
      case Kind::kCastStart:
      case Kind::kCastSuccess:
      case Kind::kCastFailed:
      case Kind::kInterrupt:
      case Kind::kDispel:
        add(ctx, ev);
        return;
      default:
        return;
    }
  }

  // The "casts" rows: units of one root owner sharing a name and a spell are merged into one row under
  // the smallest GUID; sorted by GUID, then spell id.
  std::vector<CastRow> CastRows(const Context& ctx) const;
  // The exchange rows of one kind, "interrupt" or "dispel": by count descending, then source GUID,
  // extra spell id, target GUID and spell id ascending.
  std::vector<ExchangeRow> ExchangeRows(const Context& ctx, std::string_view kind) const;
  // WriteCasts writes compact JSON only (the summary document's layout).
  static void WriteCasts(base::json::Writer& w, const std::vector<CastRow>& rows);
  // About how many bytes the "casts" rows take, to size the document up front.
  size_t TextSizeHint() const;
  static void WriteExchanges(base::json::Writer& w, const std::vector<ExchangeRow>& rows);

 private:
  struct Cast {
    CastRow row;  // GUID, Name, SpellID, SpellName and the counts; OwnerGUID is settled when rows are built
    UnitId caster = 0;
    base::Time pending;  // the open start
    bool has_pending = false;
  };

  enum class ExchangeKind : uint8_t { kInterrupt, kDispel };
  struct ExchangeKey {
    ExchangeKind kind;
    UnitId source;
    UnitId target;
    int64_t spell_id;
    int64_t extra_id;
    bool operator==(const ExchangeKey&) const = default;
  };
  struct ExchangeKeyHash {
    size_t operator()(const ExchangeKey& k) const noexcept;
  };
  struct Exchange {
    ExchangeKind kind;
    ExchangeRow row;
  };

  void add(Context& ctx, const event::Event& ev);
  Cast& cast(Context& ctx, const event::Event& ev);
  void exchange(Context& ctx, ExchangeKind kind, const event::Event& ev);

  std::vector<Cast> casts_;  // in the order first seen
  FlatIndex cast_index_;  // (caster, spell id) -> index in casts_
  std::vector<Exchange> exchanges_;
  std::unordered_map<ExchangeKey, uint32_t, ExchangeKeyHash> exchange_index_;
};

}  // namespace logs::engine::summary::internal
