/*
 * Pins the exact bytes that the JSON writing functions produce and the values that the parser
 * returns. Tables of hand-written cases fix the formats. Sweeps over lengths, positions and number
 * ranges then compare AppendString with escapedByteByByte, Writer's integers with std::to_string,
 * and IntArray with the same values written through Int. AppendDouble is checked against a table
 * and then serves as the reference for Writer's doubles. A Writer carries separator state from
 * call to call, so the number tests write each value twice, once first in an array and once after
 * a comma.
 */
#include "base/json.h"
#include "base/json_read.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base::json {
namespace {

// The cases fix where the notation changes: 1e20 is written in plain digits and 1e21 with an
// exponent, 0.000001 in plain digits and 1e-7 with an exponent. JSON has no NaN or infinity, so
// both become null.
TEST(Json, Doubles) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {800, "800"},
      {0.1, "0.1"},
      {333.3333333333333, "333.3333333333333"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1e-6, "0.000001"},
      {-2.5e-10, "-2.5e-10"},
      {1.5e300, "1.5e+300"},
      {0, "0"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendDouble(&out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(Json, StringEscapes) {
  struct Case {
    // A std::string, because the case with a NUL inside needs an explicit length; a plain char
    // pointer would end at the NUL.
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nbreak\ttab\\", R"("line\nbreak\ttab\\")"},
      {std::string("nul\0", 4), R"("nul\u0000")"},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      {"K\xc3\xa4se \xf0\x9f\x98\x80", "\"K\xc3\xa4se \xf0\x9f\x98\x80\""},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xc3", R"("cut \ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(&out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// One list of calls runs in both layouts, so the two outputs may differ only in whitespace. Empty
// arrays and objects stay [] and {} even when indented, and 18446744073709551615, the largest
// uint64_t, must keep every digit.
TEST(Json, WriterCompactAndIndented) {
  auto build = [](Writer& w) {
    w.BeginObject()
        .Key("a").Int(-1)
        .Key("list").BeginArray().Uint(18446744073709551615u).Bool(true).Null().EndArray()
        .Key("empty").BeginArray().EndArray()
        .Key("obj").BeginObject().EndObject()
        .Key("nested").BeginObject().Key("x").Double(1.5).EndObject()
        .EndObject();
  };
  std::string compact;
  Writer c(&compact);
  build(c);
  EXPECT_EQ(compact,
            R"({"a":-1,"list":[18446744073709551615,true,null],"empty":[],"obj":{},"nested":{"x":1.5}})");

  std::string indented;
  Writer i(&indented, 2);
  build(i);
  EXPECT_EQ(indented, R"({
  "a": -1,
  "list": [
    18446744073709551615,
    true,
    null
  ],
  "empty": [],
  "obj": {},
  "nested": {
    "x": 1.5
  }
})");
}

TEST(Json, ParseReadsWhatValueParseReads) {
  const std::string text = R"({"b":[1,-2,3.5],"a":{"z":null,"y":true},"b2":{},"c":"last","c":"dup"})";
  const Value got = Parse(text);
  // The keys come out sorted whatever their order in the text, and of the two "c" members the
  // later one wins.
  EXPECT_EQ(got.dump(), R"({"a":{"y":true,"z":null},"b":[1,-2,3.5],"b2":{},"c":"dup"})");
  EXPECT_EQ(got["b"][1].get<int64_t>(), -2);
  EXPECT_TRUE(got["b"][0].is_number_unsigned());
  EXPECT_THROW(Parse("{\"a\":"), nlohmann::json::exception);
  // An object of many keys is read whole.
  std::string many = "{";
  // The comma goes before each key except the first, so the text begins {"k0":0,"k1":1 and needs
  // no trimming at the end.
  for (int i = 0; i < 50000; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  many += "}";
  const Value big = Parse(many);
  ASSERT_EQ(big.size(), 50000u);
  EXPECT_EQ(big["k49999"].get<int>(), 49999);
}

// The escaping done one byte at a time, as the writer did before it learned to copy plain runs whole: the
// fast paths must give the same bytes.
std::string escapedByteByByte(std::string_view s) {
  // The result carries both quotes, as AppendString's does, so the two can be compared directly.
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    // Where char is signed, bytes from 0x80 up would be negative and end up in the c < 0x80
    // branch; as unsigned they are 128 to 255.
    const auto c = static_cast<unsigned char>(s[i]);
    char buf[8];
    // 0x7f counts as plain here: JSON requires escapes only below 0x20 and for the quote and the
    // backslash.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; anything else is one replaced byte.
    auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    // Stays 0 unless a complete, valid sequence is found; 0 then selects the replacement branch
    // below.
    size_t n = 0;
    unsigned code = 0;
    // 0xC0 and 0xC1 are left out because they could only encode values below 0x80. For C3 A4 the
    // code is (3 << 6) | 0x24 = 0xE4.
    if (c >= 0xC2 && c <= 0xDF && cont(1)) {
      n = 2;
      code = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
    } else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
      code = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      // The bit pattern alone is not enough. E0 80 AF decodes to 0x2F, which fits in one byte and
      // is overlong, and ED A0 80 decodes to 0xD800, a surrogate; both are refused.
      n = (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF)) ? 0 : 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      code = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      // F0 can still start an overlong form below 0x10000, and F4 90 80 80 decodes to 0x110000,
      // just past the last code point.
      n = (code < 0x10000 || code > 0x10FFFF) ? 0 : 4;
    }
    if (n == 0) {
      out += "\\ufffd";
      // Only the lead byte is consumed, so the bytes after it are judged afresh. After ED is
      // refused, A0 and 80 cannot start a sequence either, which makes three replacements in all.
      ++i;
    } else if (code == 0x2028 || code == 0x2029) {
      std::snprintf(buf, sizeof buf, "\\u%04x", code);
      out += buf;
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out + "\"";
}

// At length 50 this makes 1 + 18 * 51 = 919 texts, each written as a bare string, an array
// element, a compact key and an indented key.
TEST(Json, StringsOfEveryLengthMatchByteByByteEscaping) {
  // One troublesome piece at every place of plain texts of every length up to past three 16-byte blocks,
  // so the short path, the block scan, its overlapping last block and the hand-over to escaping all run.
  const std::vector<std::string> pieces = {
      "\"", "\\", "<", ">", "&", "\n", "\t", std::string(1, '\0'), "\x01", "\x1f", "\x7f",
      "\xc3\xa4",          // valid two-byte sequence: kept
      "\xe2\x80\xa8",      // U+2028: escaped
      "\xf0\x9f\x98\x80",  // four-byte sequence: kept
      "\xff",              // never valid
      "\xc3",              // cut short
      "\xed\xa0\x80",      // surrogate
      "\xe0\x80\xaf",      // overlong
  };
  for (size_t len = 0; len <= 50; ++len) {
    const std::string plain(len, 'a');
    std::vector<std::string> texts = {plain};
    for (const std::string& piece : pieces) {
      // With at == len the piece ends the text, so a cut sequence meets the end of the string
      // instead of a plain letter.
      for (size_t at = 0; at <= len; ++at) texts.push_back(plain.substr(0, at) + piece + plain.substr(at));
    }
    for (const std::string& text : texts) {
      const std::string want = escapedByteByByte(text);
      // The leading x shows that AppendString adds to the string and leaves its earlier content
      // alone.
      std::string out = "x";
      AppendString(&out, text);
      ASSERT_EQ(out, "x" + want) << testing::PrintToString(text);

      std::string compact;
      Writer(&compact).BeginArray().Int(1).String(text).EndArray();
      ASSERT_EQ(compact, "[1," + want + "]") << testing::PrintToString(text);

      std::string keyed;
      // As the second key, the text needs a comma before it and a colon after it, so a miscounted
      // length would damage its neighbours.
      Writer(&keyed).BeginObject().Key("k").Null().Key(text).Bool(true).EndObject();
      ASSERT_EQ(keyed, "{\"k\":null," + want + ":true}") << testing::PrintToString(text);

      std::string indented;
      Writer(&indented, 2).BeginObject().Key(text).Int(0).EndObject();
      ASSERT_EQ(indented, "{\n  " + want + ": 0\n}") << testing::PrintToString(text);
    }
  }
}

TEST(Json, EveryByteValueMatchesByteByByteEscaping) {
  // Each byte value at every place of texts of the lengths the short check, the block scan and its
  // overlapping last block take, so the lane tests are checked against every neighbour of the
  // escaped characters.
  for (int b = 0; b < 256; ++b) {
    // The inserted byte makes each text one longer than len: 15 gives exactly 16 bytes, 16 gives
    // 17 and 31 gives 32.
    for (size_t len : {0, 3, 7, 15, 16, 24, 31, 40}) {
      const std::string plain(len, 'a');
      for (size_t at = 0; at <= len; ++at) {
        // Added as a single char, 0 stands inside the text as a NUL. A byte from 0x80 up has only
        // plain letters around it, so it is always replaced.
        const std::string text = plain.substr(0, at) + static_cast<char>(b) + plain.substr(at);
        std::string out;
        AppendString(&out, text);
        ASSERT_EQ(out, escapedByteByByte(text)) << b << " at " << at << " of " << len;
      }
    }
  }
}

TEST(Json, StringsWithTwoPiecesMatchByteByByteEscaping) {
  // After the first piece the escaping goes on mid-text: a second piece at every later place, in texts
  // that cross the 16-byte blocks of the scan for plain bytes.
  const std::vector<std::string> firsts = {"\"", "\n", "\xc3\xa4", "\xe2\x80\xa9", "\xff", "\xc3"};
  const std::vector<std::string> seconds = {"<", "\x01", "\xc3\xa4", "\xed\xa0\x80"};
  for (size_t len = 0; len <= 36; ++len) {
    const std::string plain(len, 'b');
    for (const std::string& first : firsts) {
      for (const std::string& second : seconds) {
        for (size_t at = 0; at <= len; ++at) {
          // Starting at2 from at includes the texts where both pieces touch, with nothing plain
          // between them.
          for (size_t at2 = at; at2 <= len; ++at2) {
            const std::string text =
                plain.substr(0, at) + first + plain.substr(at, at2 - at) + second + plain.substr(at2);
            std::string out;
            AppendString(&out, text);
            ASSERT_EQ(out, escapedByteByByte(text)) << testing::PrintToString(text);
          }
        }
      }
    }
  }
}

TEST(Json, IntegersAtTheEdges) {
  std::vector<int64_t> values = {0, -1, 1, 9, -9, 10, -10, 99, 100, 12345, -12345,
                                 std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min() + 1,
                                 std::numeric_limits<int64_t>::max()};
  // Stopping at max / 10 keeps p *= 10 from overflowing: the last p used is 10^17, and the step to
  // 10^18 still fits and ends the loop.
  for (int64_t p = 1; p <= std::numeric_limits<int64_t>::max() / 10; p *= 10) {
    // The first three straddle a change in the number of digits, as 99, 100 and 101 do.
    for (int64_t v : {p - 1, p, p + 1, -p}) values.push_back(v);
  }
  // Around the switch from 64-bit to 32-bit steps, and values of every length with every digit pattern.
  for (int64_t v : {int64_t{UINT32_MAX} - 1, int64_t{UINT32_MAX}, int64_t{UINT32_MAX} + 1}) {
    values.push_back(v);
    values.push_back(-v);
  }
  uint64_t x = 0x9e3779b97f4a7c15u;
  for (int i = 0; i < 20000; ++i) {
    // Unsigned arithmetic wraps modulo 2^64, so the sequence is well defined and the same on every
    // run.
    x = x * 6364136223846793005u + 1442695040888963407u;
    // The shift of 0 to 63 bits spreads the values over all magnitudes; unshifted ones would
    // nearly all have 18 to 20 digits.
    const auto v = static_cast<int64_t>(x >> (x % 64));
    // Odd rounds flip the sign, except for the minimum, whose negation does not fit in int64_t.
    values.push_back(i % 2 == 0 || v == std::numeric_limits<int64_t>::min() ? v : -v);
  }
  for (int64_t v : values) {
    std::string out;
    Writer(&out).BeginArray().Int(v).Int(v).EndArray();
    EXPECT_EQ(out, "[" + std::to_string(v) + "," + std::to_string(v) + "]");
  }
  // 1 << 63 is one more than the largest int64_t, so a detour through a signed type would show as
  // a minus sign.
  for (uint64_t v : {uint64_t{0}, uint64_t{7}, uint64_t{1} << 63, std::numeric_limits<uint64_t>::max()}) {
    std::string out;
    Writer(&out).BeginArray().Uint(v).Uint(v).EndArray();
    EXPECT_EQ(out, "[" + std::to_string(v) + "," + std::to_string(v) + "]");
  }
}

// Negative zero keeps its sign. Below 1e21 a large value is written with the exact digits of the
// double: neighbours near 1.2e20 are 16384 apart, so 123456789012345678901 is stored and written
// as 123456789012345683968.
TEST(Json, WriterDoublesMatchAppendDouble) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {-0.0, "-0"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-1e21, "-1e+21"},
      {123456789012345678901.0, "123456789012345683968"},
      {9.99e-7, "9.99e-7"},
      {-1e-300, "-1e-300"},
      {0.000001, "0.000001"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string alone;
    AppendDouble(&alone, c.in);
    EXPECT_EQ(alone, c.want) << c.in;
    std::string out;
    Writer(&out).BeginArray().Double(c.in).Double(c.in).EndArray();
    EXPECT_EQ(out, "[" + alone + "," + alone + "]") << c.in;
  }
}

// The table fixes these rules: values outside a container get no separator, whatever follows a key
// counts as its value, even another key, and an end without a begin still writes its bracket. Such
// extra ends do not push the depth below zero, as the array after them is indented by one level.
TEST(Json, WriterKeepsTheLayoutOfOddSequences) {
  // Calls out of the usual order are written as they always were, in both layouts.
  struct Case {
    const char* name;
    std::function<void(Writer&)> build;
    const char* compact;
    const char* indented;
  } cases[] = {
      {"values at the top", [](Writer& w) { w.Int(1).String("a").BeginArray().EndArray().Null(); },
       R"(1"a"[]null)", R"(1"a"[]null)"},
      {"key without a value", [](Writer& w) { w.BeginObject().Key("a").EndObject().Int(2).Int(3); },
       R"({"a":}23)", "{\n  \"a\": \n}23"},
      {"key after key", [](Writer& w) { w.BeginObject().Key("a").Key("b").Int(1).Key("c").Bool(false).EndObject(); },
       R"({"a":"b":1,"c":false})", "{\n  \"a\": \"b\": 1,\n  \"c\": false\n}"},
      {"more ends than begins",
       [](Writer& w) { w.EndArray().EndObject().BeginArray().Int(1).EndArray().EndArray().Int(2); },
       "]}[1]]2", "]}[\n  1\n]]2"},
      {"escaped keys and raw values",
       [](Writer& w) {
         // Raw text is copied as it stands, so {"x":1} stays compact inside the indented layout,
         // yet it takes commas and line breaks like any other value.
         w.BeginObject().Key("a\"b").Int(1).Key("<k>").BeginArray().Raw(R"({"x":1})").Raw("[]").EndArray().EndObject();
       },
       R"({"a\"b":1,"\u003ck\u003e":[{"x":1},[]]})",
       "{\n  \"a\\\"b\": 1,\n  \"\\u003ck\\u003e\": [\n    {\"x\":1},\n    []\n  ]\n}"},
      {"nesting",
       [](Writer& w) {
         w.BeginArray().BeginObject().EndObject().BeginArray().BeginArray().EndArray().EndArray().Double(-0.0).Uint(0).EndArray();
       },
       "[{},[[]],-0,0]", "[\n  {},\n  [\n    []\n  ],\n  -0,\n  0\n]"},
  };
  for (const auto& c : cases) {
    std::string compact;
    Writer cw(&compact);
    c.build(cw);
    EXPECT_EQ(compact, c.compact) << c.name;
    std::string indented;
    Writer iw(&indented, 2);
    c.build(iw);
    EXPECT_EQ(indented, c.indented) << c.name;
  }
}

TEST(Json, WriterAppendsAfterWhatTheStringHeld) {
  // The writer adds to the string as it is, growing it from empty or from a long text alike.
  for (size_t start : {size_t{0}, size_t{15}, size_t{16}, size_t{1000}}) {
    std::string out(start, 'z');
    Writer w(&out);
    w.BeginArray();
    std::string want = std::string(start, 'z') + "[";
    for (int i = 0; i < 2000; ++i) {
      // Inside an array a key takes the comma and its value takes none, then the string takes its
      // own. The 2000 rounds add over 60,000 bytes, so the string must grow many times.
      w.Key("k").Int(i).String("Player-1234-0ABCDEF0");
      want += (i == 0 ? "" : ",");
      want += "\"k\":" + std::to_string(i) + ",\"Player-1234-0ABCDEF0\"";
    }
    w.EndArray();
    EXPECT_EQ(out, want + "]");
  }
}

TEST(Json, IntArrayMatchesIntByInt) {
  // Sizes around the block the compact layout writes at a time, and every place a value can stand.
  for (size_t n : {0, 1, 2, 63, 64, 65, 129, 300}) {
    std::vector<int64_t> values;
    for (size_t i = 0; i < n; ++i) {
      const auto v = static_cast<int64_t>(i * i * 7919);
      // Every third value is negated, so signs and lengths vary within one block.
      values.push_back(i % 3 == 0 ? -v : v);
    }
    // The minimum is 20 characters long with its sign, the longest text an int64_t can give.
    if (n > 2) values[1] = std::numeric_limits<int64_t>::min();
    // Writes the same values either in one IntArray call or through single calls, which serve as
    // the reference.
    auto write = [&](Writer& w, bool batch) {
      if (batch) {
        w.IntArray(values);
        return;
      }
      w.BeginArray();
      for (int64_t v : values) w.Int(v);
      w.EndArray();
    };
    // The array stands alone, as the value of a key, and twice in a row after another element.
    // What follows it shows whether IntArray leaves the separator state as EndArray does.
    const std::function<void(Writer&, bool)> places[] = {
        [&](Writer& w, bool batch) { write(w, batch); },
        [&](Writer& w, bool batch) {
          w.BeginObject().Key("first").Int(1).Key("series");
          write(w, batch);
          w.Key("after").Null().EndObject();
        },
        [&](Writer& w, bool batch) {
          w.BeginArray().String("x");
          write(w, batch);
          write(w, batch);
          w.EndArray();
        },
    };
    for (int indent : {0, 2}) {
      for (const auto& place : places) {
        std::string batched, single;
        Writer b(&batched, indent), s(&single, indent);
        place(b, true);
        place(s, false);
        EXPECT_EQ(batched, single) << n << " values, indent " << indent;
      }
    }
  }
}

}  // namespace
}  // namespace base::json
