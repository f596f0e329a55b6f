#include "logs/engine/lexer/lexer.h"

#include <algorithm>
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
// them 64 bytes at a time with SSE2 and walks the resulting bit masks, so ordinary field text is never
// looked at byte by byte.
#if defined(__SSE2__)
uint64_t specialMask16(__m128i v, int shift) {
  __m128i r = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')), _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  // '(' is 0x28 and ')' 0x29.
  r = _mm_or_si128(r, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(1)), _mm_set1_epi8(')')));
  // '[' '\' ']' are 0x5B to 0x5D.
  __m128i t = _mm_sub_epi8(v, _mm_set1_epi8(0x5B));
  r = _mm_or_si128(r, _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(2)), t));
  return uint64_t(uint32_t(_mm_movemask_epi8(r))) << shift;
}

uint64_t specialMask(const char* p) {
  return specialMask16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), 0) |
         specialMask16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), 16) |
         specialMask16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), 32) |
         specialMask16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), 48);
}
#else
uint64_t specialMask(const char* p) {
  uint64_t m = 0;
  for (int i = 0; i < 64; ++i) {
    switch (p[i]) {
      case ',': case '"': case '(': case ')': case '[': case ']': case '\\':
        m |= uint64_t(1) << i;
        break;
      default:
        break;
    }
  }
  return m;
}
#endif

uint64_t byteMask(const char* p, char c) {
#if defined(__SSE2__)
  const __m128i k = _mm_set1_epi8(c);
  uint64_t m = 0;
  for (int i = 0; i < 4; ++i) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    m |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, k)))) << (16 * i);
  }
  return m;
#else
  uint64_t m = 0;
  for (int i = 0; i < 64; ++i) m |= uint64_t(p[i] == c) << i;
  return m;
#endif
}

// Bit i set when an odd number of bits at or below i are set: with the quote mask, the bytes inside
// quotes (the opening quote included, the closing one not).
uint64_t prefixXor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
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
    const char* block = p + b * 64;
    alignas(16) char tail[64];
    if (b * 64 + 64 > n) {
      std::memset(tail, 0, sizeof(tail));
      std::memcpy(tail, block, n - b * 64);
      block = tail;
    }
    const uint64_t special = specialMask(block);
    masks[b] = special;
    if (!simple) continue;
    const uint64_t quotes = byteMask(block, '"');
    const uint64_t commas = byteMask(block, ',');
    if ((special & ~(quotes | commas)) != 0) {
      simple = false;
      continue;
    }
    const uint64_t inside = prefixXor(quotes) ^ inside_carry;
    inside_carry = uint64_t(0) - (inside >> 63);
    masks[blocks + b] = (commas & ~inside) | quotes;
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

// Builds a Line that owns one buffer: the raw text followed by the unquoted fields.
Line makeLine(std::string_view raw, int64_t offset, int64_t number, std::string* scratch,
              std::vector<Span>* spans) {
  Line line;
  line.Offset = offset;
  line.Number = number;

  // The timestamp ends at the first pair of spaces, else at the first tab.
  size_t stamp_len = 0;
  size_t rest_pos = 0;
  if (size_t two = raw.find("  "); two != std::string_view::npos) {
    stamp_len = two;
    rest_pos = two;
    while (rest_pos < raw.size() && raw[rest_pos] == ' ') ++rest_pos;
  } else if (size_t tab = raw.find('\t'); tab != std::string_view::npos) {
    stamp_len = tab;
    rest_pos = tab + 1;
    while (rest_pos < raw.size() && (raw[rest_pos] == ' ' || raw[rest_pos] == '\t')) ++rest_pos;
  }
  std::string_view rest = raw.substr(rest_pos);

  scratch->clear();
  spans->clear();
  splitSpans(rest, scratch, spans);

  std::shared_ptr<char[]> storage = std::make_shared_for_overwrite<char[]>(raw.size() + scratch->size());
  char* buf = storage.get();
  std::memcpy(buf, raw.data(), raw.size());
  if (!scratch->empty()) std::memcpy(buf + raw.size(), scratch->data(), scratch->size());

  line.Raw = std::string_view(buf, raw.size());
  line.Stamp = std::string_view(buf, stamp_len);
  const char* rest_copy = buf + rest_pos;
  const char* scratch_copy = buf + raw.size();
  line.Params.reserve(std::max(kReserveFields, spans->size()));
  for (const Span& s : *spans) line.Params.push_back(viewOf(s, rest_copy, scratch_copy));
  line.storage = std::move(storage);
  return line;
}

// Scratch space reused across lines by one thread, so splitting allocates only the Line itself.
struct Scratch {
  std::string text;
  std::vector<Span> spans;
};
Scratch& threadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

}  // namespace

Line ParseLine(std::string_view text, int64_t offset, int64_t number) {
  Scratch& s = threadScratch();
  return makeLine(text, offset, number, &s.text, &s.spans);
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
  if (pending_.size() > start_) st.Pending = pending_.substr(start_);
  st.Offset = offset_;
  st.Number = number_;
  return st;
}

void Lexer::compact() {
  if (start_ == 0) return;
  pending_.erase(0, start_);
  start_ = 0;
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
  compact();
  pending_.append(chunk);
  return lineLoop(false, handler);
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

base::Status Lexer::emit(std::string_view bytes, int64_t offset, const Handler& handler) {
  if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
  if (bytes.empty()) return base::Ok();
  ++number_;
  Scratch& s = threadScratch();
  return handler(makeLine(bytes, offset, number_, &s.text, &s.spans));
}

}  // namespace logs::engine::lexer
