#include "logs/engine/lexer/lexer.h"

#include "logs/engine/lexer/split.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

namespace logs::engine::lexer {
namespace {

// Buffers above this capacity are given back once they run empty.
constexpr size_t kKeepCapacity = 64 * 1024;
constexpr size_t kReserveFields = 16;
// A field list handed back is kept for the next line only up to this many fields.
constexpr size_t kKeepFields = 4096;

// One field found by the splitter: a range of the line's rest, or of the scratch text when the field
// lost quotes or escapes on the way.
struct Span {
  // Left uninitialised on purpose: slots are resized in bulk and written before they are read.
  Span() {}  // NOLINT
  Span(size_t p, size_t l, bool s) : pos(p), len(l), scratch(s) {}
  size_t pos;
  size_t len;
  bool scratch;
};

// The splitter looks only at bytes that can change its state: , " ( ) [ ] and the backslash. It finds
// them 64 bytes at a time (with SSE2 where there is one) and walks the resulting bit masks, so ordinary
// field text is never looked at byte by byte.
struct BlockMasks {
  uint64_t quotes = 0;
  uint64_t commas = 0;
  uint64_t others = 0;  // brackets and backslashes
  uint64_t all() const { return quotes | commas | others; }
};

#if defined(__SSE2__)
void classify16(__m128i v, int shift, BlockMasks* m) {
  const __m128i q = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i c = _mm_cmpeq_epi8(v, _mm_set1_epi8(','));
  // '(' is 0x28 and ')' 0x29.
  __m128i o = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(1)), _mm_set1_epi8(')'));
  // '[' '\' ']' are 0x5B to 0x5D.
  const __m128i t = _mm_sub_epi8(v, _mm_set1_epi8(0x5B));
  o = _mm_or_si128(o, _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(2)), t));
  m->quotes |= uint64_t(uint32_t(_mm_movemask_epi8(q))) << shift;
  m->commas |= uint64_t(uint32_t(_mm_movemask_epi8(c))) << shift;
  m->others |= uint64_t(uint32_t(_mm_movemask_epi8(o))) << shift;
}

BlockMasks classify(const char* p) {
  BlockMasks m;
  for (int i = 0; i < 4; ++i) classify16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), 16 * i, &m);
  return m;
}
#else
BlockMasks classify(const char* p) {
  BlockMasks m;
  for (int i = 0; i < 64; ++i) {
    const uint64_t bit = uint64_t(1) << i;
    switch (p[i]) {
      case '"': m.quotes |= bit; break;
      case ',': m.commas |= bit; break;
      case '(': case ')': case '[': case ']': case '\\': m.others |= bit; break;
      default: break;
    }
  }
  return m;
}
#endif

// The masks of the 64-byte block at `b` of text p[0, n); a short last block reads as if padded with
// bytes that are not special.
[[gnu::always_inline]] inline BlockMasks blockAt(const char* p, size_t n, size_t b) {
  if (b * 64 + 64 <= n) return classify(p + b * 64);
  alignas(16) char tail[64];
  std::memset(tail, 0, sizeof(tail));
  std::memcpy(tail, p + b * 64, n - b * 64);
  return classify(tail);
}

// Reused by one thread across lines: the masks of the text being split.
std::vector<uint64_t>& threadMasks() {
  thread_local std::vector<uint64_t> masks;
  return masks;
}

// The splitter shared by the lexer and SplitParams. Fields that need no unquoting are ranges of `text`;
// the others are appended to `scratch`, which grows by at most text.size() bytes.
void splitSpans(std::string_view text, std::string* scratch, std::vector<Span>* spans) {
  const char* p = text.data();
  const size_t n = text.size();

  std::vector<uint64_t>& masks = threadMasks();
  const size_t blocks = (n + 63) / 64;
  // Per block: every special byte, then the commas that split (outside quotes) or quotes.
  masks.resize(2 * blocks);
  bool simple = true;  // no brackets and no backslashes: only commas and quotes matter
  uint64_t inside_carry = 0;
  for (size_t b = 0; b < blocks; ++b) {
    const BlockMasks m = blockAt(p, n, b);
    masks[b] = m.all();
    if (!simple) continue;
    if (m.others != 0) {
      simple = false;
      continue;
    }
    const uint64_t inside = internal::PrefixXor(m.quotes) ^ inside_carry;
    inside_carry = uint64_t(0) - (inside >> 63);
    masks[blocks + b] = (m.commas & ~inside) | m.quotes;
  }
  // Slots for the fields, grown by doubling; the vector is reused across lines, so this rarely grows.
  const size_t first_span = spans->size();
  if (spans->capacity() < first_span + 64) spans->reserve(first_span + 64);
  spans->resize(spans->capacity());
  Span* out = spans->data() + first_span;
  size_t cap = spans->size() - first_span;
  size_t count = 0;
  auto push = [&](Span s) {
    if (count == cap) {
      spans->resize(first_span + 2 * cap);
      out = spans->data() + first_span;
      cap *= 2;
    }
    out[count++] = s;
  };

  size_t field = 0;     // start of the current field in text
  bool copied = false;  // the current field lives in scratch
  size_t seg = 0;       // start of the bytes not yet copied to scratch (when copied)
  size_t scratch_start = 0;
  size_t skip = 0;      // an escaped byte at this index + 1 is kept as it is (0: none)
  bool quoted = false;
  int64_t depth = 0;

  auto flush_to_scratch = [&](size_t i) {
    if (!copied) {
      copied = true;
      scratch_start = scratch->size();
      seg = field;
    }
    scratch->append(p + seg, i - seg);
    seg = i + 1;
  };

  if (simple) {
    // Commas inside quotes are already masked out: every bit left is a split or a quote to drop.
    for (size_t b = 0; b < blocks; ++b) {
      uint64_t m = masks[blocks + b];
      while (m != 0) {
        const size_t i = b * 64 + size_t(__builtin_ctzll(m));
        m &= m - 1;
        if (p[i] == '"') {
          flush_to_scratch(i);
        } else if (copied) {
          scratch->append(p + seg, i - seg);
          push(Span{scratch_start, scratch->size() - scratch_start, true});
          copied = false;
          field = i + 1;
        } else {
          push(Span{field, i - field, false});
          field = i + 1;
        }
      }
    }
  }
  for (size_t b = 0; b < blocks && !simple; ++b) {
    uint64_t m = masks[b];
    while (m != 0) {
      const size_t i = b * 64 + size_t(__builtin_ctzll(m));
      m &= m - 1;
      if (skip != 0 && i + 1 == skip) continue;  // the byte after an escape
      const char c = p[i];
      if (quoted) {
        if (c == '\\') {
          flush_to_scratch(i);
          skip = i + 2;
        } else if (c == '"') {
          flush_to_scratch(i);
          quoted = false;
        }
        continue;
      }
      switch (c) {
        case '"':
          flush_to_scratch(i);
          quoted = true;
          break;
        case '(':
        case '[':
          ++depth;
          break;
        case ')':
        case ']':
          if (depth > 0) --depth;
          break;
        case ',':
          if (depth != 0) break;
          if (copied) {
            scratch->append(p + seg, i - seg);
            push(Span{scratch_start, scratch->size() - scratch_start, true});
            copied = false;
          } else {
            push(Span{field, i - field, false});
          }
          field = i + 1;
          break;
        default:
          break;
      }
    }
  }
  if (copied) {
    if (seg < n) scratch->append(p + seg, n - seg);
    push(Span{scratch_start, scratch->size() - scratch_start, true});
  } else {
    push(Span{field, n - field, false});
  }
  spans->resize(first_span + count);
}

std::string_view viewOf(const Span& s, const char* rest, const char* scratch) {
  return std::string_view((s.scratch ? scratch : rest) + s.pos, s.len);
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encodeBase64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

base::Result<std::string> decodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return base::Fail("illegal base64 data: length {} is not a multiple of 4", in.size());
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = base64Value(c)) < 0) {
        return base::Fail("illegal base64 data at input byte {}", i + k);
      }
    }
    uint32_t w = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += char((w >> 16) & 0xff);
    if (pad < 2) out += char((w >> 8) & 0xff);
    if (pad < 1) out += char(w & 0xff);
  }
  return out;
}

// A line's byte buffer as the lexer hands it out: shared with the Line, and taken back for the next
// line when the handler kept no copy.
struct Buffer {
  std::shared_ptr<char[]> bytes;
  size_t capacity = 0;
  const char* data = nullptr;  // the bytes' address, to know them again once they are lent to a Line
};

// Buffers of lines lent out (by ParseLine, or kept by a lexer's handler), oldest first. Callers that
// keep lines a while (a batch of events being written) let go of them in the order they came, so the
// oldest is the one to try again; a buffer is taken back once no line shares it.
class LentBuffers {
 public:
  static constexpr size_t kSlots = 512;
  // Larger buffers are not held on to, which bounds what one thread keeps to kSlots of these.
  static constexpr size_t kMaxBytes = 1024;

  // The oldest buffer when nothing else shares it any more (empty otherwise). A full ring lets go of
  // its oldest share either way, to make room.
  [[gnu::always_inline]] Buffer takeOldest() {
    Buffer out;
    if (count_ == 0) return out;
    Buffer& oldest = slots_[head_];
    const bool free = oldest.bytes.use_count() == 1;
    if (!free && count_ < kSlots) return out;
    if (free) {
      // Pairs with the release of the last copy dropped, wherever it was, before the bytes are rewritten.
      std::atomic_thread_fence(std::memory_order_acquire);
      out = std::move(oldest);
    }
    oldest = Buffer{};
    head_ = (head_ + 1) % kSlots;
    --count_;
    return out;
  }

  void lend(const std::shared_ptr<const char[]>& bytes, const Buffer& buffer) {
    if (buffer.capacity > kMaxBytes || count_ == kSlots) return;
    slots_[(head_ + count_) % kSlots] = Buffer{std::const_pointer_cast<char[]>(bytes), buffer.capacity, buffer.data};
    ++count_;
  }

 private:
  std::array<Buffer, kSlots> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

// Scratch space reused across lines by one thread, so splitting allocates only the Line itself, and
// the lexer not even that while handlers let go of their lines.
struct Scratch {
  std::string text;
  std::vector<Span> spans;
  Buffer buffer;                         // a Line's bytes given back
  LentBuffers lent;                      // buffers of lines made by ParseLine or kept by a lexer's handler
};
Scratch& threadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

// A buffer for `size` bytes: the given-back one when it fits without wasting much (a Line kept by a
// handler keeps its whole buffer alive), else a new one rounded up to whole kBufferUnit bytes, so the
// lines that follow, a little longer or shorter, reuse it once it is given back.
constexpr size_t kBufferUnit = 128;
[[gnu::noinline]] Buffer freshBuffer(size_t size) {
  size = (size + kBufferUnit - 1) / kBufferUnit * kBufferUnit;
  Buffer fresh{std::make_shared_for_overwrite<char[]>(size), size};
  fresh.data = fresh.bytes.get();
  return fresh;
}
inline Buffer takeBuffer(Buffer* spare, size_t size) {
  if (spare->bytes && size <= spare->capacity && spare->capacity <= 2 * size + 256) return std::move(*spare);
  return freshBuffer(size);
}

// The fields of a line the fast path declined, by the full splitter. The fields that lose quotes or
// escapes are written after the raw text, in a buffer of their own size when there are any.
[[gnu::noinline]] char* splitSlow(std::string_view raw, const internal::StampEnd& stamp, Scratch* s, Buffer* spare,
                                  Buffer* buffer, std::vector<std::string_view>* params) {
  const size_t n = raw.size();
  char* buf = buffer->bytes.get();
  const std::string_view rest(buf + stamp.rest_pos, n - stamp.rest_pos);
  s->text.clear();
  s->spans.clear();
  splitSpans(rest, &s->text, &s->spans);
  if (!s->text.empty()) {
    *spare = std::move(*buffer);
    *buffer = takeBuffer(spare, n + s->text.size());
    buf = buffer->bytes.get();
    std::memcpy(buf, raw.data(), n);
    std::memcpy(buf + n, s->text.data(), s->text.size());
  }
  const char* rest_copy = buf + stamp.rest_pos;
  const char* scratch_copy = buf + n;
  params->clear();
  for (const Span& sp : s->spans) params->push_back(viewOf(sp, rest_copy, scratch_copy));
  return buf;
}

// Fills `line` with one that owns one buffer: the raw text followed by the unquoted fields. The buffer
// is `spare` when that fits, else a new one. The buffer moves into the line; `buffer` is left with its
// capacity and address. The line's field list is overwritten in place.
[[gnu::always_inline]] inline void fillLine(std::string_view raw, int64_t offset, int64_t number, Scratch* s,
                                            Buffer* spare, Buffer* buffer, Line* line) {
  const size_t n = raw.size();
  // The text is padded with zeros for the fast paths, which read it in whole blocks.
  *buffer = takeBuffer(spare, internal::PaddedSize(n));
  char* buf = buffer->bytes.get();

  // Most lines split in place: their fields are views of the raw text in the buffer.
  internal::StampEnd stamp;
  if (!internal::SplitLine(raw.data(), buf, n, &stamp, &line->Params)) {
    buf = splitSlow(raw, stamp, s, spare, buffer, &line->Params);
  }
  line->Offset = offset;
  line->Number = number;
  line->Stamp = std::string_view(buf, stamp.stamp_len);
  line->Raw = std::string_view(buf, n);
  line->storage = std::move(buffer->bytes);
}

}  // namespace

Line ParseLine(std::string_view text, int64_t offset, int64_t number) {
  Scratch& s = threadScratch();
  Buffer spare = s.lent.takeOldest();
  Buffer buffer;
  Line line;
  fillLine(text, offset, number, &s, &spare, &buffer, &line);
  s.lent.lend(line.storage, buffer);
  return line;
}

void ParseLineInto(std::string_view text, int64_t offset, int64_t number, Line* line) {
  // The old bytes stay alive until the new ones are made, as the text may be a view of them. The field
  // list keeps its room only up to what the lexer keeps.
  const std::shared_ptr<const char[]> old = std::move(line->storage);
  if (line->Params.capacity() > kKeepFields) std::vector<std::string_view>().swap(line->Params);
  Scratch& s = threadScratch();
  Buffer spare = s.lent.takeOldest();
  Buffer buffer;
  fillLine(text, offset, number, &s, &spare, &buffer, line);
  s.lent.lend(line->storage, buffer);
}

std::vector<std::string> SplitParams(std::string_view text) {
  std::string scratch;
  std::vector<Span> spans;
  spans.reserve(kReserveFields);
  splitSpans(text, &scratch, &spans);
  std::vector<std::string> out;
  out.reserve(spans.size());
  for (const Span& s : spans) out.emplace_back(viewOf(s, text.data(), scratch.data()));
  return out;
}

void SplitParamsInto(std::string_view text, std::string* scratch, std::vector<std::string_view>* out) {
  scratch->clear();
  // Unquoting only ever shrinks a field, so this room is enough and the views below stay put.
  scratch->reserve(text.size());
  std::vector<Span> spans;
  spans.reserve(kReserveFields);
  splitSpans(text, scratch, &spans);
  out->clear();
  out->reserve(spans.size());
  for (const Span& s : spans) out->push_back(viewOf(s, text.data(), scratch->data()));
}

std::string ToJSON(const State& state) {
  nlohmann::ordered_json j;
  j["pending"] = state.Pending ? nlohmann::ordered_json(encodeBase64(*state.Pending)) : nullptr;
  j["offset"] = state.Offset;
  j["number"] = state.Number;
  return j.dump();
}

base::Result<State> StateFromJSONValue(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return base::Fail("lexer: state is not an object");
  State st;
  if (auto it = j.find("pending"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail("lexer: state \"pending\" is not a string");
    auto bytes = decodeBase64(it->get_ref<const std::string&>());
    if (!bytes) return base::Fail(base::Wrap(bytes.error(), "lexer: state \"pending\""));
    if (!bytes->empty()) st.Pending = std::move(*bytes);
  }
  for (auto [key, field] : {std::pair{"offset", &st.Offset}, std::pair{"number", &st.Number}}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    if (!it->is_number_integer()) return base::Fail("lexer: state \"{}\" is not a whole number", key);
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return base::Fail("lexer: state \"{}\" is out of range", key);
    }
    *field = it->get<int64_t>();
  }
  // Every numbered line took at least one byte of the stream, and the stream end must stay countable.
  if (st.Offset < 0) return base::Fail("lexer: state offset {} is negative", st.Offset);
  if (st.Number < 0) return base::Fail("lexer: state number {} is negative", st.Number);
  if (st.Number > st.Offset) {
    return base::Fail("lexer: state number {} is past its offset {}", st.Number, st.Offset);
  }
  size_t pending = st.Pending ? st.Pending->size() : 0;
  if (uint64_t(std::numeric_limits<int64_t>::max() - st.Offset) < pending) {
    return base::Fail("lexer: state offset {} and its pending bytes overflow", st.Offset);
  }
  return st;
}

base::Result<State> StateFromJSON(std::string_view json) {
  try {
    return StateFromJSONValue(nlohmann::ordered_json::parse(json));
  } catch (const nlohmann::json::exception& e) {
    return base::Fail("lexer: state: {}", e.what());
  }
}

Lexer Lexer::Restore(const lexer::State& state) {
  Lexer lx;
  if (state.Pending) lx.pending_ = *state.Pending;
  lx.offset_ = state.Offset;
  lx.number_ = state.Number;
  return lx;
}

lexer::State Lexer::State() const {
  lexer::State st;
  if (pending_.size() > start_ || !unfed_.empty()) {
    st.Pending = pending_.substr(start_);
    st.Pending->append(unfed_);
  }
  st.Offset = offset_;
  st.Number = number_;
  return st;
}

void Lexer::compact() {
  if (start_ == 0) return;
  pending_.erase(0, start_);
  start_ = 0;
}

// Inlined into the loops that cut lines, which run it once a line. The Line handed on is line_, filled
// in place: its field list is the one the last line left there, overwritten by the split.
[[gnu::always_inline]] inline base::Status Lexer::emit(std::string_view bytes, int64_t offset, const Handler& handler) {
  if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  if (bytes.empty()) return base::Ok();
  ++number_;
  Scratch& s = threadScratch();
  const size_t n = bytes.size();
  // The handler kept the last line: the oldest line it kept may have been let go of since.
  if (!s.buffer.bytes) [[unlikely]] s.buffer = s.lent.takeOldest();
  // The text is padded with zeros for the fast paths, which read it in whole blocks.
  Buffer lent = takeBuffer(&s.buffer, internal::PaddedSize(n));
  char* buf = lent.bytes.get();
  internal::StampEnd stamp;
  if (!internal::SplitLine(bytes.data(), buf, n, &stamp, &line_.Params)) {
    buf = splitSlow(bytes, stamp, &s, &s.buffer, &lent, &line_.Params);
  }
  line_.Offset = offset;
  line_.Number = number_;
  line_.Stamp = std::string_view(buf, stamp.stamp_len);
  line_.Raw = std::string_view(buf, n);
  line_.storage = std::move(lent.bytes);
  base::Status st = handler(std::move(line_));
  // Take back what the handler left in the line (it may have moved it on): the field list for its
  // room, and the bytes when no copy of the line shares them.
  if (line_.Params.capacity() > kKeepFields) std::vector<std::string_view>().swap(line_.Params);
  if (line_.storage) {
    if (line_.storage.get() == lent.data && line_.storage.use_count() == 1) {
      // Pairs with the release of the last copy dropped, wherever it was, before the bytes are rewritten.
      std::atomic_thread_fence(std::memory_order_acquire);
      s.buffer = Buffer{std::const_pointer_cast<char[]>(std::move(line_.storage)), lent.capacity, lent.data};
    } else if (line_.storage.get() == lent.data) {
      // Kept by the handler: lent out, to be taken back once no line shares it.
      s.lent.lend(line_.storage, lent);
    }
    line_.storage.reset();
  }
  return st;
}

base::Status Lexer::Feed(std::string_view chunk, int64_t offset, const Handler& handler) {
  const int64_t next = NextOffset();
  if (offset > next) {
    return base::Fail(base::WrapMessage(
        kErrChunkPastEnd, fmt::format("{}: chunk at {}, stream ends at {}", kErrChunkPastEnd.message(), offset, next)));
  }
  // offset <= next, so the difference fits in 64 unsigned bits.
  const uint64_t seen = uint64_t(next) - uint64_t(offset);
  if (seen >= chunk.size()) return base::Ok();
  chunk.remove_prefix(seen);
  if (uint64_t(std::numeric_limits<int64_t>::max() - next) < chunk.size()) {
    return base::Fail("lexer: stream offset {} plus {} bytes overflows", next, chunk.size());
  }
  if (pending_.size() > start_) {
    const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
    if (nl == nullptr) {
      compact();
      pending_.append(chunk);
      return lineLoop(false, handler);
    }
    // The pending bytes end at the chunk's first line feed: finish them there, then cut the rest of
    // the chunk in place.
    const size_t head = size_t(static_cast<const char*>(nl) - chunk.data()) + 1;
    compact();
    pending_.append(chunk.substr(0, head));
    chunk.remove_prefix(head);
    unfed_ = chunk;
    base::Status st = lineLoop(false, handler);
    unfed_ = {};
    if (!st) {
      pending_.append(chunk);
      return st;
    }
  }
  return feedLines(chunk, handler);
}

// Nothing is pending: the lines are cut straight from the chunk and only its unterminated tail is
// copied in, with the same outcome as appending the whole chunk and running lineLoop.
base::Status Lexer::feedLines(std::string_view chunk, const Handler& handler) {
  pending_.clear();
  start_ = 0;
  scanned_ = 0;
  size_t pos = 0;
  const internal::LineFeedFn line_feed = internal::LineFeedFinder();
  while (const char* nl = line_feed(chunk.data() + pos, chunk.size() - pos)) {
    const size_t end = size_t(nl - chunk.data());
    const int64_t line_offset = offset_;
    offset_ += static_cast<int64_t>(end + 1 - pos);
    // pos <= end < chunk.size(): the views below need no checks.
    const std::string_view bytes(chunk.data() + pos, end - pos);
    pos = end + 1;
    if (skipping_) {
      skipping_ = false;
      continue;
    }
    unfed_ = std::string_view(chunk.data() + pos, chunk.size() - pos);
    base::Status st = emit(bytes, line_offset, handler);
    unfed_ = {};
    if (!st) {
      pending_.assign(chunk.substr(pos));
      return st;
    }
  }

  const std::string_view tail = chunk.substr(pos);
  if (tail.size() > kMaxPending) {
    ++dropped_;
    skipping_ = true;
    offset_ += static_cast<int64_t>(tail.size());
    return base::Ok();
  }
  pending_.assign(tail);
  scanned_ = tail.size();
  if (tail.empty() && pending_.capacity() > kKeepCapacity) std::string().swap(pending_);
  return base::Ok();
}

base::Status Lexer::Flush(const Handler& handler) {
  compact();
  return lineLoop(true, handler);
}

base::Status Lexer::lineLoop(bool final, const Handler& handler) {
  while (true) {
    const char* begin = pending_.data() + start_;
    const size_t avail = pending_.size() - start_;
    const void* nl = avail > scanned_ ? std::memchr(begin + scanned_, '\n', avail - scanned_) : nullptr;
    if (nl == nullptr) {
      scanned_ = avail;
      break;
    }
    scanned_ = 0;
    const size_t i = static_cast<const char*>(nl) - begin;
    const int64_t line_offset = offset_;
    offset_ += static_cast<int64_t>(i + 1);
    start_ += i + 1;
    if (skipping_) {
      skipping_ = false;
      continue;
    }
    if (auto st = emit(std::string_view(begin, i), line_offset, handler); !st) {
      return st;
    }
  }

  const size_t rest = pending_.size() - start_;
  if (rest > kMaxPending) {
    ++dropped_;
    skipping_ = true;
    offset_ += static_cast<int64_t>(rest);
    pending_.clear();
    start_ = 0;
    scanned_ = 0;
    return base::Ok();
  }
  if (final && rest > 0 && !skipping_) {
    std::string tail = pending_.substr(start_);
    const int64_t line_offset = offset_;
    offset_ += static_cast<int64_t>(rest);
    std::string().swap(pending_);
    start_ = 0;
    scanned_ = 0;
    return emit(tail, line_offset, handler);
  }
  if (rest == 0) {
    pending_.clear();
    start_ = 0;
    if (pending_.capacity() > kKeepCapacity) std::string().swap(pending_);
  }
  return base::Ok();
}


}  // namespace logs::engine::lexer
