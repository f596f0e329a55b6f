#include "logs/engine/lexer/lexer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/testdata.h"
#include "logs/engine/lexer/split.h"

namespace logs::engine::lexer {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A line reduced to plain values, so lines from different runs compare.
struct Seen {
  int64_t offset;
  int64_t number;
  std::string stamp;
  std::vector<std::string> params;
  std::string raw;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{" << s.offset << " #" << s.number << " " << testing::PrintToString(s.raw) << "}";
}

struct Collector {
  std::vector<Seen> lines;
  Handler handler() {
    return [this](Line&& l) {
      lines.push_back(Seen{l.Offset, l.Number, std::string(l.Stamp),
                           std::vector<std::string>(l.Params.begin(), l.Params.end()), std::string(l.Raw)});
      return base::Ok();
    };
  }
};

std::vector<Seen> LexWhole(std::string_view text) {
  Lexer lx;
  Collector c;
  EXPECT_TRUE(lx.Feed(text, 0, c.handler()));
  EXPECT_TRUE(lx.Flush(c.handler()));
  return c.lines;
}

TEST(SplitParams, Table) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a,\"b,c\",d", {"a", "b,c", "d"}},
      {"a,[1,2],(3,(4,5))", {"a", "[1,2]", "(3,(4,5))"}},
      {"a],b", {"a]", "b"}},
      {"", {""}},
      {"a,b,", {"a", "b", ""}},
      {"\"x\\\"y\"", {"x\"y"}},
      {"\"x\\\\y\",z", {"x\\y", "z"}},
      {"a\\,b", {"a\\", "b"}},                    // a backslash outside quotes is plain
      {"\"unclosed,quote", {"unclosed,quote"}},   // runs to the end and keeps its commas
      {"(a,[b),c],d", {"(a,[b),c]", "d"}},        // bracket kinds are not matched
      {"a)),b", {"a))", "b"}},                    // depth never goes below 0
      {"x\"a,b\"y,z", {"xa,by", "z"}},            // quotes inside a field are dropped too
      {"\"\",\"\"", {"", ""}},
      {"\"a\\", {"a"}},                           // an escape at the very end has nothing to keep
      {"[\"a,(\",b],c", {"[a,(,b]", "c"}},        // brackets inside quotes do not count
  };
  for (const Case& c : cases) {
    EXPECT_THAT(SplitParams(c.in), ElementsAreArray(c.want)) << c.in;
    std::string scratch;
    std::vector<std::string_view> views;
    SplitParamsInto(c.in, &scratch, &views);
    EXPECT_THAT(views, ElementsAreArray(c.want)) << c.in;
  }
}

// The splitting rules written out one byte at a time, to check the fast splitter against.
std::vector<std::string> ReferenceSplit(std::string_view text) {
  std::vector<std::string> out;
  std::string field;
  bool quoted = false, escape = false;
  int depth = 0;
  for (char c : text) {
    if (escape) {
      field += c;
      escape = false;
    } else if (quoted && c == '\\') {
      escape = true;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (quoted) {
      field += c;
    } else if (c == '(' || c == '[') {
      field += c;
      ++depth;
    } else if (c == ')' || c == ']') {
      field += c;
      if (depth > 0) --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  out.push_back(field);
  return out;
}

TEST(SplitParams, MatchesTheRulesOnRandomText) {
  std::mt19937 rng(11);
  // The second alphabet has only commas and quotes, the common shape of a line.
  const std::string alphabets[] = {"ab,,\"\"()[]\\ x\xff", "abcdefgh,,,\""};
  for (int round = 0; round < 8000; ++round) {
    const std::string& alphabet = alphabets[round % 2];
    std::string text(std::uniform_int_distribution<size_t>(0, round < 6000 ? 80 : 300)(rng), ' ');
    for (char& c : text) c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    ASSERT_EQ(SplitParams(text), ReferenceSplit(text)) << testing::PrintToString(text);
    if (text.find("  ") == std::string::npos && text.find('\t') == std::string::npos) {
      const Line line = ParseLine(text);
      ASSERT_EQ(line.Raw, text);  // copied whole, at every length
      ASSERT_THAT(line.Params, ElementsAreArray(ReferenceSplit(text))) << testing::PrintToString(text);
    }
  }
}

// Lines of the usual shape, fields quoted whole or bare, of lengths that put quotes and commas on
// every side of the splitter's 64-byte blocks; now and then a quote is added or dropped, or a closing
// quote loses the comma after it.
TEST(SplitParams, WholeQuotedFieldsAcrossBlocks) {
  std::mt19937 rng(5);
  auto len = [&](size_t most) { return std::uniform_int_distribution<size_t>(0, most)(rng); };
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    while (text.size() < 40 + len(300)) {
      if (!text.empty()) text += ',';
      text += len(2) == 0 ? "\"" + std::string(len(70), 'q') + ",\"" : std::string(len(70), 'b');
    }
    const size_t at = len(text.size() - 1);
    if (round % 6 == 0) {
      text.insert(at, 1, '"');
    } else if (size_t q = text.find('"', at); round % 6 == 1 && q != std::string::npos) {
      text.erase(q, 1);
    } else if (size_t c = text.find("\",", at); round % 6 == 2 && c != std::string::npos) {
      text.erase(c + 1, 1);
    }
    ASSERT_THAT(ParseLine(text).Params, ElementsAreArray(ReferenceSplit(text))) << text;
  }
}

// The timestamp rule written out plainly: it ends at the first pair of spaces, else at the first tab,
// and the blanks after it are skipped.
internal::StampEnd ReferenceStamp(std::string_view raw) {
  internal::StampEnd e;
  if (size_t two = raw.find("  "); two != std::string_view::npos) {
    e = {two, raw.find_first_not_of(' ', two)};
  } else if (size_t tab = raw.find('\t'); tab != std::string_view::npos) {
    e = {tab, raw.find_first_not_of(" \t", tab + 1)};
  }
  if (e.rest_pos == std::string_view::npos) e.rest_pos = raw.size();
  return e;
}

// A line as the plain rules read it, to hold ParseLine's lines against.
Seen ReferenceLine(std::string_view raw, int64_t offset, int64_t number) {
  const internal::StampEnd stamp = ReferenceStamp(raw);
  return Seen{offset, number, std::string(raw.substr(0, stamp.stamp_len)), ReferenceSplit(raw.substr(stamp.rest_pos)),
              std::string(raw)};
}

Seen SeenOf(const Line& l) {
  return Seen{l.Offset, l.Number, std::string(l.Stamp), std::vector<std::string>(l.Params.begin(), l.Params.end()),
              std::string(l.Raw)};
}

// Runs one kernel of the fast splitter on `text` after a prefix of `skip` bytes, in a buffer padded as
// the lexer pads it, with junk past the padding. Returns nullopt when the kernel declines the text.
std::optional<std::vector<std::string>> FastSplit(internal::Kernel kernel, std::string_view text, size_t skip = 0) {
  const size_t n = skip + text.size();
  std::vector<char> buf(internal::PaddedSize(n) + 64, '"');
  internal::ZeroPadding(buf.data(), n);
  std::memset(buf.data(), 'x', skip);
  std::memcpy(buf.data() + skip, text.data(), text.size());
  // A list left by an earlier line: the split must overwrite it, whatever its length.
  std::vector<std::string_view> fields(text.size() % 5, "stale");
  if (!internal::SplitPlainWith(kernel, buf.data(), skip, n, &fields)) return std::nullopt;
  return std::vector<std::string>(fields.begin(), fields.end());
}

// Every byte value but the quote, the comma, the brackets and the backslash, in order: none of them
// may send a text to the full splitter.
std::string EveryPlainByte() {
  std::string out;
  for (int c = 0; c < 256; ++c) {
    if (std::string_view("\",()[]\\").find(char(c)) == std::string_view::npos) out += char(c);
  }
  return out;
}

// Every kernel this machine runs (the portable one everywhere) against the plain rules: a text it takes
// splits as the rules say, and the common shape of a line is always taken.
TEST(FastSplit, EachKernelMatchesTheRules) {
  struct Case {
    std::string text;
    bool plain;  // the fast path must take it
  };
  const std::string long_quoted = "\"" + std::string(150, 'q') + "\"";
  std::string many_fields;  // more fields than any list handed back, on a line still short enough
  for (int i = 0; i < 2000; ++i) many_fields += i == 0 ? "f" : ",f";
  const Case cases[] = {
      {"", true},
      {",", true},
      {",,,", true},
      {"a,b,", true},
      {"\"\"", true},
      {"\"\",\"\"", true},
      {"\"a,b\",c", true},
      {"a,\"b\"", true},
      {"x\"a,b\"y,z", false},           // quotes inside a field
      {"\"a\"b,c", false},              // a closing quote not ending its field
      {"\"unclosed,quote", false},
      {"\"", false},
      {"a,[1,2],b", false},             // brackets
      {"a,(1,2)", false},
      {"\"q\\\"uote\"", false},         // an escape
      {"a\\,b", true},                 // a backslash outside quotes is a plain byte
      {"\\,\\\\,b\\", true},
      {"a,\"b (c, d)\",\"[e]\",f", true},  // brackets inside quotes are plain bytes
      {"\"(\",\")\",\"[\",\"]\"", true},
      {"\"b (c)\",(d,e)", false},          // ... but not those after them
      {"\"b (c)\"(", false},
      {"\"b \\(c)\"", false},            // nor a backslash inside them
      {std::string(13, 'a') + ",\"" + std::string(5, 'n') + "(" + std::string(60, 'n') + ")\",b", true},
      {std::string(14, 'a') + ",\"" + std::string(65, 'n') + "\",(" + std::string(20, 'b'), false},
      {std::string(15, 'a') + ",\"" + std::string(30, 'n') + "\"," + std::string(30, 'b') + "]", false},
      {std::string(63, 'a') + ",b", true},   // a comma as the last byte of a block
      {std::string(64, 'a') + ",b", true},   // and as the first of the next
      {std::string(62, 'a') + ",\"" + std::string(70, 'n') + "\",c", true},  // a quote across blocks
      {std::string(61, 'a') + ",\"n\"," + std::string(70, 'b'), true},       // a closing quote as byte 63
      {std::string(62, 'a') + ",\"n\"" + std::string(70, 'b'), false},      // ... not followed by a comma
      {"a," + long_quoted + "," + long_quoted, true},
      {"a," + long_quoted + long_quoted, false},
      {std::string(1000, 'z'), true},
      {many_fields, true},
      {many_fields + many_fields + many_fields, false},  // a very long line may be left to the full splitter
      {"\xff\x80,\x7f\x01,\x5a\x5e", true},  // bytes beside the special ones
      {EveryPlainByte(), true},
      {"a," + EveryPlainByte() + ",\"" + EveryPlainByte() + "\"", true},
  };
  for (internal::Kernel kernel : internal::Kernels()) {
    for (const Case& c : cases) {
      for (size_t skip : {size_t(0), size_t(19), size_t(64), size_t(70)}) {
        const auto got = FastSplit(kernel, c.text, skip);
        SCOPED_TRACE(testing::Message() << "kernel " << int(kernel) << " skip " << skip << " text "
                                        << testing::PrintToString(c.text.substr(0, 80)));
        if (c.plain) {
          ASSERT_TRUE(got.has_value());
        }
        if (got) {
          EXPECT_EQ(*got, ReferenceSplit(c.text));
        }
      }
    }
  }
}

// Lines of the usual shape at every length and with quotes on every side of the block edges, some
// broken on purpose: each kernel takes the intact ones and splits whatever it takes as the rules say.
TEST(FastSplit, EachKernelOnRandomLines) {
  std::mt19937 rng(3);
  auto len = [&](size_t most) { return std::uniform_int_distribution<size_t>(0, most)(rng); };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const size_t target = len(260);
    while (text.size() < target) {
      if (!text.empty()) text += ',';
      text += len(2) == 0 ? "\"" + std::string(len(40), 'q') + "\"" : std::string(len(20), 'b');
    }
    const bool intact = round % 3 != 0;
    if (!intact && !text.empty()) {
      const char junk[] = {'"', '(', ']', '\\'};
      text.insert(len(text.size() - 1), 1, junk[len(3)]);
    }
    const size_t skip = len(40);
    for (internal::Kernel kernel : internal::Kernels()) {
      const auto got = FastSplit(kernel, text, skip);
      if (intact) {
        ASSERT_TRUE(got.has_value()) << int(kernel) << " " << text;
      }
      if (got) {
        ASSERT_EQ(*got, ReferenceSplit(text)) << int(kernel) << " " << text;
      }
    }
  }
}

// Runs the line kernel on `raw` as the lexer does, the text read from a block of exactly its size and
// the copy made into one of exactly the padded size (with junk in it first), so a stray read or write
// is caught by the address sanitizer. Checks the copy and the timestamp, that a `plain` line of at
// most 4 KiB is taken, and that the fields of a line taken are as the rules say.
void CheckSplitLine(const std::string& raw, bool plain) {
  const size_t n = raw.size();
  const std::unique_ptr<char[]> text(new char[n == 0 ? 1 : n]);
  std::memcpy(text.get(), raw.data(), n);
  const size_t padded = internal::PaddedSize(n);
  const std::unique_ptr<char[]> buf(new char[padded]);
  std::memset(buf.get(), '"', padded);  // junk the padding must overwrite
  // A list left by an earlier line: the split must overwrite it, whatever its length.
  std::vector<std::string_view> fields(n % 7, "stale");
  internal::StampEnd stamp;
  const bool took = internal::SplitLine(text.get(), buf.get(), n, &stamp, &fields);
  SCOPED_TRACE(testing::Message() << "length " << n << " line " << testing::PrintToString(raw.substr(0, 100)));
  ASSERT_EQ(std::string_view(buf.get(), n), raw);
  ASSERT_EQ(std::string(buf.get() + n, padded - n), std::string(padded - n, '\0'));
  const internal::StampEnd want = ReferenceStamp(raw);
  ASSERT_EQ(stamp.stamp_len, want.stamp_len);
  ASSERT_EQ(stamp.rest_pos, want.rest_pos);
  if (plain && n <= 4096) {
    ASSERT_TRUE(took);
  }
  if (took) {
    ASSERT_EQ(std::vector<std::string>(fields.begin(), fields.end()), ReferenceSplit(raw.substr(want.rest_pos)));
  }
}

// The line kernel (the copy, the timestamp and the split in one) on lines of every shape around its
// edges: timestamps short and long and with special bytes in them, lines around 32 and 64 bytes and
// the longest the fast path takes. The text comes from a block of exactly its size and the copy goes
// to one of exactly the padded size, so a stray read or write is caught by the address sanitizer.
TEST(SplitLine, CopiesAndSplitsAsTheRulesSay) {
  const std::string stamps[] = {
      "",                                   // no timestamp
      "4/21 21:15:47.123  ",                // the usual one
      "4/21 21:15:47\t \t",               // ended by a tab
      "4/21/2024 21:15:47.123-4  ",         // longer
      std::string(40, 's') + "  ",          // rest at 42
      std::string(61, 's') + "  ",          // rest at 63, the first block's last byte
      std::string(62, 's') + "  ",          // rest at 64, past the first block
      std::string(70, 's') + "     ",       // rest past the first block
      "a" + std::string(70, ' '),           // blanks running over the first block
      "4/21 (21:15)  ",                     // brackets in the timestamp
      "4/21 \"21:15\"  ",                 // quotes in the timestamp
      "4/21,21:15  ",                       // a comma in the timestamp
      "\xff\xfe 21:15  ",                 // bytes that are no UTF-8
  };
  struct Rest {
    std::string text;
    bool plain;  // the fast path must take it after a plain timestamp
  };
  const Rest rests[] = {
      {"", true},
      {"A", true},
      {",", true},
      {"SPELL_DAMAGE,Player-1,\"Name-Realm\",0x514,0x0,,nil,-1,1.5", true},
      {"\"quoted,whole\",\"\",x", true},
      {"\"a\"b,c", false},            // a closing quote not ending its field
      {"\"open,quote", false},
      {"a,[1,2],(3)", false},          // brackets
      {"a\\,b", true},                // a backslash outside quotes
      {"\"n (x)\",[1]", false},        // brackets outside quotes, after some inside
      {"SPELL_DAMAGE,\"Frost (Shield)\",0x10,\"[x]\",1", true},  // brackets inside quotes
      {"\"a\\\"b\",c", false},         // an escape
      {"\xc3z,\xa0\xa1,\xf0z\x8c,\xff", true},  // invalid UTF-8
      {"x\r", true},                   // a CR left in the text
  };
  const size_t total_lengths[] = {0, 31, 32, 33, 63, 64, 65, 96, 127, 128, 129, 286, 4095, 4096, 4097, 5000};
  const auto check = CheckSplitLine;
  for (const std::string& stamp : stamps) {
    // Brackets in the timestamp may send the line to the full splitter; quotes and commas may not.
    const bool plain_stamp = stamp.find_first_of("()[]\\") == std::string::npos;
    for (const Rest& rest : rests) {
      check(stamp + rest.text, rest.plain && plain_stamp);
      // The same line filled with bare fields to each length, so its last block ends anywhere.
      for (size_t length : total_lengths) {
        std::string raw = stamp + rest.text;
        while (raw.size() < length) raw += raw.size() % 9 == 0 ? "," : "f";
        check(raw.substr(0, std::max(length, stamp.size() + rest.text.size())), rest.plain && plain_stamp);
      }
    }
  }
}

// The line kernel on lines of the usual shape behind timestamps of several lengths, with commas and
// brackets inside quoted fields and lengths that end the line anywhere in a block; a third of them
// broken on purpose by a stray quote, bracket or backslash.
TEST(SplitLine, RandomLinesBehindTimestamps) {
  std::mt19937 rng(9);
  auto len = [&](size_t most) { return std::uniform_int_distribution<size_t>(0, most)(rng); };
  const std::string stamps[] = {"4/21 21:15:47.123  ", "", std::string(50, 's') + "  ", "4/21\t"};
  const char inner[] = {'q', ',', '(', ']'};
  for (int round = 0; round < 4000; ++round) {
    std::string rest;
    const size_t target = len(round % 2 == 0 ? 120 : 700);
    while (rest.size() < target) {
      if (!rest.empty()) rest += ',';
      if (len(2) == 0) {
        std::string quoted(len(40), 'q');
        for (char& c : quoted) c = inner[len(3)];
        rest += "\"" + quoted + "\"";
      } else {
        rest += std::string(len(20), 'b');
      }
    }
    const bool intact = round % 3 != 0;
    if (!intact) {
      const char junk[] = {'"', '(', ']', '\\'};
      rest.insert(len(rest.size()), 1, junk[len(3)]);
    }
    const std::string& stamp = stamps[round % 4];
    ASSERT_NO_FATAL_FAILURE(CheckSplitLine(stamp + rest, intact));
  }
}

// Every text of up to eight bytes of quotes, commas and letters, placed so that it runs over the edge
// of a block: each kernel takes what the rules call plain and splits it as they say.
TEST(FastSplit, EveryShortTextAcrossABlockEdge) {
  const char alphabet[] = {'a', ',', '"'};
  std::string text;
  for (size_t length = 1; length <= 8; ++length) {
    size_t combinations = 1;
    for (size_t i = 0; i < length; ++i) combinations *= 3;
    for (size_t c = 0; c < combinations; ++c) {
      text.clear();
      for (size_t i = 0, k = c; i < length; ++i, k /= 3) text += alphabet[k % 3];
      for (internal::Kernel kernel : internal::Kernels()) {
        for (size_t skip = 64 - length; skip <= 64; ++skip) {
          const auto got = FastSplit(kernel, text, skip);
          if (got) {
            ASSERT_EQ(*got, ReferenceSplit(text)) << int(kernel) << " skip " << skip << " " << text;
          }
        }
      }
      // The same behind a timestamp, through the line kernel, whose blocks start at the line's start.
      for (size_t skip = 64 - length; skip <= 64; ++skip) {
        const std::string line = std::string(skip - 2, 's') + "  " + text;
        ASSERT_THAT(ParseLine(line).Params, ElementsAreArray(ReferenceSplit(text))) << line;
      }
    }
  }
}

TEST(FindStamp, MatchesTheRule) {
  const std::string cases[] = {
      "4/21 21:15:47.123  SPELL_DAMAGE,x",
      "4/21 21:15:47.123     UNIT_DIED,x",
      std::string(29, 'a') + "  b",  // the pair ends at byte 31
      std::string(30, 'a') + "  b",  // the pair crosses byte 31
      std::string(31, 'a') + "  b",
      "a" + std::string(40, ' ') + "b",
      "ab  ",
      "4/21 21:15:47\t \tUNIT_DIED,x",
      "a b c d e f g h i j k l m n o p q r s t  u",
      "no stamp at all",
      "",
      "  x",
  };
  for (const std::string& raw : cases) {
    std::vector<char> buf(internal::PaddedSize(raw.size()));
    internal::ZeroPadding(buf.data(), raw.size());
    std::memcpy(buf.data(), raw.data(), raw.size());
    const internal::StampEnd got = internal::FindStamp(buf.data(), raw.size());
    const internal::StampEnd want = ReferenceStamp(raw);
    EXPECT_EQ(got.stamp_len, want.stamp_len) << raw;
    EXPECT_EQ(got.rest_pos, want.rest_pos) << raw;
  }
}

// The line feed finder against memchr: texts of every length up to a few blocks, with no line feed, one
// at each place, or two, each read from a block of exactly its size so a read past its end is caught.
TEST(FindLineFeed, MatchesMemchr) {
  const internal::LineFeedFn find = internal::LineFeedFinder();
  for (size_t n = 0; n <= 300; ++n) {
    std::vector<std::vector<size_t>> feeds = {{}};
    for (size_t i = 0; i < n; ++i) {
      feeds.push_back({i});
      feeds.push_back({i, n - 1});
    }
    for (const std::vector<size_t>& at : feeds) {
      auto text = std::make_unique<char[]>(n);  // not one byte more
      for (size_t i = 0; i < n; ++i) text[i] = char('a' + i % 7);
      for (size_t i : at) text[i] = '\n';
      const char* want = static_cast<const char*>(std::memchr(text.get(), '\n', n));
      ASSERT_EQ(find(text.get(), n), want) << "length " << n << ", first line feed at "
                                           << (at.empty() ? -1 : int64_t(at[0]));
    }
  }
}

// Every line of every real log, through the lexer as a whole and through each kernel, against the
// plain rules.
TEST(FastSplit, RealLogsMatchTheRules) {
  const auto logs = base::testing::RealLogs();
  if (logs.empty()) {
    if (base::testing::InCI()) FAIL() << "the real logs are missing";
    GTEST_SKIP() << "no real logs";
  }
  for (const auto& path : logs) {
    const std::string text = base::testing::ReadFile(path);
    Lexer lx;
    std::vector<std::string> lines;
    int wrong = 0;
    ASSERT_TRUE(lx.Feed(text, 0, [&](Line&& l) -> base::Status {
      const internal::StampEnd stamp = ReferenceStamp(l.Raw);
      const std::string_view rest = l.Raw.substr(stamp.rest_pos);
      const std::vector<std::string> want = ReferenceSplit(rest);
      if ((l.Stamp != l.Raw.substr(0, stamp.stamp_len) ||
           !std::equal(l.Params.begin(), l.Params.end(), want.begin(), want.end())) &&
          ++wrong <= 3) {
        ADD_FAILURE() << path << ": " << l.Raw;
      }
      // ParseLine, as the kept lines are read again, gives the same line.
      if (SeenOf(ParseLine(l.Raw, l.Offset, l.Number)) != SeenOf(l) && ++wrong <= 3) {
        ADD_FAILURE() << path << ": ParseLine: " << l.Raw;
      }
      if (l.Number % 7 == 0) lines.emplace_back(rest);  // a sample for the kernels, each on its own
      return base::Ok();
    }));
    ASSERT_TRUE(lx.Flush([](Line&&) { return base::Ok(); }));
    for (internal::Kernel kernel : internal::Kernels()) {
      for (const std::string& rest : lines) {
        const auto got = FastSplit(kernel, rest);
        if (got) {
          ASSERT_EQ(*got, ReferenceSplit(rest)) << path << " kernel " << int(kernel) << ": " << rest;
        }
      }
    }
  }
}

TEST(Lexer, StampAndFields) {
  struct Case {
    std::string line;
    std::string stamp;
    std::vector<std::string> params;
  };
  const Case cases[] = {
      {"4/21 21:15:47.123  SPELL_CAST_SUCCESS,Player-1", "4/21 21:15:47.123", {"SPELL_CAST_SUCCESS", "Player-1"}},
      {"4/21 21:15:47.123     UNIT_DIED,x", "4/21 21:15:47.123", {"UNIT_DIED", "x"}},
      {"4/21 21:15:47\t \tUNIT_DIED,x", "4/21 21:15:47", {"UNIT_DIED", "x"}},
      {"4/21 21:15:47 UNIT_DIED,x", "", {"4/21 21:15:47 UNIT_DIED", "x"}},
      {"a  b\tc", "a", {"b\tc"}},  // two spaces win over a tab
      {"  x", "", {"x"}},
  };
  for (const Case& c : cases) {
    auto lines = LexWhole(c.line + "\n");
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_EQ(lines[0].stamp, c.stamp) << c.line;
    EXPECT_EQ(lines[0].params, c.params) << c.line;
    EXPECT_EQ(lines[0].raw, c.line);
  }
}

TEST(Lexer, LineEndsAndEmptyLines) {
  auto lines = LexWhole("a,b\r\n\n\r\n\n\nc\r\r\nd");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (Seen{0, 1, "", {"a", "b"}, "a,b"}));
  EXPECT_EQ(lines[1], (Seen{10, 2, "", {"c\r"}, "c\r"}));
  EXPECT_EQ(lines[2], (Seen{14, 3, "", {"d"}, "d"}));
}

TEST(Lexer, OverlapsAndGaps) {
  Lexer lx;
  Collector c;
  ASSERT_TRUE(lx.Feed("one\ntwo\n", 0, c.handler()));
  ASSERT_TRUE(lx.Feed("one\ntwo\n", 0, c.handler()));  // same chunk again: nothing new
  EXPECT_EQ(c.lines.size(), 2u);
  ASSERT_TRUE(lx.Feed("two\nthr", 4, c.handler()));  // overlaps: only "thr" is new
  EXPECT_EQ(lx.NextOffset(), 11);
  ASSERT_TRUE(lx.Feed("", 11, c.handler()));
  EXPECT_EQ(c.lines.size(), 2u);

  auto st = lx.Feed("x\n", 20, c.handler());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrChunkPastEnd));
  EXPECT_EQ(st.error().message(), "lexer: chunk starts past the end of the stream: chunk at 20, stream ends at 11");
  EXPECT_EQ(lx.NextOffset(), 11);

  ASSERT_TRUE(lx.Feed("ee\n", 11, c.handler()));
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_EQ(c.lines[2], (Seen{8, 3, "", {"three"}, "three"}));
}

TEST(Lexer, PastEndNamesBothOffsets) {
  Lexer lx;
  Collector c;
  ASSERT_TRUE(lx.Feed(std::string(100, 'x'), 0, c.handler()));
  auto st = lx.Feed("y", 120, c.handler());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "lexer: chunk starts past the end of the stream: chunk at 120, stream ends at 100");
  EXPECT_TRUE(lx.Feed("y\n", 100, c.handler()));
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0].raw, std::string(100, 'x') + "y");
}

std::string SampleLog() {
  std::string log;
  for (int i = 0; i < 200; ++i) {
    log += "4/21 21:15:47.123  SPELL_DAMAGE,Player-1-0000000" + std::to_string(i) +
           ",\"Name, with comma\",0x511,0x0,[1,(2,3)],\"esc\\\"aped\"";
    log += (i % 7 == 0) ? "\r\n" : "\n";
    if (i % 13 == 0) log += "\n\r\n";
  }
  log += "tail,without,end";
  return log;
}

TEST(Lexer, AnyChunkingGivesTheSameLines) {
  const std::string log = SampleLog();
  const auto want = LexWhole(log);
  ASSERT_EQ(want.size(), 201u);

  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    Lexer lx;
    Collector c;
    size_t pos = 0;
    while (pos < log.size()) {
      size_t len = std::uniform_int_distribution<size_t>(0, round < 100 ? 8 : 400)(rng);
      // Some chunks start early and overlap what was already fed.
      size_t back = std::min<size_t>(pos, std::uniform_int_distribution<size_t>(0, 3)(rng));
      size_t start = pos - back;
      size_t end = std::min(log.size(), pos + len);
      ASSERT_TRUE(lx.Feed(std::string_view(log).substr(start, end - start), start, c.handler()));
      pos = end;
    }
    ASSERT_TRUE(lx.Flush(c.handler()));
    ASSERT_EQ(c.lines, want) << "round " << round;
    EXPECT_EQ(lx.NextOffset(), int64_t(log.size()));
  }
}

TEST(Lexer, OverLongRemainder) {
  struct Case {
    size_t len;
    uint64_t dropped;
  };
  for (const Case& c : {Case{kMaxPending, 0}, Case{kMaxPending + 1, 1}}) {
    Lexer lx;
    Collector col;
    ASSERT_TRUE(lx.Feed("first\n" + std::string(c.len, 'x'), 0, col.handler()));
    EXPECT_EQ(lx.Dropped(), c.dropped);
    ASSERT_TRUE(lx.Feed("yz\nnext\n", int64_t(6 + c.len), col.handler()));
    ASSERT_TRUE(lx.Flush(col.handler()));
    if (c.dropped == 0) {
      ASSERT_EQ(col.lines.size(), 3u);
      EXPECT_EQ(col.lines[1].raw.size(), c.len + 2);
    } else {
      ASSERT_EQ(col.lines.size(), 2u);
      EXPECT_EQ(col.lines[1], (Seen{int64_t(6 + c.len + 3), 2, "", {"next"}, "next"}));
    }
    EXPECT_EQ(lx.NextOffset(), int64_t(6 + c.len + 8));
  }
}

TEST(Lexer, LongLineWholeInOneFeedIsKept) {
  Lexer lx;
  Collector c;
  std::string big(3 * kMaxPending, 'a');
  ASSERT_TRUE(lx.Feed(big + "\nb\n", 0, c.handler()));
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[0].raw.size(), big.size());
  EXPECT_EQ(lx.Dropped(), 0u);
}

TEST(Lexer, LongLineInPiecesDropsEachTimeAndSkipsToItsEnd) {
  Lexer lx;
  Collector c;
  const std::string piece(kMaxPending + 10, 'a');
  ASSERT_TRUE(lx.Feed(piece, 0, c.handler()));
  ASSERT_TRUE(lx.Feed(piece, int64_t(piece.size()), c.handler()));
  // Each over-long remainder at the end of a Feed counts, even the rest of a line already being skipped.
  EXPECT_EQ(lx.Dropped(), 2u);
  ASSERT_TRUE(lx.Flush(c.handler()));  // a skipped remainder is not handed on at the end
  EXPECT_TRUE(c.lines.empty());
  ASSERT_TRUE(lx.Feed("still skipped\nok\n", lx.NextOffset(), c.handler()));
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0].raw, "ok");
  EXPECT_EQ(c.lines[0].number, 1);
}

TEST(Lexer, FlushHandsOnTheTailOnce) {
  Lexer lx;
  Collector c;
  ASSERT_TRUE(lx.Feed("a\nbc", 0, c.handler()));
  EXPECT_EQ(lx.NextOffset(), 4);
  ASSERT_TRUE(lx.Flush(c.handler()));
  ASSERT_TRUE(lx.Flush(c.handler()));
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[1], (Seen{2, 2, "", {"bc"}, "bc"}));
  EXPECT_EQ(lx.NextOffset(), 4);
}

TEST(Lexer, HandlerErrorStopsAndKeepsTheRest) {
  Lexer lx;
  std::vector<std::string> got;
  const base::Error boom("boom");
  bool fail = true;
  Handler h = [&](Line&& l) -> base::Status {
    got.emplace_back(l.Raw);
    if (fail && l.Raw == "a") return base::Fail(boom);
    return base::Ok();
  };
  auto st = lx.Feed("a\nb\nc\n", 0, h);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), boom);
  EXPECT_THAT(got, ElementsAre("a"));
  fail = false;
  ASSERT_TRUE(lx.Flush(h));
  EXPECT_THAT(got, ElementsAre("a", "b", "c"));
}

TEST(Lexer, HandlerErrorInTheLineBegunEarlierKeepsTheRest) {
  Lexer lx;
  std::vector<std::string> got;
  bool fail = true;
  Handler h = [&](Line&& l) -> base::Status {
    got.emplace_back(l.Raw);
    if (fail && l.Raw == "ab") return base::Fail(base::Error("boom"));
    return base::Ok();
  };
  ASSERT_TRUE(lx.Feed("a", 0, h));
  ASSERT_FALSE(lx.Feed("b\nc\nd", 1, h));
  EXPECT_EQ(lx.State(), (State{"c\nd", 3, 1}));
  fail = false;
  ASSERT_TRUE(lx.Flush(h));
  EXPECT_THAT(got, ElementsAre("ab", "c", "d"));
}

// What a handler sees of the lexer is what a caller sees once Feed returns after that line.
TEST(Lexer, StateSeenFromTheHandler) {
  Lexer lx;
  std::vector<State> seen;
  std::vector<int64_t> next;
  Handler h = [&](Line&&) {
    seen.push_back(lx.State());
    next.push_back(lx.NextOffset());
    return base::Ok();
  };
  ASSERT_TRUE(lx.Feed("ab", 0, h));
  ASSERT_TRUE(lx.Feed("c\nd\nef", 2, h));
  EXPECT_THAT(seen, ElementsAre(State{"d\nef", 4, 1}, State{"ef", 6, 2}));
  EXPECT_THAT(next, ElementsAre(8, 8));
  EXPECT_EQ(lx.State(), (State{"ef", 6, 2}));
}

// Lines the handler lets go of lend their memory (bytes and field list) to later lines; the ones it
// keeps, copied or moved away, must not change, and every line it sees is the one the rules give, also
// after a line of more fields than the lexer keeps room for.
TEST(Lexer, KeptLinesSurviveLaterLines) {
  std::string log;
  for (int i = 0; i < 300; ++i) {
    log += "4/21 21:15:47.123  E" + std::to_string(i) + ",\"n," + std::string(size_t(i * 7 % 90), 'x') + "\"";
    if (i % 5 == 0) log += ",\"q\\\"uote\",[1,2]";
    if (i % 100 == 50) {
      for (int k = 0; k < 5000; ++k) log += ",f";
    }
    log += "\n";
  }
  const auto want = LexWhole(log);
  Lexer lx;
  std::vector<Line> kept;
  std::vector<Seen> kept_want;
  // Lines kept a while and then let go of in a batch, as a writer of events does: their buffers come
  // back to later lines, and must not before the batch lets go of them.
  std::vector<std::pair<Line, int>> batch;
  int n = 0;
  auto seen = [](const Line& l) {
    return Seen{l.Offset, l.Number, std::string(l.Stamp), std::vector<std::string>(l.Params.begin(), l.Params.end()),
                std::string(l.Raw)};
  };
  Handler h = [&](Line&& l) {
    ++n;
    EXPECT_EQ(seen(l), want[size_t(n - 1)]);
    if (n % 2 == 0) batch.emplace_back(l, n);
    if (batch.size() == 12) {
      for (const auto& [line, number] : batch) EXPECT_EQ(seen(line), want[size_t(number - 1)]);
      batch.clear();
    }
    if (n % 3 == 0 || n % 7 == 0) {
      kept_want.push_back(want[size_t(n - 1)]);
      if (n % 3 == 0) {
        kept.push_back(l);
      } else {
        kept.push_back(std::move(l));
      }
    }
    return base::Ok();
  };
  ASSERT_TRUE(lx.Feed(log, 0, h));
  ASSERT_EQ(kept.size(), kept_want.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    const Line& l = kept[i];
    EXPECT_EQ((Seen{l.Offset, l.Number, std::string(l.Stamp),
                    std::vector<std::string>(l.Params.begin(), l.Params.end()), std::string(l.Raw)}),
              kept_want[i]);
  }
}

// ParseLine lends its buffers to later calls once no line shares them: lines kept in batches of any
// size, or for good, must not change, and every line, of any shape or length, splits as the rules say.
TEST(ParseLine, KeptLinesSurviveLaterCallsAndMatchTheRules) {
  std::vector<std::string> texts = {"", "  ", "4/21 21:15:47.123  ", "no stamp,a,b", "4/21\tA,\"b,c\",(d,e)"};
  for (int i = 0; i < 1500; ++i) {
    std::string t = "4/21 21:15:47.123  E" + std::to_string(i) + ",\"n," + std::string(size_t(i * 37 % 700), 'x') + "\"";
    if (i % 5 == 0) t += ",\"q\\\"uote\",[1,2]";
    if (i % 11 == 0) t += "," + std::string(size_t(i * 7 % 6000), 'y');  // some past what the fast path takes
    if (i % 13 == 0) t += ",\"open";
    texts.push_back(std::move(t));
  }
  for (size_t batch : {size_t(1), size_t(3), size_t(256), size_t(700), texts.size()}) {
    std::vector<std::pair<size_t, Line>> kept;
    std::vector<std::pair<size_t, Line>> forever;
    auto check = [&](size_t i, const Line& l) {
      EXPECT_EQ(SeenOf(l), ReferenceLine(texts[i], int64_t(10 * i), int64_t(i + 1))) << "batch " << batch;
    };
    for (size_t i = 0; i < texts.size(); ++i) {
      kept.emplace_back(i, ParseLine(texts[i], int64_t(10 * i), int64_t(i + 1)));
      if (i % 97 == 0) forever.push_back(kept.back());
      if (kept.size() == batch) {
        for (const auto& [j, l] : kept) check(j, l);
        kept.clear();
      }
    }
    for (const auto& [j, l] : kept) check(j, l);
    for (const auto& [j, l] : forever) check(j, l);
  }
}

// One Line refilled by ParseLineInto, line after line (short and long lines, lines the fast path
// declines, a line parsed from a view of its own old text): each time it is the line ParseLine makes,
// copies taken of it earlier keep their text, and once its list has grown it is not made again.
TEST(ParseLine, IntoOneLineMatchesParseLineAndKeepsCopies) {
  std::vector<std::string> texts = {"", "4/21 21:15:47.123  ", "no stamp,a,b", "4/21\tA,\"b,c\",(d,e)"};
  for (int i = 0; i < 600; ++i) {
    std::string t = "4/21 21:15:47.123  E" + std::to_string(i) + "," + std::string(size_t(i * 37 % 300), 'x');
    for (int f = 0; f < i % 40; ++f) t += f % 3 == 0 ? ",\"q,r\"" : ",f";
    if (i % 7 == 0) t += ",\"q\\\"uote\",[1,2]";
    if (i % 11 == 0) t += "," + std::string(size_t(i * 7 % 6000), 'y');
    texts.push_back(std::move(t));
  }
  Line line;
  std::vector<std::pair<size_t, Line>> copies;
  // Parses into the line and checks that its list kept its room: it never shrinks, and it moves only
  // when it grows.
  const auto parse = [&](std::string_view text, size_t i) {
    const size_t room = line.Params.capacity();
    const std::string_view* at = line.Params.data();
    ParseLineInto(text, int64_t(10 * i), int64_t(i + 1), &line);
    EXPECT_GE(line.Params.capacity(), room) << "line " << i;
    if (line.Params.capacity() == room) {
      EXPECT_EQ(line.Params.data(), at) << "line " << i;
    }
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    parse(texts[i], i);
    ASSERT_EQ(SeenOf(line), SeenOf(ParseLine(texts[i], int64_t(10 * i), int64_t(i + 1)))) << texts[i];
    if (i % 50 == 0) copies.emplace_back(i, line);
    if (i % 9 == 0) {
      // Its own text, read through the line's views, parsed into it again.
      parse(line.Raw, i);
      ASSERT_EQ(SeenOf(line), ReferenceLine(texts[i], int64_t(10 * i), int64_t(i + 1)));
    }
  }
  for (const auto& [i, l] : copies) {
    EXPECT_EQ(SeenOf(l), ReferenceLine(texts[i], int64_t(10 * i), int64_t(i + 1))) << i;
  }
}

TEST(Lexer, StateAndRestore) {
  Lexer lx;
  Collector c;
  ASSERT_TRUE(lx.Feed("a\nb\n", 0, c.handler()));
  State empty = lx.State();
  EXPECT_EQ(empty, (State{std::nullopt, 4, 2}));
  EXPECT_EQ(ToJSON(empty), R"({"pending":null,"offset":4,"number":2})");

  ASSERT_TRUE(lx.Feed("par", 4, c.handler()));
  State st = lx.State();
  EXPECT_EQ(st, (State{"par", 4, 2}));
  EXPECT_EQ(ToJSON(st), R"({"pending":"cGFy","offset":4,"number":2})");

  auto back = StateFromJSON(ToJSON(st));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, st);
  Lexer restored = Lexer::Restore(*back);
  Collector c2;
  ASSERT_TRUE(restored.Feed("tial\n", 7, c2.handler()));
  ASSERT_EQ(c2.lines.size(), 1u);
  EXPECT_EQ(c2.lines[0], (Seen{4, 3, "", {"partial"}, "partial"}));
}

TEST(Lexer, StateFromJSONRefusesBadValues) {
  const char* bad[] = {
      R"({"pending":"!!!!","offset":4,"number":2})",
      R"({"pending":"cGF","offset":4,"number":2})",
      R"({"pending":null,"offset":-1,"number":0})",
      R"({"pending":null,"offset":4,"number":-2})",
      R"({"pending":null,"offset":4,"number":5})",
      R"({"pending":null,"offset":"4","number":1})",
      R"({"pending":null,"offset":18446744073709551615,"number":1})",
      R"({"pending":"cGFy","offset":9223372036854775807,"number":1})",
      R"([1,2])",
      R"(not json)",
  };
  for (const char* j : bad) {
    auto st = StateFromJSON(std::string_view(j));
    EXPECT_FALSE(st) << j;
    if (!st) {
      EXPECT_TRUE(st.error().message().starts_with("lexer: ")) << st.error().message();
    }
  }
  for (const char* pending : {"", "YQ==", "YWI=", "YWJj"}) {
    auto st = StateFromJSON(fmt::format(R"({{"pending":"{}","offset":9,"number":1}})", pending));
    EXPECT_TRUE(st) << pending;
  }
}

TEST(Line, CopiesOwnTheirText) {
  Line copy;
  {
    Line original = ParseLine("4/21 21:15:47.123  A,\"b,c\",d", 5, 9);
    copy = original;
  }
  EXPECT_EQ(copy.Offset, 5);
  EXPECT_EQ(copy.Number, 9);
  EXPECT_EQ(copy.Stamp, "4/21 21:15:47.123");
  EXPECT_THAT(copy.Params, ElementsAre("A", "b,c", "d"));
  Line moved = std::move(copy);
  EXPECT_EQ(moved.Raw, "4/21 21:15:47.123  A,\"b,c\",d");
  EXPECT_THAT(moved.Params, ElementsAre("A", "b,c", "d"));

  Line by_hand{.Params = {"X", "y"}};  // views of text the caller keeps
  Line hand_copy = by_hand;
  EXPECT_THAT(hand_copy.Params, ElementsAre("X", "y"));
}

}  // namespace
}  // namespace logs::engine::lexer
