#include "base/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string* out, unsigned code) {
  out->append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHex[(code >> shift) & 0xF]);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8Length(std::string_view s, size_t i, unsigned* code) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3Fu; };
  if (b0 < 0x80) {
    *code = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    *code = ((b0 & 0x1Fu) << 6) | at(1);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    const unsigned c = ((b0 & 0x0Fu) << 12) | (at(1) << 6) | at(2);
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *code = c;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const unsigned c = ((b0 & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (c < 0x10000 || c > 0x10FFFF) return 0;
    *code = c;
    return 4;
  }
  return 0;
}

// The bytes written as they are: printable ASCII but for the quote, the backslash and the three
// characters that are escaped so a document can sit inside HTML.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

}  // namespace

void AppendString(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t start = 0;  // start of the run of bytes that need no escaping
  size_t i = 0;
  auto flush = [&] { out->append(s.data() + start, i - start); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        default: appendUnicodeEscape(out, c); break;
      }
      start = ++i;
      continue;
    }
    unsigned code = 0;
    const size_t n = utf8Length(s, i, &code);
    if (n == 0) {
      flush();
      out->append("\\ufffd");
      start = ++i;
      continue;
    }
    if (code == 0x2028 || code == 0x2029) {
      flush();
      appendUnicodeEscape(out, code);
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush();
  out->push_back('"');
}

void AppendDouble(std::string* out, double d) {
  if (!std::isfinite(d)) {
    out->append("null");
    return;
  }
  if (d == 0) {
    out->append(std::signbit(d) ? "-0" : "0");
    return;
  }
  char buf[64];
  const double a = std::fabs(d);
  const bool exponent = a < 1e-6 || a >= 1e21;
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  if (!exponent) {
    out->append(text);
    return;
  }
  // "1e-07" -> "1e-7", as the service's decoder and other encoders write it.
  const size_t e = text.find('e');
  out->append(text.substr(0, e + 2));
  std::string_view digits = text.substr(e + 2);
  if (digits.size() == 2 && digits[0] == '0') digits.remove_prefix(1);
  out->append(digits);
}

void Writer::newline(size_t depth) {
  out_->push_back('\n');
  out_->append(depth * static_cast<size_t>(indent_), ' ');
}

void Writer::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (f.has_members) out_->push_back(',');
  f.has_members = true;
  if (indent_ > 0) newline(stack_.size());
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_->push_back('{');
  stack_.push_back({true, false});
  return *this;
}

Writer& Writer::EndObject() {
  const bool had = !stack_.empty() && stack_.back().has_members;
  if (!stack_.empty()) stack_.pop_back();
  if (had && indent_ > 0) newline(stack_.size());
  out_->push_back('}');
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_->push_back('[');
  stack_.push_back({false, false});
  return *this;
}

Writer& Writer::EndArray() {
  const bool had = !stack_.empty() && stack_.back().has_members;
  if (!stack_.empty()) stack_.pop_back();
  if (had && indent_ > 0) newline(stack_.size());
  out_->push_back(']');
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  beforeValue();
  AppendString(out_, key);
  out_->push_back(':');
  if (indent_ > 0) out_->push_back(' ');
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
  return *this;
}

Writer& Writer::Double(double v) {
  beforeValue();
  AppendDouble(out_, v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  beforeValue();
  out_->append(v ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_->append("null");
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  beforeValue();
  out_->append(json);
  return *this;
}

}  // namespace base::json
