// Log layouts: the dialects of the combat log.
//
// A Layout says how many comma-separated fields each event name may have, where the advanced-logging
// block sits, whether timestamps carry a year and a zone, and where a combatant-info line keeps its
// parts. The three built-in layouts live in a registry in lookup order; a header line picks one
// (Lookup), sample lines guess one (Infer), and ParseStamp turns a line's timestamp into a time.
//
// Layouts are values: once built they are not changed, and copies share their width cache.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"
#include "logs/engine/lexer/lexer.h"

namespace logs::engine::layout {

inline constexpr std::string_view kRetailV22 = "retail-v22";
inline constexpr std::string_view kRetailV16 = "retail-v16";
inline constexpr std::string_view kClassicWiki = "classic-wiki";
inline constexpr std::string_view kInferred = "inferred";

struct Suffix {
  int Params = 0;           // number of suffix fields
  bool Advanced = false;    // lines with this suffix carry the advanced block (when the layout has one)
  int AbsorbExtra = 0;      // when above 0, a form with this many more fields is also accepted
  bool OffHand = false;     // a form with one more field is also accepted
  bool BaseAmount = false;  // the damage fields include a base amount
  bool HealedToHP = false;  // the heal suffix has its five-field form
  bool Tag = false;         // every accepted form may carry one trailing tag field
  bool MissAmount = false;  // a form with one more field is also accepted
  bool AuraExtra = false;   // an aura suffix with an amount may carry one more field

  bool operator==(const Suffix&) const = default;
};

struct Special {
  std::vector<int> Widths;  // accepted field counts

  bool Accepts(int n) const;
  bool operator==(const Special&) const = default;
};

// Where a combatant-info line keeps each part (field indexes count the event name as field 0).
struct Combatant {
  bool Present = false;
  int Params = 0;
  int SpecIndex = 0;
  int TalentIndex = 0;
  int PvPTalentIndex = 0;
  int BorrowIndex = 0;  // 0 = none
  int GearIndex = 0;
  int AuraIndex = 0;
  std::map<std::string, int, std::less<>> StatIndex;
  bool TalentsAreSpellIDs = false;

  bool operator==(const Combatant&) const = default;
};

// A list of accepted field counts, ascending. It either views a list held by the layout (valid while
// the layout lives) or holds a computed list of its own.
class WidthList {
 public:
  WidthList() = default;
  explicit WidthList(std::span<const int> shared) : shared_(shared.data()), size_(shared.size()) {}

  const int* begin() const { return data(); }
  const int* end() const { return data() + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  int operator[](size_t i) const { return data()[i]; }
  bool Contains(int n) const;
  std::vector<int> ToVector() const { return std::vector<int>(begin(), end()); }

  // Internal: used while computing a list.
  void push_back(int v) { own_[size_++] = v; }
  static constexpr size_t kCapacity = 16;

  friend bool operator==(const WidthList& a, const std::vector<int>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const WidthList& a, const WidthList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  const int* data() const { return shared_ != nullptr ? shared_ : own_.data(); }
  const int* shared_ = nullptr;
  size_t size_ = 0;
  std::array<int, kCapacity> own_{};
};

// The standard parts of an event name: Split's answer.
struct Parts {
  std::string_view Prefix;
  std::string_view Suffix;
  bool OK = false;
};

struct WidthCache;  // internal; see layout.cc

struct Layout {
  std::string Name;
  int Version = 0;    // header version this layout answers to; 0 = never chosen by a header
  int ProjectID = 0;  // project id it answers to; 0 = any
  int Advanced = 0;   // fields in the advanced-logging block; 0 = lines carry no block
  bool StampYear = false;
  bool StampZone = false;
  std::map<std::string, int, std::less<>> Prefixes;
  std::map<std::string, layout::Suffix, std::less<>> Suffixes;
  std::map<std::string, layout::Special, std::less<>> Specials;
  layout::Combatant Combatant;
  bool Verified = false;
  std::map<std::string, std::vector<int>, std::less<>> WidthOverrides;

  // Internal: accepted widths of every prefix and suffix pair, keyed by the joined name. Built by
  // BuildWidthCache; never saved. Shared between copies.
  std::shared_ptr<const WidthCache> width_cache;

  // The standard parts of an event name. The views point into `name` or into this layout's tables.
  Parts Split(std::string_view name) const;
  // The base width and the index of the advanced block's first field (-1 when the line has none).
  std::pair<int, int> Width(std::string_view prefix, std::string_view suffix) const;
  // Every accepted field count, ascending, without duplicates. A view into the layout when cached.
  WidthList Widths(std::string_view prefix, std::string_view suffix) const;

  // (Re)computes the width cache from the current tables and advanced block.
  void BuildWidthCache();
  bool HasWidthCache() const { return width_cache != nullptr; }

  // The timestamp of a line as a time, given the previous line's time (the zero time when none).
  struct Stamp {
    base::Time Time;
    bool RolledOver = false;  // a year was added to land near the previous time
  };
  base::Result<Stamp> ParseStamp(std::string_view stamp, base::Time previous) const;

  // Same tables, ignoring the width cache.
  bool operator==(const Layout& other) const;
};

// Fresh copies of the built-in layouts (their own tables). The two retail layouts come with their width
// cache built; classic-wiki without.
Layout RetailV22();
Layout RetailV16();
Layout ClassicWiki();

// A copy of the registry: retail-v22, retail-v16, classic-wiki, in lookup order.
std::vector<Layout> Rows();

// The registered layout of that name, or nullopt.
std::optional<Layout> ByName(std::string_view name);

// The layout with its advanced block set to `advanced`: fixed width lists that count the block (width
// overrides of block-carrying events, ENVIRONMENTAL_DAMAGE) are moved by the difference, and the width
// cache is rebuilt when the layout had one.
Layout WithAdvanced(Layout layout, int advanced);

// What a header line (COMBAT_LOG_VERSION,...) says.
struct Header {
  int64_t Version = 0;
  bool Advanced = false;
  std::string Build;
  int64_t ProjectID = 0;

  bool operator==(const Header&) const = default;
};

inline constexpr std::string_view kHeaderEvent = "COMBAT_LOG_VERSION";

// The header a line holds, or nullopt when the line is no header.
std::optional<Header> ParseHeader(const lexer::Line& line);
// The same for a line's fields (field 0 the event name).
std::optional<Header> ParseHeader(std::span<const std::string_view> params);

// The built-in layout the header names, adjusted to its advanced flag, or nullopt.
std::optional<Layout> Lookup(const Header& header);

// A layout guessed from sample lines, named "inferred".
Layout Infer(std::span<const lexer::Line> lines);

// For an inferred layout and an event name it cannot split (first logged after the sample): when a
// built-in layout (the one nearest the layout's version first) splits the name, takes that prefix and
// suffix as the built-in layout has them. Returns whether the layout changed; any other layout is left
// as it is.
bool Learn(Layout* layout, std::string_view name);

// Whether an inferred layout may hold this prefix: one inference starts from or one a built-in layout
// has, with the same field count.
bool InferredPrefix(std::string_view prefix, int fields);

// JSON form of a Layout (the width cache is not written). A layout read back has no width cache.
std::string ToJSON(const Layout& layout);
base::Result<Layout> LayoutFromJSON(std::string_view json);
base::Result<Layout> LayoutFromJSONValue(const nlohmann::ordered_json& json);

}  // namespace logs::engine::layout
