#include "logs/engine/parquet/encoder.h"

#include <zstd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define LW_PARQUET_AVX2 1
#endif

#include <algorithm>
#include <atomic>
#include <limits>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "logs/engine/parquet/encoding.h"
#include "logs/engine/parquet/thrift.h"

namespace logs::engine::parquet::internal {
namespace {

// Numbers of the format's Thrift enums.
constexpr int32_t kTypeBoolean = 0;
constexpr int32_t kTypeInt64 = 2;
constexpr int32_t kTypeDouble = 5;
constexpr int32_t kTypeByteArray = 6;
constexpr int32_t kRequired = 0;
constexpr int32_t kOptional = 1;
constexpr int32_t kConvertedUTF8 = 0;
constexpr int32_t kEncodingPlain = 0;
constexpr int32_t kEncodingRle = 3;
constexpr int32_t kEncodingDelta = 5;
constexpr int32_t kEncodingRleDictionary = 8;
constexpr int32_t kCodecZstd = 6;
constexpr int32_t kPageData = 0;
constexpr int32_t kPageDictionary = 2;

constexpr std::string_view kMagic = "PAR1";
constexpr size_t kMaxI32 = std::numeric_limits<int32_t>::max();

int32_t physicalType(Type t) {
  switch (t) {
    case Type::kBoolean: return kTypeBoolean;
    case Type::kInt64: return kTypeInt64;
    case Type::kDouble: return kTypeDouble;
    case Type::kText: return kTypeByteArray;
  }
  return kTypeByteArray;
}

std::string_view typeName(Type t) {
  switch (t) {
    case Type::kBoolean: return "boolean";
    case Type::kInt64: return "int64";
    case Type::kDouble: return "double";
    case Type::kText: return "text";
  }
  return "?";
}

int32_t dataEncoding(Encoding e) {
  switch (e) {
    case Encoding::kPlain: return kEncodingPlain;
    case Encoding::kDelta: return kEncodingDelta;
    case Encoding::kDictionary: return kEncodingRleDictionary;
  }
  return kEncodingPlain;
}

uint64_t load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
uint32_t load32(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// The bytes of a short text as one word: the first and last four (which may overlap), or the first,
// middle and last byte. With the length alongside, different texts of up to 8 bytes give different words.
[[gnu::always_inline]] inline uint64_t shortWord(const char* p, size_t n) {
  if (n >= 4) return uint64_t{load32(p)} | (uint64_t{load32(p + n - 4)} << 32);
  if (n == 0) return 0;
  return uint64_t{static_cast<uint8_t>(p[0])} | (uint64_t{static_cast<uint8_t>(p[n / 2])} << 8) |
         (uint64_t{static_cast<uint8_t>(p[n - 1])} << 16);
}

// Whether two texts of `n` bytes are equal, a word at a time (the last word may overlap the one
// before).
#if defined(__SSE2__)
// The bytes of 16-byte blocks that are equal, a bit each.
[[gnu::always_inline]] inline __m128i equal16(const char* a, const char* b) {
  return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
}
#endif

[[gnu::always_inline]] inline bool sameBytes(const char* a, const char* b, size_t n) {
  if (n <= 8) return shortWord(a, n) == shortWord(b, n);
  if (n <= 16) return ((load64(a) ^ load64(b)) | (load64(a + n - 8) ^ load64(b + n - 8))) == 0;
#if defined(__SSE2__)
  for (size_t i = 0; i + 32 < n; i += 16) {
    if (_mm_movemask_epi8(equal16(a + i, b + i)) != 0xffff) return false;
  }
  // The first and the last 16 bytes of what is left, which may overlap.
  const size_t from = n > 32 ? n - 32 : 0;
  return _mm_movemask_epi8(_mm_and_si128(equal16(a + from, b + from), equal16(a + n - 16, b + n - 16))) ==
         0xffff;
#else
  for (size_t i = 0; i + 16 < n; i += 16) {
    if (((load64(a + i) ^ load64(b + i)) | (load64(a + i + 8) ^ load64(b + i + 8))) != 0) return false;
  }
  return ((load64(a + n - 16) ^ load64(b + n - 16)) | (load64(a + n - 8) ^ load64(b + n - 8))) == 0;
#endif
}

// Widens [lo, hi] to hold the `n` values at `v`.
void extendRangePortable(const int64_t* v, size_t n, int64_t& lo, int64_t& hi) {
  int64_t a = lo;
  int64_t b = hi;
  for (size_t i = 0; i < n; ++i) {
    a = std::min(a, v[i]);
    b = std::max(b, v[i]);
  }
  lo = a;
  hi = b;
}

#if defined(LW_PARQUET_AVX2)
[[gnu::target("avx2")]] void extendRangeAvx2(const int64_t* v, size_t n, int64_t& lo, int64_t& hi) {
  __m256i a = _mm256_set1_epi64x(lo);
  __m256i b = _mm256_set1_epi64x(hi);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i));
    a = _mm256_blendv_epi8(a, x, _mm256_cmpgt_epi64(a, x));
    b = _mm256_blendv_epi8(b, x, _mm256_cmpgt_epi64(x, b));
  }
  alignas(32) int64_t as[4];
  alignas(32) int64_t bs[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(as), a);
  _mm256_store_si256(reinterpret_cast<__m256i*>(bs), b);
  int64_t l = std::min(std::min(as[0], as[1]), std::min(as[2], as[3]));
  int64_t h = std::max(std::max(bs[0], bs[1]), std::max(bs[2], bs[3]));
  extendRangePortable(v + i, n - i, l, h);
  lo = l;
  hi = h;
}

bool haveAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

void extendRange(const int64_t* v, size_t n, int64_t& lo, int64_t& hi) {
#if defined(LW_PARQUET_AVX2)
  static const bool avx2 = haveAvx2();
  if (avx2 && n >= 8) return extendRangeAvx2(v, n, lo, hi);
#endif
  extendRangePortable(v, n, lo, hi);
}

// A hash of a dictionary entry, a word at a time (the last word may overlap the one before). The
// dictionary's order is that of first appearance, so the hash never shows in the document.
uint64_t hashText(std::string_view s) {
  constexpr uint64_t kMul = 0xff51afd7ed558ccd;
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t h = 0x9e3779b97f4a7c15 ^ (n * 0xc4ceb9fe1a85ec53);
  if (n <= 8) {
    h = (h ^ shortWord(p, n)) * kMul;
  } else {
    for (size_t i = 0; i + 8 < n; i += 8) {
      h = (h ^ load64(p + i)) * kMul;
      h ^= h >> 32;
    }
    h = (h ^ load64(p + n - 8)) * kMul;
  }
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53;
  h ^= h >> 29;
  return h;
}

// The entries of a dictionary-encoded column: each entry's index, found through an open-addressing
// table over the entries' bytes in the plain-encoded dictionary page.
class TextDictionary {
 public:
  TextDictionary() : slots_(kFirstSlots) {}

  size_t size() const { return entries_.size(); }

  // The index of `v`, appended to `page` as the next entry when new.
  [[gnu::noinline]] uint32_t IndexOf(std::string_view v, std::string& page) {
    const uint64_t h = hashText(v);
    const auto tag = static_cast<uint32_t>(h >> 32);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot slot = slots_[i];
      if (slot.index == 0) return add(v, h, page);
      if (slot.tag == tag) {
        const Stored& e = entries_[slot.index - 1];
        if (e.size == v.size() && sameBytes(page.data() + e.offset, v.data(), v.size())) {
          return slot.index - 1;
        }
      }
    }
  }

  // The bytes of entry `index` in `page`.
  std::string_view Entry(uint32_t index, const std::string& page) const {
    const Stored& e = entries_[index];
    return std::string_view(page.data() + e.offset, e.size);
  }

  void clear() { *this = TextDictionary(); }

 private:
  static constexpr size_t kFirstSlots = 64;

  struct Slot {
    uint32_t tag = 0;    // the hash's high half
    uint32_t index = 0;  // the entry's index + 1; 0 for a free slot
  };
  struct Stored {
    uint64_t hash;
    size_t offset;  // of the entry's bytes in the page
    size_t size;
  };

  [[gnu::noinline]] uint32_t add(std::string_view v, uint64_t h, std::string& page) {
    const auto index = static_cast<uint32_t>(entries_.size());
    AppendPlainText(page, v);
    entries_.push_back({h, page.size() - v.size(), v.size()});
    if (entries_.size() * 2 > slots_.size()) {
      slots_.assign(slots_.size() * 2, Slot{});
      for (size_t k = 0; k < entries_.size(); ++k) insert(entries_[k].hash, static_cast<uint32_t>(k));
    } else {
      insert(h, index);
    }
    return index;
  }

  void insert(uint64_t h, uint32_t index) {
    const size_t mask = slots_.size() - 1;
    size_t i = h & mask;
    while (slots_[i].index != 0) i = (i + 1) & mask;
    slots_[i] = {static_cast<uint32_t>(h >> 32), index + 1};
  }

  std::vector<Slot> slots_;  // a power of two in size, at most half full
  std::vector<Stored> entries_;
};

// Scratch of the page being compressed, shared by every column chunk of a thread: its room is reused
// instead of fresh memory being mapped for each page and document.
struct PageScratch {
  std::string body;
  std::string compressed;
  std::string header;
};

PageScratch& pageScratch() {
  thread_local PageScratch scratch;
  return scratch;
}

// Compression contexts kept between documents, so a document does not build its context's tables anew.
// A context's output depends only on the level and the input, never on its earlier use.
class ContextPool {
 public:
  static ContextPool& Get() {
    static ContextPool* pool = new ContextPool;  // never destroyed: writers may close at exit
    return *pool;
  }
  ZSTD_CCtx* Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        ZSTD_CCtx* c = free_.back();
        free_.pop_back();
        return c;
      }
    }
    return ZSTD_createCCtx();
  }
  void Give(ZSTD_CCtx* c) {
    {
      std::lock_guard lock(mu_);
      if (free_.size() < kKept) {
        free_.push_back(c);
        return;
      }
    }
    ZSTD_freeCCtx(c);
  }

 private:
  static constexpr size_t kKept = 4;
  std::mutex mu_;
  std::vector<ZSTD_CCtx*> free_;
};

}  // namespace

// A finished page body on its way to be compressed aside, with what its header says besides sizes.
struct AsidePage {
  ColumnChunkWriter* chunk = nullptr;
  bool dictionary = false;
  size_t values = 0;  // a data page's values, or the dictionary's entries
  int64_t stamp = 0;  // the EndRows calls made before the page was handed over
  std::string body;
  // Set by whoever compresses it.
  std::string compressed;
  std::optional<base::Error> error;
  bool done = false;
};

// Compresses a writer's pages (with WriterOptions::compress_aside) on a thread of its own, which starts
// with the first page. Pages wait in the order they are handed over; the caller appends the compressed
// ones to their chunks in that order, so each chunk keeps the order of its pages and only the caller
// touches the chunks. While kQueuedBytes of bodies are waiting (or compressed and not yet appended), or
// when it waits for all, the caller compresses the next waiting page itself, with the writer's own
// context. Buffers come back through a small free list. When no thread can be had, pages are compressed
// where they are handed over. The document is the same in every case: zstd's output depends on the level
// and the input alone.
class PageCompressor {
 public:
  explicit PageCompressor(ZSTD_CCtx* own) : own_(own) {}
  ~PageCompressor() { Stop(); }
  PageCompressor(const PageCompressor&) = delete;
  PageCompressor& operator=(const PageCompressor&) = delete;

  // An empty buffer for a page body, with the room of an earlier one when there is one.
  std::string TakeBuffer() {
    std::lock_guard lock(mu_);
    return takeBuffer();
  }

  void Hand(AsidePage page);
  // Returns once every page handed over is compressed and appended to its chunk.
  void Wait();
  // Drops the pages not yet appended and joins the thread; pages handed over after it are compressed
  // on the spot.
  void Stop();

  // Whether a page failed to compress, appended or not. The failure is kept by its chunk once appended.
  bool Failed() const { return failed_.load(std::memory_order_acquire); }

  // The EndRows calls so far, which stamp each page handed over; counted by the caller.
  int64_t EndRowsCalls() const { return end_rows_calls_; }
  void CountEndRows() { ++end_rows_calls_; }

 private:
  static constexpr size_t kQueuedBytes = size_t{4} << 20;  // a burst of every column's page fits
  static constexpr size_t kFreeBuffers = 8;                // and at most kFreeBytes of room kept
  static constexpr size_t kFreeBytes = size_t{2} << 20;

  void run();
  void compress(AsidePage& page, ZSTD_CCtx* zstd);
  // Compresses the next waiting page on the caller's thread; false when none waits.
  bool help(std::unique_lock<std::mutex>& lock);
  // Appends the compressed pages at the head of the queue to their chunks.
  void appendDone();
  std::string takeBuffer() {
    if (free_.empty()) return {};
    std::string b = std::move(free_.back());
    free_.pop_back();
    free_bytes_ -= b.capacity();
    return b;
  }
  void recycle(std::string b) {
    if (free_.size() >= kFreeBuffers || free_bytes_ + b.capacity() > kFreeBytes) return;
    b.clear();
    free_bytes_ += b.capacity();
    free_.push_back(std::move(b));
  }

  ZSTD_CCtx* const own_;  // the writer's context: the caller's
  std::mutex mu_;
  std::condition_variable work_;  // a page is waiting, or the thread is to stop
  std::condition_variable done_;  // a page is compressed
  // The pages not yet appended; those from `next_` on wait to be taken. References to an element stay
  // good while others are pushed at the back; only the caller pops, and only pages done.
  std::deque<AsidePage> queue_;
  size_t next_ = 0;
  size_t queued_bytes_ = 0;  // of the bodies in queue_
  bool stop_ = false;
  std::vector<std::string> free_;
  size_t free_bytes_ = 0;  // the room of the buffers in free_
  std::atomic<bool> failed_ = false;

  // The caller's own.
  bool started_ = false;
  bool on_the_spot_ = false;  // no thread could be had, or it was stopped
  int64_t end_rows_calls_ = 0;
  std::thread thread_;
  ZSTD_CCtx* zstd_ = nullptr;  // the thread's context, from the pool
};

// One column's chunk of the row group: the pages made so far and the page being filled.
class ColumnChunkWriter {
 public:
  // With `aside`, finished pages go to its thread to be compressed.
  ColumnChunkWriter(const ColumnSpec& column, const WriterOptions& options, ZSTD_CCtx* zstd,
                    PageCompressor* aside)
      : spec_(column), options_(options), zstd_(zstd), aside_(aside) {}

  // The chunk's first failure seen so far on the caller's side.
  const std::optional<base::Error>& error() const { return error_; }
  // The chunk's first failure, once its pages handed aside are done. A page that failed to compress
  // there was handed over before any failure of the caller's (the chunk hands over none after one), so
  // its failure is the first.
  const std::optional<base::Error>& settledError() const { return aside_error_ ? aside_error_ : error_; }
  int64_t values() const { return values_; }

  void AppendNull() {
    if (!spec_.optional) return fail(base::Errorf("column {} is required but was given a null", spec_.name));
    levels_.push_back(0);
    ++nulls_;
    added(0);
  }

  void Append(int64_t v) {
    if (spec_.type != Type::kInt64) return mismatch(Type::kInt64);
    present();
    ints_.push_back(v);
    range(std::span(&v, 1));
    added(8);
  }

  void Append(double v) {
    if (spec_.type != Type::kDouble) return mismatch(Type::kDouble);
    present();
    ints_.push_back(std::bit_cast<int64_t>(v));
    added(8);
  }

  void Append(bool v) {
    if (spec_.type != Type::kBoolean) return mismatch(Type::kBoolean);
    present();
    bools_.push_back(v ? 1 : 0);
    added(1);
  }

  void Append(std::string_view v) {
    if (spec_.type != Type::kText) return mismatch(Type::kText);
    if (tooLong(v)) return failTooLong(v);
    present();
    if (spec_.encoding == Encoding::kDictionary) {
      const uint32_t index = indexOf(v);
      indices_.push_back(index);
      page_max_index_ = std::max(page_max_index_, index);
      added(4);
    } else {
      AppendPlainText(plain_, v);
      added(4 + v.size());
    }
  }

  // The bulk appends. A batch that one of the appends above would refuse in part (a null for a required
  // column, a text too long) goes through them, value by value, for the same error at the same value.
  void AppendValues(std::span<const int64_t> v, std::span<const bool> present) {
    if (spec_.type != Type::kInt64) return mismatch(Type::kInt64);
    if (!bulkFits(v.size(), present)) return oneByOne(v, present);
    appendFixed(v.size(), present, 8, [&](size_t from, size_t n, const bool* p) {
      const size_t at = ints_.size();
      const size_t kept = compact(ints_, v.data() + from, p, n);
      range(std::span(ints_).subspan(at, kept));
      return Taken{n, kept};
    });
  }

  void AppendValues(std::span<const double> v, std::span<const bool> present) {
    if (spec_.type != Type::kDouble) return mismatch(Type::kDouble);
    if (!bulkFits(v.size(), present)) return oneByOne(v, present);
    static_assert(sizeof(double) == sizeof(int64_t));
    appendFixed(v.size(), present, 8, [&](size_t from, size_t n, const bool* p) {
      const size_t at = ints_.size();
      room(ints_, n);
      ints_.resize(at + n);
      int64_t* out = ints_.data() + at;
      size_t kept = 0;
      for (size_t i = 0; i < n; ++i) {
        out[kept] = std::bit_cast<int64_t>(v[from + i]);
        kept += p == nullptr || p[i];
      }
      ints_.resize(at + kept);
      return Taken{n, kept};
    });
  }

  void AppendValues(std::span<const bool> v, std::span<const bool> present) {
    if (spec_.type != Type::kBoolean) return mismatch(Type::kBoolean);
    if (!bulkFits(v.size(), present)) return oneByOne(v, present);
    appendFixed(v.size(), present, 1, [&](size_t from, size_t n, const bool* p) {
      const size_t at = bools_.size();
      bools_.resize(at + n);
      uint8_t* out = bools_.data() + at;
      size_t kept = 0;
      for (size_t i = 0; i < n; ++i) {
        out[kept] = v[from + i] ? 1 : 0;
        kept += p == nullptr || p[i];
      }
      bools_.resize(at + kept);
      return Taken{n, kept};
    });
  }

  void AppendValues(std::span<const std::string_view> v, std::span<const bool> present) {
    if (spec_.type != Type::kText) return mismatch(Type::kText);
    // Plain texts count their own bytes toward the page's bound: value by value.
    if (!bulkFits(v.size(), present) || spec_.encoding != Encoding::kDictionary) return oneByOne(v, present);
    const size_t done = appendFixed(v.size(), present, 4, [&](size_t from, size_t n, const bool* p) {
      const size_t at = indices_.size();
      room(indices_, n);
      indices_.resize(at + n);
      uint32_t* out = indices_.data() + at;
      size_t kept = 0;
      uint32_t max = page_max_index_;
      const size_t limit = options_.size_limit;
      DictionaryCursor c = cursor();
      for (size_t i = 0; i < n; ++i) {
        if (p != nullptr && !p[i]) continue;
        const std::string_view t = v[from + i];
        if (t.size() + 4 > limit) {
          // Refused by the append of one value: that append and the rest take over from here.
          keep(c);
          indices_.resize(at + kept);
          page_max_index_ = max;
          return Taken{i, kept};
        }
        const uint32_t index = find(c, t);
        out[kept++] = index;
        max = std::max(max, index);
      }
      keep(c);
      indices_.resize(at + kept);
      page_max_index_ = max;
      return Taken{n, kept};
    });
    if (done < v.size()) oneByOne(v.subspan(done), present.empty() ? present : present.subspan(done));
  }

  // Values read in place (see Writer::AppendColumn). Whatever the appends above refuse or take apart
  // (a type that is not the column's, nulls for a required column, a text too long) goes through the
  // bulk appends, a slice at a time, for the same document and the same error at the same value.
  template <class T>
  void AppendColumn(Strided<T> v) {
    if (v.size == 0) return;
    if (spec_.type != detail::ColumnTypeOf<T>::kType || (detail::kIsOptional<T> && !spec_.optional)) {
      return bySlices(v, 0);
    }
    size_t done = 0;
    if constexpr (std::is_same_v<ValueOf<T>, std::string_view>) {
      done = spec_.encoding == Encoding::kDictionary ? columnDictionary(v) : columnPlain(v);
    } else {
      done = columnFixed(v);
    }
    if (done < v.size) bySlices(v, done);
  }

  // Flushes the last page and makes the dictionary page; after it (and once the pages handed aside are
  // done) the chunk's bytes are final, or settledError() tells why not.
  void Finish() {
    if (page_values_ > 0) flushPage();
    if (!error_ && spec_.encoding == Encoding::kDictionary) {
      std::string body = std::move(dictionary_page_);
      if (aside_ != nullptr) {
        if (fits(body.size())) aside_->Hand({this, true, dictionary_.size(), 0, std::move(body)});
      } else {
        std::string& compressed = pageScratch().compressed;
        if (auto e = compress(zstd_, body, compressed)) {
          fail(std::move(*e));
        } else {
          addPage(true, dictionary_.size(), body.size(), compressed);
        }
      }
      dictionary_.clear();
      recent_ = {};
      has_last_ = false;
    }
  }

  // Compresses a page body handed aside into `page`; on any thread, as it reads only what does not
  // change while the chunk is written.
  void CompressAside(AsidePage& page, ZSTD_CCtx* zstd) const {
    page.error = compress(zstd, page.body, page.compressed);
  }
  // Appends a page compressed aside, or keeps why it could not be. Pages after a failed one are
  // dropped, as the chunk would not have made them.
  void AppendAside(AsidePage& page) {
    if (aside_error_) return;
    if (page.error) {
      aside_error_ = std::move(page.error);
      aside_stamp_ = page.stamp;
      return;
    }
    addPage(page.dictionary, page.values, page.body.size(), page.compressed);
  }
  // The stamp of the page that failed aside (see AsidePage::stamp).
  int64_t asideStamp() const { return aside_stamp_; }
  bool failedAside() const { return aside_error_.has_value(); }

  // The chunk's metadata, for the footer; `start` is the file offset of its first page.
  void WriteMetadata(ThriftWriter& t, int64_t start) const {
    t.I64(2, 0);  // file_offset: no column metadata outside the footer
    t.BeginStruct(3);
    t.I32(1, physicalType(spec_.type));
    std::set<int32_t> encodings;
    if (spec_.encoding == Encoding::kDictionary) encodings.insert(kEncodingPlain);
    if (spec_.optional) encodings.insert(kEncodingRle);
    encodings.insert(dataEncoding(spec_.encoding));
    t.BeginList(2, ThriftType::kI32, encodings.size());
    for (int32_t e : encodings) t.ElementI32(e);
    t.BeginList(3, ThriftType::kBinary, 1);
    t.ElementBinary(spec_.name);
    t.I32(4, kCodecZstd);
    t.I64(5, values_);
    t.I64(6, total_uncompressed_);
    t.I64(7, total_compressed_);
    t.I64(9, start + static_cast<int64_t>(dictionary_bytes_.size()));
    if (!dictionary_bytes_.empty()) t.I64(11, start);
    t.BeginStruct(12);  // statistics
    t.I64(3, nulls_);
    if (has_range_) {
      std::string max;
      std::string min;
      AppendPlainInt64(max, max_);
      AppendPlainInt64(min, min_);
      t.Binary(5, max);
      t.Binary(6, min);
    }
    t.EndStruct();
    const bool dict = !dictionary_bytes_.empty();
    t.BeginList(13, ThriftType::kStruct, dict ? 2 : 1);  // encoding_stats
    if (dict) {
      t.BeginElementStruct();
      t.I32(1, kPageDictionary);
      t.I32(2, kEncodingPlain);
      t.I32(3, 1);
      t.EndStruct();
    }
    t.BeginElementStruct();
    t.I32(1, kPageData);
    t.I32(2, dataEncoding(spec_.encoding));
    t.I32(3, static_cast<int32_t>(std::min<size_t>(data_pages_, kMaxI32)));
    t.EndStruct();
    t.EndStruct();
  }

  std::string_view dictionaryBytes() const { return dictionary_bytes_; }
  std::string_view dataBytes() const { return data_; }
  int64_t totalUncompressed() const { return total_uncompressed_; }
  int64_t totalCompressed() const { return total_compressed_; }

 private:
  void fail(base::Error e) {
    if (!error_) error_ = std::move(e);
  }
  void mismatch(Type given) {
    fail(
        base::Errorf("column {} holds {} values, not {}", spec_.name, typeName(spec_.type), typeName(given)));
  }
  bool tooLong(std::string_view v) const { return v.size() + 4 > options_.size_limit; }
  void failTooLong(std::string_view v) {
    fail(base::Errorf("column {}: a value of {} bytes is longer than a page can hold", spec_.name, v.size()));
  }
  void present() {
    if (spec_.optional) levels_.push_back(1);
  }
  void added(size_t bytes) {
    ++values_;
    ++page_values_;
    page_bytes_ += bytes;
    if (page_values_ >= options_.page_values || page_bytes_ >= options_.page_bytes) flushPage();
  }
  void range(std::span<const int64_t> values) {
    if (values.empty()) return;
    int64_t lo = has_range_ ? min_ : values[0];
    int64_t hi = has_range_ ? max_ : values[0];
    extendRange(values.data(), values.size(), lo, hi);
    min_ = lo;
    max_ = hi;
    has_range_ = true;
  }

  // Dictionary lookups through locals: the last value's entry (runs of one value are common, as a
  // unit's lines follow each other) and a small table of recent entries found by a quick hash of the
  // text's ends; the dictionary's own table hashes every byte. A run of lookups takes a cursor and
  // keeps it after.
  struct Recent {
    uint32_t index = 0;  // the entry's index + 1; 0 for none
    uint32_t size = 0;
    size_t offset = 0;  // of the entry's bytes in the dictionary page
  };
  static constexpr size_t kNoLast = std::numeric_limits<size_t>::max();  // the size no text has
  struct DictionaryCursor {
    const char* page;  // the dictionary page's bytes
    Recent* recent;
    const char* last;  // the last value's entry, of last_size bytes (kNoLast when none)
    size_t last_size;
    uint32_t last_index;
  };

  DictionaryCursor cursor() {
    if (recent_.empty()) recent_.assign(kRecent, Recent{});
    return {dictionary_page_.data(), recent_.data(), last_.data(), has_last_ ? last_.size() : kNoLast,
            last_index_};
  }
  void keep(const DictionaryCursor& c) {
    if (c.last_size == kNoLast) return;
    last_ = std::string_view(c.last, c.last_size);
    last_index_ = c.last_index;
    has_last_ = true;
  }

  static size_t recentSlot(const char* p, size_t n) {
    const uint64_t ends = n <= 8 ? shortWord(p, n) : load64(p) ^ std::rotl(load64(p + n - 8), 29);
    return static_cast<size_t>(((ends ^ n) * 0x9e3779b97f4a7c15) >> (64 - kRecentBits));
  }

  [[gnu::always_inline]] uint32_t find(DictionaryCursor& c, std::string_view v) {
    const char* p = v.data();
    const size_t n = v.size();
    if (n == c.last_size && sameBytes(c.last, p, n)) return c.last_index;
    return findOther(c, v);
  }

  // The same for a value that is not the last one.
  [[gnu::always_inline]] uint32_t findOther(DictionaryCursor& c, std::string_view v) {
    uint32_t index = 0;
    if (findRecent(c, v, index)) return index;
    return findNew(c, v);
  }

  // Whether `v` is in the recent table, giving its `index`.
  [[gnu::always_inline]] bool findRecent(DictionaryCursor& c, std::string_view v, uint32_t& index) {
    const char* p = v.data();
    const size_t n = v.size();
    const Recent& r = c.recent[recentSlot(p, n)];
    if (r.index == 0 || r.size != n || !sameBytes(c.page + r.offset, p, n)) return false;
    c.last = c.page + r.offset;
    c.last_size = n;
    c.last_index = r.index - 1;
    index = c.last_index;
    return true;
  }

  // The same for a value that is not in the recent table.
  uint32_t findNew(DictionaryCursor& c, std::string_view v) {
    const size_t n = v.size();
    Recent& r = c.recent[recentSlot(v.data(), n)];
    const uint32_t index = findInDictionary(v, r);
    c.page = dictionary_page_.data();  // the page may have moved
    c.last = c.page + r.offset;
    c.last_size = n;
    c.last_index = index;
    return index;
  }

  // The index of `v` in the dictionary (added when new), kept in `r`.
  [[gnu::noinline]] uint32_t findInDictionary(std::string_view v, Recent& r) {
    const uint32_t index = dictionary_.IndexOf(v, dictionary_page_);
    const std::string_view e = dictionary_.Entry(index, dictionary_page_);
    r = {index + 1, static_cast<uint32_t>(e.size()), static_cast<size_t>(e.data() - dictionary_page_.data())};
    return index;
  }

  // The index of one value's dictionary entry.
  uint32_t indexOf(std::string_view v) {
    DictionaryCursor c = cursor();
    const uint32_t index = find(c, v);
    keep(c);
    return index;
  }

  // The value type of a member type, and a cell's presence and value.
  template <class T>
  struct ValueOfT {
    using type = T;
  };
  template <class T>
  struct ValueOfT<std::optional<T>> {
    using type = T;
  };
  template <class T>
  using ValueOf = typename ValueOfT<T>::type;

  template <class T>
  static bool isPresent(const T& cell) {
    if constexpr (detail::kIsOptional<T>) {
      return cell.has_value();
    } else {
      return true;
    }
  }
  template <class T>
  static const ValueOf<T>& valueOf(const T& cell) {
    if constexpr (detail::kIsOptional<T>) {
      return *cell;
    } else {
      return cell;
    }
  }

  // Cells [from, v.size) through the bulk appends, in slices.
  template <class T>
  void bySlices(Strided<T> v, size_t from) {
    using V = ValueOf<T>;
    constexpr size_t kSlice = 256;
    std::array<V, kSlice> values;
    std::array<bool, kSlice> present;
    for (size_t start = from; start < v.size; start += kSlice) {
      const size_t n = std::min(kSlice, v.size - start);
      for (size_t i = 0; i < n; ++i) {
        const T& cell = v[start + i];
        if constexpr (detail::kIsOptional<T>) {
          present[i] = cell.has_value();
          values[i] = cell.value_or(V{});
        } else {
          values[i] = cell;
        }
      }
      AppendValues(std::span<const V>(values.data(), n),
                   detail::kIsOptional<T> ? std::span<const bool>(present.data(), n) : std::span<const bool>());
    }
  }

  // How many of the cells from `from` (at most `n`) the page being filled takes of a type of `width`
  // bytes a value: up to its count of values, or to the present value whose bytes reach its bound.
  template <class T>
  size_t pageCells(Strided<T> v, size_t from, size_t n, size_t width) const {
    const size_t m = std::min(n, options_.page_values - page_values_);
    if (page_bytes_ + m * width < options_.page_bytes) return m;
    size_t bytes = page_bytes_;
    size_t k = 0;
    while (k < m) {
      const bool has = isPresent(v[from + k]);
      ++k;
      if (has) {
        bytes += width;
        if (bytes >= options_.page_bytes) break;
      }
    }
    return k;
  }

  // Room for the definition levels of `n` more cells; null for a required column.
  uint8_t* moreLevels(size_t n) {
    if (!spec_.optional) return nullptr;
    const size_t at = levels_.size();
    room(levels_, n);
    levels_.resize(at + n);
    return levels_.data() + at;
  }

  // Counts `cells` appended, `kept` of them values of `width` bytes, and ends the page when full.
  void took(size_t cells, size_t kept, size_t width) {
    nulls_ += static_cast<int64_t>(cells - kept);
    values_ += static_cast<int64_t>(cells);
    page_values_ += cells;
    page_bytes_ += kept * width;
    if (page_values_ >= options_.page_values || page_bytes_ >= options_.page_bytes) flushPage();
  }

  // Cells taken into local buffers at a time, appended to the page's from there: growing the page by
  // the values kept copies them once, where growing it by every cell first would clear them too.
  // Makes room for `extra` more values of the page being filled. A page holds at most page_values
  // values, so the buffers grow by doubling only up to that: doubling past it would leave much of
  // every column's buffer unused for the writer's life.
  template <class V>
  void room(std::vector<V>& v, size_t extra) const {
    const size_t need = v.size() + extra;
    if (need <= v.capacity()) return;
    v.reserve(std::max(need, std::min(2 * v.capacity(), options_.page_values)));
  }

  static constexpr size_t kChunk = 256;

  // Appends the values of cells [from, from + n) (n at most kChunk) to `out` as convert(value), and
  // their levels when the column is optional; gives how many values.
  template <class T, class Out, class Convert>
  size_t gather(Strided<T> v, size_t from, size_t n, std::vector<Out>& out, Convert convert) {
    std::array<Out, kChunk> values;
    std::array<uint8_t, kChunk> levels;
    size_t kept = n;
    if constexpr (detail::kIsOptional<T>) {
      kept = 0;
      for (size_t k = 0; k < n; ++k) {
        const T& cell = v[from + k];
        const bool has = cell.has_value();
        levels[k] = has;
        if (has) values[kept++] = convert(*cell);
      }
    } else {
      for (size_t k = 0; k < n; ++k) values[k] = convert(v[from + k]);
      if (spec_.optional) std::fill_n(levels.data(), n, uint8_t{1});
    }
    room(out, kept);
    out.insert(out.end(), values.data(), values.data() + kept);
    if (spec_.optional) {
      room(levels_, n);
      levels_.insert(levels_.end(), levels.data(), levels.data() + n);
    }
    return kept;
  }

  template <class T>
  size_t columnFixed(Strided<T> v) {
    using V = ValueOf<T>;
    constexpr size_t kWidth = std::is_same_v<V, bool> ? 1 : 8;
    size_t i = 0;
    while (i < v.size) {
      const size_t m = pageCells(v, i, std::min(v.size - i, kChunk), kWidth);
      size_t kept = 0;
      if constexpr (std::is_same_v<V, bool>) {
        kept = gather(v, i, m, bools_, [](bool b) { return static_cast<uint8_t>(b ? 1 : 0); });
      } else if constexpr (std::is_same_v<V, double>) {
        kept = gather(v, i, m, ints_, [](double d) { return std::bit_cast<int64_t>(d); });
      } else {
        const size_t at = ints_.size();
        kept = gather(v, i, m, ints_, [](int64_t x) { return x; });
        range(std::span<const int64_t>(ints_.data() + at, kept));
      }
      took(m, kept, kWidth);
      i += m;
    }
    return i;
  }

  // Stops at a text too long for a page; gives the cells taken.
  template <class T>
  size_t columnDictionary(Strided<T> v) {
    const size_t limit = options_.size_limit;
    size_t i = 0;
    while (i < v.size) {
      const size_t m = pageCells(v, i, std::min(v.size - i, kChunk), 4);
      std::array<uint32_t, kChunk> out;
      std::array<uint8_t, kChunk> level_room;
      uint8_t* levels = spec_.optional ? level_room.data() : nullptr;
      uint32_t max = page_max_index_;
      size_t kept = 0;
      size_t k = 0;
      DictionaryCursor c = cursor();
      while (k < m) {
        // The cells whose entries are the last value's or a recent one's, without a call.
        for (; k < m; ++k) {
          const T& cell = v[i + k];
          if constexpr (detail::kIsOptional<T>) {
            levels[k] = cell.has_value();  // the column is optional
            if (!cell) continue;
          }
          const std::string_view t = valueOf(cell);
          uint32_t index = c.last_index;
          if (t.size() != c.last_size || !sameBytes(c.last, t.data(), t.size())) {
            if (!findRecent(c, t, index)) break;
          }
          out[kept++] = index;
          max = std::max(max, index);
        }
        if (k == m) break;
        // The last value's entry and the recent ones were taken, so they are not too long.
        const std::string_view t = valueOf(v[i + k]);
        if (t.size() + 4 > limit) break;
        const uint32_t index = findNew(c, t);
        out[kept++] = index;
        max = std::max(max, index);
        ++k;
      }
      keep(c);
      if constexpr (!detail::kIsOptional<T>) {
        if (levels != nullptr) std::fill_n(levels, k, uint8_t{1});
      }
      room(indices_, kept);
      indices_.insert(indices_.end(), out.data(), out.data() + kept);
      page_max_index_ = max;
      if (levels != nullptr) {
        room(levels_, k);
        levels_.insert(levels_.end(), levels, levels + k);
      }
      took(k, kept, 4);
      i += k;
      if (k < m) break;
    }
    return i;
  }

  // Plain texts count their own bytes toward the page's bound. Stops at a text too long for a page;
  // gives the cells taken.
  template <class T>
  size_t columnPlain(Strided<T> v) {
    const size_t limit = options_.size_limit;
    size_t i = 0;
    while (i < v.size) {
      // The cells the page takes: up to its count of values, or to the value whose bytes reach its
      // bound, or to a text too long.
      const size_t most = std::min(v.size - i, options_.page_values - page_values_);
      size_t bytes = page_bytes_;
      size_t k = 0;
      size_t kept = 0;
      bool too_long = false;
      while (k < most) {
        const T& cell = v[i + k];
        if (!isPresent(cell)) {
          ++k;
          continue;
        }
        const size_t size = valueOf(cell).size();
        if (size + 4 > limit) {
          too_long = true;
          break;
        }
        bytes += 4 + size;
        ++k;
        ++kept;
        if (bytes >= options_.page_bytes) break;
      }
      uint8_t* levels = moreLevels(k);
      const size_t at = plain_.size();
      const size_t end = at + (bytes - page_bytes_);
      plain_.resize_and_overwrite(end, [&](char* out, size_t) {
        char* to = out + at;
        for (size_t j = 0; j < k; ++j) {
          const T& cell = v[i + j];
          const bool has = isPresent(cell);
          if (levels != nullptr) levels[j] = has;
          if (!has) continue;
          const std::string_view t = valueOf(cell);
          const auto len = static_cast<uint32_t>(t.size());
          for (int b = 0; b < 4; ++b) to[b] = static_cast<char>(static_cast<uint8_t>(len >> (8 * b)));
          if (!t.empty()) std::memcpy(to + 4, t.data(), t.size());
          to += 4 + t.size();
        }
        return end;
      });
      nulls_ += static_cast<int64_t>(k - kept);
      values_ += static_cast<int64_t>(k);
      page_values_ += k;
      page_bytes_ = bytes;
      if (page_values_ >= options_.page_values || page_bytes_ >= options_.page_bytes) flushPage();
      i += k;
      if (too_long) break;
    }
    return i;
  }

  // Whether a batch of `n` values with these presence flags can take the bulk path.
  bool bulkFits(size_t n, std::span<const bool> present) {
    if (present.empty()) return true;
    if (present.size() != n) {
      fail(base::Errorf("column {}: {} presence flags for {} values", spec_.name, present.size(), n));
      return false;
    }
    if (spec_.optional) return true;
    return std::find(present.begin(), present.end(), false) == present.end();
  }

  template <class V>
  void oneByOne(std::span<const V> values, std::span<const bool> present) {
    if (!present.empty() && present.size() != values.size()) return;  // refused by bulkFits
    for (size_t i = 0; i < values.size(); ++i) {
      if (!present.empty() && !present[i]) {
        AppendNull();
      } else {
        Append(values[i]);
      }
    }
  }

  // Copies the values of `n` cells whose flag is set (all when `p` is null) to the end of `out`; gives
  // how many.
  static size_t compact(std::vector<int64_t>& out, const int64_t* values, const bool* p, size_t n) {
    const size_t at = out.size();
    out.resize(at + n);
    int64_t* to = out.data() + at;
    size_t kept = n;
    if (p == nullptr) {
      std::copy_n(values, n, to);
    } else {
      kept = 0;
      for (size_t i = 0; i < n; ++i) {
        to[kept] = values[i];
        kept += p[i];
      }
    }
    out.resize(at + kept);
    return kept;
  }

  // What a store of appendFixed took: the cells it went through and the values it kept of them.
  struct Taken {
    size_t cells;
    size_t kept;
  };

  // Appends `n` cells of a type of `width` bytes a value, cut into pages at the same cells as the
  // appends one by one. store(from, count, flags) keeps the values of cells [from, from + count) whose
  // flag is set (all when flags is null); it may stop short of a cell the appends one by one must take.
  // Gives the cells taken.
  template <class Store>
  size_t appendFixed(size_t n, std::span<const bool> present, size_t width, Store store) {
    const bool* flags = present.empty() ? nullptr : present.data();
    size_t i = 0;
    while (i < n) {
      size_t m = std::min(n - i, options_.page_values - page_values_);
      if (page_bytes_ + m * width >= options_.page_bytes) {
        // The bytes may reach the bound first: find the cell that reaches it.
        size_t bytes = page_bytes_;
        size_t k = 0;
        while (k < m) {
          const bool has = flags == nullptr || flags[i + k];
          ++k;
          if (has) {
            bytes += width;
            if (bytes >= options_.page_bytes) break;
          }
        }
        m = k;
      }
      const bool* p = flags == nullptr ? nullptr : flags + i;
      const Taken taken = store(i, m, p);
      if (spec_.optional) {
        const size_t at = levels_.size();
        room(levels_, taken.cells);
        levels_.resize(at + taken.cells);
        if (p == nullptr) {
          std::fill_n(levels_.data() + at, taken.cells, uint8_t{1});
        } else {
          static_assert(sizeof(bool) == 1);
          std::memcpy(levels_.data() + at, p, taken.cells);
        }
      }
      nulls_ += static_cast<int64_t>(taken.cells - taken.kept);
      values_ += static_cast<int64_t>(taken.cells);
      page_values_ += taken.cells;
      page_bytes_ += taken.kept * width;
      if (page_values_ >= options_.page_values || page_bytes_ >= options_.page_bytes) flushPage();
      i += taken.cells;
      if (taken.cells < m) break;
    }
    return i;
  }

  // Whether a page body of `size` bytes may be compressed; false (with the error kept) when not. Checked
  // before a page is handed aside, so this failure stays on the caller's side.
  bool fits(size_t size) {
    if (size <= options_.size_limit) return true;
    fail(pageTooLarge(size));
    return false;
  }
  base::Error pageTooLarge(size_t size) const {
    return base::Errorf("column {}: a page of {} bytes is larger than the format allows", spec_.name, size);
  }

  // Compresses `body` into `out` with `zstd`; the failure when a size would not fit the format. Called
  // from the compressing thread too: reads only what does not change while the chunk is written.
  std::optional<base::Error> compress(ZSTD_CCtx* zstd, std::string_view body, std::string& out) const {
    if (body.size() > options_.size_limit) return pageTooLarge(body.size());
    size_t written = 0;
    out.resize_and_overwrite(ZSTD_compressBound(body.size()), [&](char* p, size_t n) {
      written = ZSTD_compressCCtx(zstd, p, n, body.data(), body.size(),
                                  options_.zstd_level == 0 ? ZSTD_CLEVEL_DEFAULT : options_.zstd_level);
      return ZSTD_isError(written) ? 0 : written;
    });
    if (ZSTD_isError(written)) {
      return base::Errorf("column {}: compress page: {}", spec_.name, ZSTD_getErrorName(written));
    }
    if (out.size() > options_.size_limit) {
      return base::Errorf("column {}: a compressed page of {} bytes is larger than the format allows",
                          spec_.name, out.size());
    }
    return std::nullopt;
  }

  // Appends a compressed page with its header and counts it for the footer. `values` is a data page's
  // count of values, or the dictionary's count of entries.
  void addPage(bool dictionary, size_t values, size_t body_size, std::string_view compressed) {
    std::string& header = pageScratch().header;
    header.clear();
    ThriftWriter t(header);
    if (dictionary) {
      t.I32(1, kPageDictionary);
      t.I32(2, static_cast<int32_t>(body_size));
      t.I32(3, static_cast<int32_t>(compressed.size()));
      t.BeginStruct(7);
      t.I32(1, static_cast<int32_t>(values));
      t.I32(2, kEncodingPlain);
      t.EndStruct();
      t.Finish();
      dictionary_bytes_ = header;
      dictionary_bytes_.append(compressed);
      total_uncompressed_ += static_cast<int64_t>(header.size() + body_size);
      total_compressed_ += static_cast<int64_t>(dictionary_bytes_.size());
      return;
    }
    t.I32(1, kPageData);
    t.I32(2, static_cast<int32_t>(body_size));
    t.I32(3, static_cast<int32_t>(compressed.size()));
    t.BeginStruct(5);
    t.I32(1, static_cast<int32_t>(values));  // at most page_values, checked at Open
    t.I32(2, dataEncoding(spec_.encoding));
    t.I32(3, kEncodingRle);
    t.I32(4, kEncodingRle);
    t.EndStruct();
    t.Finish();
    AppendGrowing(data_, header);
    AppendGrowing(data_, compressed);
    total_uncompressed_ += static_cast<int64_t>(header.size() + body_size);
    total_compressed_ += static_cast<int64_t>(header.size() + compressed.size());
    ++data_pages_;
  }

  static void appendPlain8(std::string& out, std::span<const int64_t> values) {
    if constexpr (std::endian::native == std::endian::little) {
      out.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(int64_t));
    } else {
      for (int64_t v : values) AppendPlainInt64(out, v);
    }
  }

  void flushPage() {
    const size_t n = page_values_;
    page_values_ = 0;
    page_bytes_ = 0;
    if (error_) return clearPage();

    // Handed aside, the body is a buffer of its own, values included.
    std::string owned;
    std::string& body = aside_ != nullptr ? (owned = aside_->TakeBuffer()) : pageScratch().body;
    body.clear();
    if (spec_.optional) {
      body.resize(4);
      AppendDefinitionLevels(body, levels_);
      const auto len = static_cast<uint32_t>(body.size() - 4);
      for (int i = 0; i < 4; ++i) body[i] = static_cast<char>(static_cast<uint8_t>(len >> (8 * i)));
    }
    // A required column's plain values are its whole page, compressed where they stand.
    std::optional<std::string_view> values_only;
    switch (spec_.type) {
      case Type::kBoolean: AppendPlainBooleans(body, bools_); break;
      case Type::kInt64:
      case Type::kDouble:
        if (spec_.encoding == Encoding::kDelta) {
          AppendDeltaBinaryPacked(body, ints_);
        } else if (spec_.optional || aside_ != nullptr || std::endian::native != std::endian::little) {
          appendPlain8(body, ints_);
        } else {
          values_only =
              std::string_view(reinterpret_cast<const char*>(ints_.data()), ints_.size() * sizeof(int64_t));
        }
        break;
      case Type::kText:
        if (spec_.encoding == Encoding::kDictionary) {
          // Width 0 is legal for a one-entry dictionary, but not every reader takes it.
          const int width = std::max(1, BitWidth(page_max_index_));
          body.push_back(static_cast<char>(width));
          AppendRleHybrid(body, std::span<const uint32_t>(indices_), width);
        } else if (spec_.optional || aside_ != nullptr) {
          body.append(plain_);
        } else {
          values_only = plain_;
        }
        break;
    }
    if (aside_ != nullptr) {
      clearPage();
      if (fits(body.size())) aside_->Hand({this, false, n, 0, std::move(owned)});
      return;
    }
    const std::string_view page = values_only ? *values_only : std::string_view(body);
    std::string& compressed = pageScratch().compressed;
    auto e = compress(zstd_, page, compressed);
    const size_t page_size = page.size();
    clearPage();
    if (e) return fail(std::move(*e));
    addPage(false, n, page_size, compressed);
  }

  void clearPage() {
    levels_.clear();
    ints_.clear();
    bools_.clear();
    plain_.clear();
    indices_.clear();
    page_max_index_ = 0;
  }

  const ColumnSpec& spec_;
  const WriterOptions& options_;
  ZSTD_CCtx* zstd_;
  PageCompressor* aside_;
  std::optional<base::Error> error_;
  // The first failure of a page compressed aside, and its page's stamp.
  std::optional<base::Error> aside_error_;
  int64_t aside_stamp_ = 0;

  // The page being filled.
  std::vector<uint8_t> levels_;  // definition levels (optional columns)
  std::vector<int64_t> ints_;    // int64 values, and the bits of doubles
  std::vector<uint8_t> bools_;
  std::string plain_;  // plain-encoded texts
  std::vector<uint32_t> indices_;
  uint32_t page_max_index_ = 0;  // the largest of indices_
  size_t page_values_ = 0;
  size_t page_bytes_ = 0;

  // The dictionary of a dictionary-encoded column and its plain-encoded page.
  TextDictionary dictionary_;
  std::string dictionary_page_;
  static constexpr int kRecentBits = 10;
  static constexpr size_t kRecent = size_t{1} << kRecentBits;
  std::vector<Recent> recent_;  // by the quick hash of the texts' ends
  bool has_last_ = false;  // the entry of the last value and its index, when there is one
  std::string_view last_;
  uint32_t last_index_ = 0;

  // Finished pages and what the footer says of them.
  std::string dictionary_bytes_;
  std::string data_;
  size_t data_pages_ = 0;
  int64_t values_ = 0;
  int64_t nulls_ = 0;
  int64_t total_uncompressed_ = 0;
  int64_t total_compressed_ = 0;
  bool has_range_ = false;
  int64_t min_ = 0;
  int64_t max_ = 0;
};

void PageCompressor::Hand(AsidePage page) {
  page.stamp = end_rows_calls_;
  if (!started_) {
    started_ = true;
    zstd_ = ContextPool::Get().Take();
    if (zstd_ != nullptr) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        ContextPool::Get().Give(zstd_);
        zstd_ = nullptr;
      }
    }
    on_the_spot_ = !thread_.joinable();
  }
  if (on_the_spot_) {
    page.chunk->CompressAside(page, own_);
    if (page.error) failed_.store(true, std::memory_order_release);
    page.chunk->AppendAside(page);
    std::lock_guard lock(mu_);
    recycle(std::move(page.body));
    recycle(std::move(page.compressed));
    return;
  }
  const size_t size = page.body.size();
  {
    std::unique_lock lock(mu_);
    for (;;) {
      appendDone();
      if (queued_bytes_ == 0 || queued_bytes_ + size <= kQueuedBytes) break;
      if (!help(lock)) done_.wait(lock);
    }
    queued_bytes_ += size;
    queue_.push_back(std::move(page));
  }
  work_.notify_one();
}

void PageCompressor::Wait() {
  std::unique_lock lock(mu_);
  for (;;) {
    appendDone();
    if (queue_.empty()) return;
    if (!help(lock)) done_.wait(lock);
  }
}

bool PageCompressor::help(std::unique_lock<std::mutex>& lock) {
  if (next_ == queue_.size()) return false;
  AsidePage& page = queue_[next_++];
  page.compressed = takeBuffer();
  lock.unlock();
  compress(page, own_);
  lock.lock();
  page.done = true;
  return true;
}

void PageCompressor::appendDone() {
  while (!queue_.empty() && queue_.front().done) {
    AsidePage& page = queue_.front();
    page.chunk->AppendAside(page);
    queued_bytes_ -= page.body.size();
    recycle(std::move(page.body));
    recycle(std::move(page.compressed));
    queue_.pop_front();
    --next_;
  }
}

void PageCompressor::Stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    work_.notify_one();
    thread_.join();
    ContextPool::Get().Give(zstd_);
    zstd_ = nullptr;
    queue_.clear();
    next_ = 0;
    queued_bytes_ = 0;
  }
  started_ = true;
  on_the_spot_ = true;
}

void PageCompressor::compress(AsidePage& page, ZSTD_CCtx* zstd) {
  page.chunk->CompressAside(page, zstd);
  if (page.error) failed_.store(true, std::memory_order_release);
}

void PageCompressor::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || next_ < queue_.size(); });
    if (stop_) return;
    AsidePage& page = queue_[next_++];
    page.compressed = takeBuffer();
    lock.unlock();
    compress(page, zstd_);
    lock.lock();
    page.done = true;
    done_.notify_all();
  }
}

Writer::Writer(Sink sink, std::vector<ColumnSpec> columns, WriterOptions options)
    : sink_(std::move(sink)), columns_(std::move(columns)), options_(std::move(options)) {}

Writer::~Writer() {
  if (aside_) aside_->Stop();  // before the chunks its pages belong to
}

base::Result<std::unique_ptr<Writer>> Writer::Open(Sink sink, std::vector<ColumnSpec> columns,
                                                   WriterOptions options) {
  if (columns.empty()) return base::Fail("a document needs at least one column");
  if (options.page_values == 0 || options.page_values > kMaxI32) {
    return base::Fail("page values must lie between 1 and {}", kMaxI32);
  }
  if (options.page_bytes == 0) return base::Fail("page bytes must be above 0");
  if (options.size_limit == 0 || options.size_limit > kMaxI32) {
    return base::Fail("the size limit must lie between 1 and {}", kMaxI32);
  }
  std::set<std::string_view> names;
  for (const ColumnSpec& c : columns) {
    if (c.name.empty()) return base::Fail("a column has no name");
    if (!names.insert(c.name).second) return base::Fail("column {} appears twice", c.name);
    if (c.encoding == Encoding::kDelta && c.type != Type::kInt64) {
      return base::Fail("column {}: delta encoding needs int64 values", c.name);
    }
    if (c.encoding == Encoding::kDictionary && c.type != Type::kText) {
      return base::Fail("column {}: dictionary encoding needs text values", c.name);
    }
  }
  ZSTD_CCtx* cctx = ContextPool::Get().Take();
  if (cctx == nullptr) return base::Fail("cannot make a zstd context");

  std::unique_ptr<Writer> w(new Writer(std::move(sink), std::move(columns), std::move(options)));
  w->zstd_ =
      std::shared_ptr<void>(cctx, [](void* p) { ContextPool::Get().Give(static_cast<ZSTD_CCtx*>(p)); });
  if (w->options_.compress_aside) w->aside_ = std::make_unique<PageCompressor>(cctx);
  for (const ColumnSpec& c : w->columns_) {
    w->chunks_.push_back(std::make_unique<ColumnChunkWriter>(c, w->options_, cctx, w->aside_.get()));
  }
  return w;
}

void Writer::fail(base::Error error) {
  if (!error_) error_ = std::move(error);
}

void Writer::AppendNull(size_t column) {
  if (column >= chunks_.size()) return fail(base::Errorf("no column {}", column));
  chunks_[column]->AppendNull();
}
void Writer::Append(size_t column, int64_t v) {
  if (column >= chunks_.size()) return fail(base::Errorf("no column {}", column));
  chunks_[column]->Append(v);
}
void Writer::Append(size_t column, double v) {
  if (column >= chunks_.size()) return fail(base::Errorf("no column {}", column));
  chunks_[column]->Append(v);
}
void Writer::Append(size_t column, bool v) {
  if (column >= chunks_.size()) return fail(base::Errorf("no column {}", column));
  chunks_[column]->Append(v);
}
void Writer::Append(size_t column, std::string_view v) {
  if (column >= chunks_.size()) return fail(base::Errorf("no column {}", column));
  chunks_[column]->Append(v);
}

void Writer::AppendValues(size_t column, std::span<const int64_t> values, std::span<const bool> present) {
  if (column >= chunks_.size()) return fail(base::Errorf("no column {}", column));
  chunks_[column]->AppendValues(values, present);
}
void Writer::AppendValues(size_t column, std::span<const double> values, std::span<const bool> present) {
  if (column >= chunks_.size()) return fail(base::Errorf("no column {}", column));
  chunks_[column]->AppendValues(values, present);
}
void Writer::AppendValues(size_t column, std::span<const bool> values, std::span<const bool> present) {
  if (column >= chunks_.size()) return fail(base::Errorf("no column {}", column));
  chunks_[column]->AppendValues(values, present);
}
void Writer::AppendValues(size_t column, std::span<const std::string_view> values,
                          std::span<const bool> present) {
  if (column >= chunks_.size()) return fail(base::Errorf("no column {}", column));
  chunks_[column]->AppendValues(values, present);
}

template <class T>
void Writer::AppendColumn(size_t column, Strided<T> values) {
  if (values.size == 0) return;
  if (column >= chunks_.size()) return fail(base::Errorf("no column {}", column));
  chunks_[column]->AppendColumn(values);
}

template void Writer::AppendColumn(size_t, Strided<int64_t>);
template void Writer::AppendColumn(size_t, Strided<double>);
template void Writer::AppendColumn(size_t, Strided<bool>);
template void Writer::AppendColumn(size_t, Strided<std::string_view>);
template void Writer::AppendColumn(size_t, Strided<std::optional<int64_t>>);
template void Writer::AppendColumn(size_t, Strided<std::optional<double>>);
template void Writer::AppendColumn(size_t, Strided<std::optional<bool>>);
template void Writer::AppendColumn(size_t, Strided<std::optional<std::string_view>>);

// Whether EndRows(n) finds no failure on the caller's side and none reported by the compressing thread.
bool Writer::endsCleanly(int64_t n) const {
  if (closed_ || n < 0 || error_ || aside_->Failed()) return false;
  for (const auto& chunk : chunks_) {
    // values() is at least rows_ while there is no failure.
    if (chunk->error() || chunk->values() - rows_ != n) return false;
  }
  return true;
}

// With the compressing thread idle: the failure an EndRows call before the `calls`-th would have given,
// had it waited for the pages handed over before it, as the writer without the thread does. The first
// such call to see a failed page (the lowest stamp) fails with the first column's failure it sees.
void Writer::settleAside(int64_t calls) {
  const ColumnChunkWriter* first = nullptr;
  for (const auto& chunk : chunks_) {
    if (!chunk->failedAside() || chunk->asideStamp() >= calls) continue;
    if (first == nullptr || chunk->asideStamp() < first->asideStamp()) first = chunk.get();
  }
  if (first != nullptr) fail(*first->settledError());
}

// With compress_aside a page fails to compress out of the caller's sight. A call that finds nothing
// wrong does not wait for the pages handed over and succeeds; a later one, or Close at the latest, gives
// the failure. A call with anything to report first waits, and gives what the writer without the
// thread would have given, then or at an earlier call.
base::Status Writer::EndRows(int64_t n) {
  if (aside_) {
    const int64_t call = aside_->EndRowsCalls();
    aside_->CountEndRows();
    if (endsCleanly(n)) {
      rows_ += n;
      return base::Ok();
    }
    aside_->Wait();
    settleAside(call);
  }
  if (closed_) fail(base::Error("the writer is closed"));
  if (n < 0) fail(base::Errorf("a negative row count {}", n));
  for (const auto& chunk : chunks_) {
    if (chunk->settledError()) fail(*chunk->settledError());
  }
  if (!error_) {
    rows_ += n;
    for (size_t c = 0; c < chunks_.size(); ++c) {
      if (chunks_[c]->values() != rows_) {
        fail(base::Errorf("column {} holds {} values for {} rows", columns_[c].name, chunks_[c]->values(),
                          rows_));
        break;
      }
    }
  }
  if (error_) return std::unexpected(*error_);
  return base::Ok();
}

base::Status Writer::emit(std::string_view bytes) {
  if (bytes.empty()) return base::Ok();
  if (auto s = sink_(bytes); !s) return s;
  offset_ += static_cast<int64_t>(bytes.size());
  return base::Ok();
}

base::Status Writer::Close() {
  if (closed_) return base::Fail("the writer is closed");
  closed_ = true;
  // The compressing thread ends with Close, whatever it returns.
  struct Stopper {
    PageCompressor* aside;
    ~Stopper() {
      if (aside != nullptr) aside->Stop();
    }
  } stopper{aside_.get()};
  if (aside_) {
    aside_->Wait();
    settleAside(aside_->EndRowsCalls());
  }
  if (error_) return std::unexpected(*error_);
  for (size_t c = 0; c < chunks_.size(); ++c) {
    if (chunks_[c]->values() != rows_) {
      return base::Fail("column {} holds {} values for {} rows", columns_[c].name, chunks_[c]->values(),
                        rows_);
    }
  }
  if (rows_ > 0) {
    for (const auto& chunk : chunks_) chunk->Finish();
    if (aside_) aside_->Wait();
  }
  if (options_.on_size) {
    size_t size = kMagic.size();
    if (rows_ > 0) {
      for (const auto& chunk : chunks_) size += chunk->dictionaryBytes().size() + chunk->dataBytes().size();
    }
    options_.on_size(size);
  }
  if (auto s = emit(kMagic); !s) return s;

  std::vector<int64_t> starts;
  if (rows_ > 0) {
    for (const auto& chunk : chunks_) {
      if (const auto& e = chunk->settledError()) return std::unexpected(*e);
      starts.push_back(offset_);
      if (auto s = emit(chunk->dictionaryBytes()); !s) return s;
      if (auto s = emit(chunk->dataBytes()); !s) return s;
    }
  }

  std::string footer;
  ThriftWriter t(footer);
  t.I32(1, 1);  // version
  t.BeginList(2, ThriftType::kStruct, columns_.size() + 1);
  t.BeginElementStruct();
  t.Binary(4, "schema");
  t.I32(5, static_cast<int32_t>(columns_.size()));
  t.EndStruct();
  for (const ColumnSpec& c : columns_) {
    t.BeginElementStruct();
    t.I32(1, physicalType(c.type));
    t.I32(3, c.optional ? kOptional : kRequired);
    t.Binary(4, c.name);
    if (c.type == Type::kText) {
      t.I32(6, kConvertedUTF8);
      t.BeginStruct(10);  // logicalType: STRING
      t.BeginStruct(1);
      t.EndStruct();
      t.EndStruct();
    }
    t.EndStruct();
  }
  t.I64(3, rows_);
  t.BeginList(4, ThriftType::kStruct, rows_ > 0 ? 1 : 0);
  if (rows_ > 0) {
    int64_t uncompressed = 0;
    int64_t compressed = 0;
    t.BeginElementStruct();
    t.BeginList(1, ThriftType::kStruct, chunks_.size());
    for (size_t c = 0; c < chunks_.size(); ++c) {
      t.BeginElementStruct();
      chunks_[c]->WriteMetadata(t, starts[c]);
      t.EndStruct();
      uncompressed += chunks_[c]->totalUncompressed();
      compressed += chunks_[c]->totalCompressed();
    }
    t.I64(2, uncompressed);
    t.I64(3, rows_);
    t.I64(5, starts.front());
    t.I64(6, compressed);
    t.EndStruct();
  }
  t.Binary(6, options_.created_by);
  t.BeginList(7, ThriftType::kStruct, columns_.size());  // column_orders: each by its type
  for (size_t c = 0; c < columns_.size(); ++c) {
    t.BeginElementStruct();
    t.BeginStruct(1);
    t.EndStruct();
    t.EndStruct();
  }
  t.Finish();
  if (footer.size() > std::numeric_limits<uint32_t>::max()) {
    return base::Fail("a footer of {} bytes is larger than the format allows", footer.size());
  }
  auto len = static_cast<uint32_t>(footer.size());
  for (int i = 0; i < 4; ++i) footer.push_back(static_cast<char>(static_cast<uint8_t>(len >> (8 * i))));
  footer.append(kMagic);
  return emit(footer);
}

}  // namespace logs::engine::parquet::internal
