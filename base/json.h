// Writing JSON documents the way the service and the stored files expect them.
//
// Strings escape "<", ">", "&", U+2028 and U+2029 as \u escapes and write invalid UTF-8 as \ufffd;
// doubles use the shortest text that reads back to the same value, in fixed notation for
// 1e-6 <= |x| < 1e21 and in exponent notation outside ("1e+21", "1e-7"), without a fraction when whole.
// NaN and infinities have no JSON form and are written as null.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base::json {

void AppendString(std::string* out, std::string_view s);
void AppendDouble(std::string* out, double d);

namespace internal {

// The bytes a string holds as they are: printable ASCII but for the quote, the backslash and the three
// characters that are escaped so a document can sit inside HTML.
inline constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// Whether s is short and needs no escaping; for the keys of a document, mostly literals the compiler
// checks on the spot. Longer texts go the scanning way.
constexpr size_t kShortText = 24;
constexpr bool ShortAndPlain(std::string_view s) {
  if (s.size() > kShortText) return false;
  for (char c : s) {
    if (!kPlainByte[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// Appends an optional comma, then s quoted and escaped, then `tail` (":", ": " or nothing).
void AppendQuoted(std::string* out, size_t comma, std::string_view s, std::string_view tail);
// Writes the decimal text of v at `at` (room for 20 bytes); returns its end.
char* WriteInt(char* at, int64_t v);
char* WriteUint(char* at, uint64_t v);

}  // namespace internal

// A streaming writer: commas, colons and (with indent > 0) line breaks are placed for you.
//   Writer w(&out);
//   w.BeginObject().Key("a").Int(1).Key("b").BeginArray().EndArray().EndObject();
// With indent N the layout matches an indented encoder: each member on its own line, nested N spaces
// deeper, and empty objects and arrays as {} and [].
class Writer {
 public:
  explicit Writer(std::string* out, int indent = 0) : out_(out), indent_(indent) {}

  // The common members are inlined where they are used: a document is made of very many of them, and
  // for a literal key the compiler settles the escaping check and the copy on the spot.
  [[gnu::always_inline]] Writer& BeginObject() { return open('{'); }
  [[gnu::always_inline]] Writer& EndObject() { return close('}'); }
  [[gnu::always_inline]] Writer& BeginArray() { return open('['); }
  [[gnu::always_inline]] Writer& EndArray() { return close(']'); }

  [[gnu::always_inline]] Writer& Key(std::string_view key) {
    const size_t comma = separator();
    if (internal::ShortAndPlain(key)) [[likely]] {
      const size_t n = key.size();
      const size_t space = indent_ > 0 ? 1 : 0;
      emit(1 + n + 4, [&](char* p) {
        *p = ',';
        p += comma;
        *p++ = '"';
        std::memcpy(p, key.data(), n);
        p += n;
        p[0] = '"';
        p[1] = ':';
        p[2] = ' ';
        return p + 2 + space;
      });
    } else {
      internal::AppendQuoted(out_, comma, key, indent_ > 0 ? ": " : ":");
    }
    after_key_ = true;
    return *this;
  }

  [[gnu::always_inline]] Writer& String(std::string_view s) {
    internal::AppendQuoted(out_, separator(), s, {});
    return *this;
  }

  [[gnu::always_inline]] Writer& Int(int64_t v) {
    const size_t comma = separator();
    emit(1 + 20, [&](char* p) {
      *p = ',';
      p += comma;
      return internal::WriteInt(p, v);
    });
    return *this;
  }

  Writer& Uint(uint64_t v) {
    const size_t comma = separator();
    emit(1 + 20, [&](char* p) {
      *p = ',';
      p += comma;
      return internal::WriteUint(p, v);
    });
    return *this;
  }

  // An array of integers, as BeginArray, Int for each, EndArray would write it.
  Writer& IntArray(std::span<const int64_t> values);

  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // A value that is already JSON text (compact), written as it is.
  Writer& Raw(std::string_view json);

  std::string* out() { return out_; }

 private:
  // Appends at most `max` bytes in one step: f(at) writes them from `at` and returns where it stopped.
  template <typename F>
  [[gnu::always_inline]] void emit(size_t max, F&& f) {
    const size_t old = out_->size();
    out_->resize_and_overwrite(old + max, [&](char* p, size_t) { return static_cast<size_t>(f(p + old) - p); });
  }

  // Settles what comes before a value; returns 1 when the compact layout owes a comma, which the caller
  // writes together with the value (the indented layout writes its comma and line break here).
  [[gnu::always_inline]] size_t separator() {
    if (after_key_) {
      after_key_ = false;
      return 0;
    }
    if (enclosing_.empty()) return 0;
    const bool comma = has_members_;
    has_members_ = true;
    if (indent_ > 0) {
      breakLine(comma);
      return 0;
    }
    return comma ? 1 : 0;
  }

  [[gnu::always_inline]] Writer& open(char bracket) {
    const size_t comma = separator();
    emit(2, [&](char* p) {
      *p = ',';
      p += comma;
      *p++ = bracket;
      return p;
    });
    enclosing_.push_back(has_members_);
    has_members_ = false;
    return *this;
  }

  [[gnu::always_inline]] Writer& close(char bracket) {
    bool had = false;
    if (!enclosing_.empty()) {
      had = has_members_;
      has_members_ = enclosing_.back() != 0;
      enclosing_.pop_back();
    }
    if (had && indent_ > 0) newline(enclosing_.size());
    out_->push_back(bracket);
    return *this;
  }

  void breakLine(bool comma);
  void newline(size_t depth);

  std::string* out_;
  int indent_;
  bool has_members_ = false;        // of the innermost open object or array
  std::vector<uint8_t> enclosing_;  // has_members_ of each enclosing one, outermost first
  bool after_key_ = false;
};

}  // namespace base::json
