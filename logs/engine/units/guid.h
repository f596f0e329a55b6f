// GUID text as a table key: a hash worked out once per text and handed to every table that looks the
// text up, and a flat open-addressing index from hashed text to a dense id.
//
//   units::GUIDKey key(ev.Source.GUID);     // hashes once
//   uint32_t id = index.Find(key, [&](uint32_t i) { return std::string_view(names[i]); });
//
// The index holds no text: the owner keeps the texts by id and the lookups are given a function that
// reads one back, so copying or moving the owner never leaves the index pointing at freed text.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace logs::engine::units {

namespace guid_internal {

inline uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline uint32_t load4(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

constexpr uint64_t kSeed = 0x9e3779b97f4a7c15ULL;

constexpr uint64_t finish(uint64_t h) {
  h ^= h >> 29;
  h *= 0x94d049bb133111ebULL;
  return h ^ (h >> 32);
}

}  // namespace guid_internal

// Whether `n` bytes at `a` and at `b` are the same, compared sixteen bytes a step.
[[gnu::always_inline]] inline bool SameText(const char* a, const char* b, size_t n) {
  using guid_internal::load4;
  using guid_internal::load8;
#if defined(__SSE2__)
  if (n >= 16) {
    auto eq16 = [](const char* x, const char* y) {
      __m128i vx = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
      __m128i vy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
      return _mm_cmpeq_epi8(vx, vy);
    };
    auto all = [](__m128i eq) { return _mm_movemask_epi8(eq) == 0xFFFF; };
    // GUIDs and names run to 48 bytes: up to three overlapping blocks, tested together.
    const __m128i last = eq16(a + n - 16, b + n - 16);
    if (n <= 32) return all(_mm_and_si128(eq16(a, b), last));
    if (n <= 48) return all(_mm_and_si128(_mm_and_si128(eq16(a, b), eq16(a + 16, b + 16)), last));
    for (size_t i = 0; i + 16 < n; i += 16) {
      if (!all(eq16(a + i, b + i))) return false;
    }
    return all(last);
  }
#endif
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (load8(a + i) != load8(b + i)) return false;
    }
    return load8(a + n - 8) == load8(b + n - 8);
  }
  if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Equal texts.
[[gnu::always_inline]] inline bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && SameText(a.data(), b.data(), a.size());
}

// A hash of a GUID: short ASCII like "Player-1234-0ABCDEF0", read sixteen bytes a step, each step one
// wide multiply. Every byte counts and the low bits are well mixed, since the index takes them as the
// slot. The word constant has the top bit of every byte set, so no ASCII word cancels it.
[[gnu::always_inline]] inline uint64_t HashGUID(std::string_view text) {
  using guid_internal::load4;
  using guid_internal::load8;
  constexpr uint64_t kWord = 0xa0f69de4f8bde4afULL;
  constexpr uint64_t kLength = 0xbf58476d1ce4e5b9ULL;
  auto mum = [](uint64_t a, uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
  };
  const char* p = text.data();
  const size_t n = text.size();
  if (n == 0) return guid_internal::finish(guid_internal::kSeed);
  uint64_t h = guid_internal::kSeed ^ (n * kLength);
  if (n >= 16) {
    for (size_t i = 0; i + 16 < n; i += 16) h = mum(load8(p + i) ^ kWord, load8(p + i + 8) ^ h);
    h = mum(load8(p + n - 16) ^ kWord, load8(p + n - 8) ^ h);  // the last sixteen, overlapping
  } else if (n >= 8) {
    h = mum(load8(p) ^ kWord, load8(p + n - 8) ^ h);
  } else if (n >= 4) {
    h = mum(((uint64_t{load4(p)} << 32) | load4(p + n - 4)) ^ kWord, h);
  } else {
    auto byte = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
    h = mum((byte(0) | (byte(n / 2) << 8) | (byte(n - 1) << 16)) ^ kWord, h);
  }
  return guid_internal::finish(h);
}

// The hash of the empty text.
inline constexpr uint64_t kEmptyGUIDHash = guid_internal::finish(guid_internal::kSeed);

// A GUID text and its hash, and the unit's id in the registry the key was resolved against
// (`Registry::Resolve`) when it is registered there. Tables keyed by text ignore the id; the registry
// and the fight counter use it to skip a search.
struct GUIDKey {
  static constexpr uint32_t kNoID = std::numeric_limits<uint32_t>::max();

  std::string_view Text;
  uint64_t Hash = 0;
  uint32_t ID = kNoID;

  GUIDKey() : Hash(kEmptyGUIDHash) {}
  [[gnu::always_inline]] explicit GUIDKey(std::string_view text) : Text(text), Hash(HashGUID(text)) {}
  // A key whose hash (HashGUID(text)) and id are already known.
  GUIDKey(std::string_view text, uint64_t hash, uint32_t id) : Text(text), Hash(hash), ID(id) {}
};

// The keys of one event's units, worked out once and shared by the registry and the fight counter.
// A unit whose GUID names none (the empty or all-zero GUID, which no table holds) has the empty key.
struct EventKeys {
  GUIDKey Source;
  GUIDKey Dest;
  GUIDKey Extra;
};

// Hashed text to a dense id (below UINT32_MAX). At most half the slots are used.
class GUIDIndex {
 public:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  // The id of `key`, or kNone; `text_of(id)` gives the text stored under an id.
  template <typename TextOf>
  uint32_t Find(const GUIDKey& key, const TextOf& text_of) const {
    if (slots_.empty()) return kNone;
    for (size_t i = key.Hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.id == kNone) return kNone;
      if (s.hash == key.Hash) {
        std::string_view t = text_of(s.id);
        if (t.size() == key.Text.size() && SameText(t.data(), key.Text.data(), t.size())) return s.id;
      }
    }
  }

  // Adds a key known to be absent under `id`.
  void Insert(uint64_t hash, uint32_t id) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    place(hash, id);
    ++count_;
  }

  void Clear() {
    slots_.clear();
    mask_ = 0;
    count_ = 0;
  }
  size_t Size() const { return count_; }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t id = kNone;
  };

  void place(uint64_t hash, uint32_t id) {
    size_t i = hash & mask_;
    while (slots_[i].id != kNone) i = (i + 1) & mask_;
    slots_[i] = Slot{hash, id};
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.id != kNone) place(s.hash, s.id);
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

// GUID text to a value, in the order the texts were first put in. The table owns its texts. Adding a
// text may move the values: `Slot` gives a position that stays valid, `At` the value there.
template <typename V>
class GUIDMap {
 public:
  using Row = std::pair<std::string, V>;

  V* Find(const GUIDKey& key) {
    uint32_t i = index_.Find(key, textOf());
    return i == GUIDIndex::kNone ? nullptr : &rows_[i].second;
  }
  const V* Find(const GUIDKey& key) const {
    uint32_t i = index_.Find(key, textOf());
    return i == GUIDIndex::kNone ? nullptr : &rows_[i].second;
  }
  bool Contains(const GUIDKey& key) const { return Find(key) != nullptr; }

  // The position of a text's value, made (value-initialised) when the text is new.
  uint32_t Slot(const GUIDKey& key) {
    uint32_t i = index_.Find(key, textOf());
    if (i != GUIDIndex::kNone) return i;
    i = static_cast<uint32_t>(rows_.size());
    index_.Insert(key.Hash, i);
    rows_.emplace_back(std::string(key.Text), V{});
    return i;
  }
  V& At(uint32_t slot) { return rows_[slot].second; }

  // The value of a text, value-initialised when the text is new; `made` tells which.
  V& Emplace(const GUIDKey& key, bool* made = nullptr) {
    uint32_t i = index_.Find(key, textOf());
    if (made) *made = i == GUIDIndex::kNone;
    if (i != GUIDIndex::kNone) return rows_[i].second;
    index_.Insert(key.Hash, static_cast<uint32_t>(rows_.size()));
    return rows_.emplace_back(std::string(key.Text), V{}).second;
  }

  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  auto begin() const { return rows_.begin(); }
  auto end() const { return rows_.end(); }

 private:
  auto textOf() const {
    return [this](uint32_t i) { return std::string_view(rows_[i].first); };
  }

  std::vector<Row> rows_;
  GUIDIndex index_;
};

}  // namespace logs::engine::units
