// The decoder's fast paths against the plain readings they stand in for: the word-at-a-time number
// readers against the full number readings, and events that share their line's bytes against events
// that seal copies of every text.
#include <bit>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/testdata.h"
#include "logs/engine/event/event.h"
#include "logs/engine/event/internal.h"
#include "logs/engine/event/test_util.h"
#include "logs/engine/layout/layout.h"
#include "logs/engine/lexer/lexer.h"

namespace logs::engine::event {
namespace {

using testing::Join;
using testing::kAdv17;
using testing::kAdv19;
using testing::kSpell;
using testing::kStamp22;
using testing::kUnits;

// Reads `text` from a heap block of exactly its size, so a reader that strays past the field's end
// is caught by the address sanitizer, and checks every fast reading against the full one.
void expectReadingsAgree(const std::string& text) {
  std::unique_ptr<char[]> block(new char[text.size() == 0 ? 1 : text.size()]);
  std::memcpy(block.get(), text.data(), text.size());
  const std::string_view f(block.get(), text.size());
  const OptInt full = internal::optIntFull(f);
  EXPECT_EQ(internal::optInt(f), full) << '"' << text << '"';
  EXPECT_EQ(internal::optIntDecimalFirst(f), full) << '"' << text << '"';
  EXPECT_EQ(internal::optIntHexFirst(f), full) << '"' << text << '"';
  // Bit for bit, so that -0 and 0 are told apart.
  const uint64_t full_float = std::bit_cast<uint64_t>(internal::floatFull(f));
  EXPECT_EQ(std::bit_cast<uint64_t>(internal::floatOf(f)), full_float)
      << '"' << text << '"' << " fast " << internal::floatOf(f) << " full " << internal::floatFull(f);
  EXPECT_EQ(std::bit_cast<uint64_t>(internal::floatTwoPlaces(f)), full_float) << '"' << text << "\" two places";
  EXPECT_EQ(std::bit_cast<uint64_t>(internal::floatFourPlaces(f)), full_float) << '"' << text << "\" four places";
}

TEST(FastPaths, NumbersReadAsTheFullReadingReadsThem) {
  const std::vector<std::string> hostile = {
      // Empty, absent and lone signs or points.
      "", "nil", "NIL", "nil ", "-", "+", ".", "-.", "+.", "..", "0x", "0X", "x1", "--1", "+-1", "-+1", "++1",
      // Plain forms of every width the word readers take, and one past it.
      "0", "7", "-0", "+0", "-1", "+5", "00", "007", "12345678", "123456789", "1234567890123456",
      "12345678901234567", "123456789012345678", "-9999999999999999", "+9999999999999999",
      // The ends of the signed 64-bit range, and overflow.
      "9223372036854775807", "-9223372036854775808", "9223372036854775808", "-9223372036854775809",
      "18446744073709551615", "18446744073709551616", "99999999999999999999999",
      // Hexadecimal words: cases, widths, leading zeros, overflow, bad digits in every place.
      "0x0", "0x514", "0X1f", "0xa48", "0xA48", "0x80000000", "0xFFFFFFFF", "0x100000000", "0x7fffffffffffffff",
      "0xFFFFFFFFFFFFFFFF", "0xffffffffffffffff0", "0x00000000000000001", "0x10000000000000000", "0x1G",
      "0xg1", "0x12345678g", "0x-1", "0x+1", "0x 1", "0x1.5", "-0x1", "+0x1", "00x1", "0x:", "0x@", "0x`",
      "0x/", "0xG", "0x\x80", "0x\xff", "0x1\xc1",
      // Floats: points anywhere, exponents, too many digits, bad bytes.
      "12.9", "-12.9", "0.5", ".5", "-.5", "+.5", "5.", "-5.", "2641.66", "-693.75", "0.0928", "1.3915",
      "0.000000001", "12345678.12345678", "1234567.12345678", "123456789.5", "1.5.5", "1..5", "1e18", "1E18",
      "1e400", "-1e400", "1e-400", "1e", "1e+", "1.5e3", "-1e19", "9.223372036854775807e18", "1.7976931348623157e308",
      "4.9e-324", "0.1234567890123456", "0.123456789012345", "999999999999999.9", "99999999.9999999",
      // Whole parts of floats, where rounding could reach the next integer.
      "1.3915", "-693.9999", "99999999999999.9", "0.99999999999999999", "-0.99999999999999999",
      "9.9999999999999999", "4503599627370495.5", "12.", "-.9", "1.2.3", "1.e5",
      "nan", "NaN", "-nan", "inf", "-inf", "+inf", "Infinity", "-Infinity", "0x1p3",
      // Spaces, quotes, other bytes.
      " 5", "5 ", "5\t", "\"5\"", "'5'", "5,", ",5", "1/2", "1:2", "\x80", "5\xff", "\xff\xff\xff\xff\xff\xff\xff\xff",
      std::string("1\0002", 3), std::string("\0", 1),
      // Very long texts.
      std::string(1000, '9'), std::string(1000, '0') + "1", "0x" + std::string(1000, '0') + "1",
      "1." + std::string(5000, '5'), std::string(70000, '7'), "-" + std::string(300, '0'),
  };
  for (const std::string& t : hostile) expectReadingsAgree(t);

  // Every text of up to three bytes over an alphabet of the bytes that matter to the readers.
  const std::string alphabet = "019afAFxX-+.e/:@`gG n\x80";
  std::string t;
  for (char a : alphabet) {
    expectReadingsAgree(std::string(1, a));
    for (char b : alphabet) {
      expectReadingsAgree(std::string{a, b});
      for (char c : alphabet) expectReadingsAgree(std::string{a, b, c});
    }
  }

  // Digit runs of every length up to 20 behind each prefix, whole and with one byte spoiled in every
  // place by each byte just outside a digit range.
  const std::string spoilers = "/:@G`g.e -+\x80\xff";
  for (const std::string prefix : {"", "-", "+", "0x", "0X"}) {
    for (size_t len = 1; len <= 20; ++len) {
      std::string digits;
      for (size_t i = 0; i < len; ++i) {
        digits += prefix.starts_with("0") ? "9aF0"[i % 4] : static_cast<char>('0' + (i * 7 + 3) % 10);
      }
      expectReadingsAgree(prefix + digits);
      for (size_t at = 0; at < len; ++at) {
        for (char s : spoilers) {
          std::string spoiled = prefix + digits;
          spoiled[prefix.size() + at] = s;
          expectReadingsAgree(spoiled);
        }
      }
    }
  }

  // Random texts from a biased alphabet: mostly digits, with points, signs and hexadecimal letters.
  std::mt19937_64 rng(20240421);
  const std::string biased = "0123456789012345678901234567890123456789..-+xXabcdefABCDEFe";
  for (int i = 0; i < 20000; ++i) {
    const size_t len = rng() % 24;
    std::string r;
    if (rng() % 4 == 0) r = "0x";
    for (size_t k = 0; k < len; ++k) r += biased[rng() % biased.size()];
    expectReadingsAgree(r);
  }

  // The low word of a flags field reads the same either way.
  for (std::string_view t : {"0x514", "0x1FFFFFFFF", "-1", "4294967296", "0x80000000", "junk"}) {
    EXPECT_EQ(internal::hex32(t), static_cast<uint32_t>(static_cast<uint64_t>(internal::optIntFull(t).V))) << t;
  }
}

// Digits are checked a word at a time by adding to and taking from every byte at once, where a carry or
// a borrow could spill into the next byte: every byte value, in every place of runs of each length the
// fixed steps take (and of signed runs and fractions), must read as the full reading reads it.
TEST(FastPaths, EveryByteInEveryPlaceOfADigitRunReadsAsTheFullReading) {
  for (size_t len = 1; len <= 12; ++len) {
    for (const std::string prefix : {"", "-"}) {
      for (size_t at = 0; at < len; ++at) {
        for (int byte = 0; byte < 256; ++byte) {
          std::string text = prefix + std::string(len, '0');
          for (size_t i = 0; i < len; ++i) text[prefix.size() + i] = static_cast<char>('1' + (i * 3) % 9);
          text[prefix.size() + at] = static_cast<char>(byte);
          expectReadingsAgree(text);
          // The same run as the whole part and as the fraction of a float with two and four places.
          expectReadingsAgree(text + ".25");
          expectReadingsAgree("7." + text.substr(prefix.size()));
        }
      }
    }
  }
}

// Floats with whole parts and fractions of every length the word readers take (and past it), whole
// and with one byte spoiled in every place: the digits are read in fixed steps picked by their
// lengths (the readers tuned for two or four decimals look for the point in one place), which must
// agree with the full reading at each length.
TEST(FastPaths, FractionsOfEveryLengthReadAsTheFullReadingReadsThem) {
  const std::string spoilers = "/:.e -\x80";
  auto digits = [](size_t count, size_t seed) {
    std::string d;
    for (size_t i = 0; i < count; ++i) d += static_cast<char>('0' + (i * 7 + seed) % 10);
    return d;
  };
  for (size_t whole = 0; whole <= 11; ++whole) {
    for (size_t frac = 0; frac <= 17; ++frac) {
      const std::string text = digits(whole, 1) + "." + digits(frac, 4);
      for (std::string_view sign : {"", "-", "+"}) expectReadingsAgree(std::string(sign) + text);
      for (size_t at = 0; at < text.size(); ++at) {
        for (char s : spoilers) {
          std::string spoiled = text;
          spoiled[at] = s;
          expectReadingsAgree(spoiled);
        }
      }
    }
  }
}

// Number lists of digits and commas alone split plainly; any other byte, at any depth, takes the general
// splitter. Both must give the same numbers.
TEST(FastPaths, IntListsReadAsTheGeneralSplitterReadsThem) {
  const std::vector<std::string> texts = {
      "", "()", "[]", "(,)", ",", ",,,", "1", "(1)", "[1]", "1,2,3", "(6652,7981,1507,8767)", ",1", "1,", "1,,2",
      "(,1,,2,)", "007,0", "18446744073709551616,9223372036854775807,9223372036854775808",
      std::string(300, '9') + ",5", "(1,2),(3,4)", "((1,2),(3,(4,(5,(6)))))", "[(1,2),[3]]", "1,(2,3),4",
      "\"1\",2", "\"1,2\",3", "1, 2", " 1,2 ", "1,-2", "-1", "1.5,2", "0x10,2", "1,nil,3", "(1,2", "1,2)",
      "((1,2)", "[1,2),3]", "1,[2,(3,]),4", std::string(5000, ',') + "7",
  };
  auto agree = [](const std::string& t) {
    for (int depth = 0; depth <= 4; ++depth) {
      EXPECT_EQ(internal::nestedIntList(t, depth), internal::nestedIntListFull(t, depth))
          << '"' << t << "\" depth " << depth;
    }
  };
  for (const std::string& t : texts) agree(t);
  std::mt19937_64 rng(7);
  const std::string alphabet = "0123456789,,,,()[]\" -";
  for (int i = 0; i < 5000; ++i) {
    std::string t;
    const size_t len = rng() % 30;
    const bool plain = rng() % 2 == 0;
    for (size_t k = 0; k < len; ++k) t += alphabet[rng() % (plain ? 14 : alphabet.size())];
    agree(t);
  }
}

// Groups without quotes or backslashes split plainly, by the commas outside brackets; any other text
// takes the general splitter. Both must give the same elements.
TEST(FastPaths, GroupsSplitAsTheGeneralSplitterSplitsThem) {
  const std::vector<std::string> texts = {
      "", " ", "[]", "()", "[ ]", "(,)", ",", "1", "[(1,2,(3),(4,5),()),(6,7,(),(),())]",
      "[Player-1-0A,1459,Player-1-0A,21562,2,Creature-0-1,774]", "(1,(2,[3,4]),5)", "((1,2),3", "1,2))),3",
      "]],1,[2", "[1,2]]", "(1,\"a,b\",2)", "(1,\"a\\\"b\",2)", "\\,1", "1,\\", "(\"\")", "a b, c ,d",
      "[(1,2)]", "[[1,2],[3]]", std::string(3000, ',') + "(" + std::string(3000, '1') + ")",
  };
  auto agree = [](const std::string& t) {
    std::string plain_scratch, full_scratch;
    std::vector<std::string_view> plain, full;
    internal::splitGroup(t, &plain_scratch, &plain);
    internal::splitGroupFull(t, &full_scratch, &full);
    EXPECT_EQ(plain, full) << '"' << t << '"';
  };
  for (const std::string& t : texts) agree(t);
  std::mt19937_64 rng(11);
  const std::string alphabet = "0123456789,,,,(())[]]-aP \"\\";
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    const size_t len = rng() % 40;
    const bool plain = rng() % 2 == 0;
    for (size_t k = 0; k < len; ++k) t += alphabet[rng() % (plain ? alphabet.size() - 2 : alphabet.size())];
    agree(t);
  }
}

// Every field of every real log, read both ways.
TEST(FastPaths, RealLogFieldsReadAsTheFullReadingReadsThem) {
  if (!base::testing::RealLogsDir()) LW_SKIP_UNLESS_CI("real logs not present");
  for (const auto& path : base::testing::RealLogs()) {
    SCOPED_TRACE(path.filename().string());
    const std::string bytes = base::testing::ReadFile(path);
    int64_t fields = 0, differ = 0;
    lexer::Lexer lx;
    auto onLine = [&](lexer::Line&& line) -> base::Status {
      for (std::string_view f : line.Params) {
        ++fields;
        const OptInt full = internal::optIntFull(f);
        const bool same_int = internal::optInt(f) == full && internal::optIntDecimalFirst(f) == full &&
                              internal::optIntHexFirst(f) == full;
        const uint64_t full_float = std::bit_cast<uint64_t>(internal::floatFull(f));
        const bool same_float = std::bit_cast<uint64_t>(internal::floatOf(f)) == full_float &&
                                std::bit_cast<uint64_t>(internal::floatTwoPlaces(f)) == full_float &&
                                std::bit_cast<uint64_t>(internal::floatFourPlaces(f)) == full_float;
        if (!same_int || !same_float) {
          if (++differ <= 5) ADD_FAILURE() << "field \"" << f << "\" of line " << line.Number;
        }
      }
      return base::Ok();
    };
    ASSERT_TRUE(lx.Feed(bytes, 0, onLine));
    ASSERT_TRUE(lx.Flush(onLine));
    EXPECT_GT(fields, 0);
    EXPECT_EQ(differ, 0);
  }
}

// The keys of every field an event has, for comparing two events whole.
std::vector<std::string> everyKey() {
  std::vector<std::string> keys = {"Kind", "Name", "Error", "Raw", "Time", "Combatant"};
  for (const char* u : {"Source", "Dest", "ExtraUnit"}) {
    for (const char* p : {"GUID", "Name", "Flags", "Raid"}) keys.push_back(std::string(u) + "." + p);
  }
  for (const char* s : {"Spell", "ExtraSpell"}) {
    for (const char* p : {"ID", "Name", "School"}) keys.push_back(std::string(s) + "." + p);
  }
  for (const char* p : {"OK", "InfoGUID", "OwnerGUID", "CurrentHP", "MaxHP", "AttackPower", "SpellPower", "Armor",
                        "Versatility", "Unknown8", "Absorb", "PowerType", "CurrentPower", "MaxPower", "PowerCost",
                        "PositionX", "PositionY", "UIMapID", "Facing", "Level"}) {
    keys.push_back(std::string("Adv.") + p);
  }
  for (const char* k : {"Amount", "BaseAmount", "Overkill", "School", "Resisted", "Blocked", "Absorbed", "Overheal",
                        "Total", "Stacks", "PowerType", "MaxPower", "OverEnergize", "ItemID", "Critical",
                        "Glancing", "Crushing", "OffHand", "MissType", "AuraType", "FailedType", "EnvType",
                        "ItemName", "Scope", "Supporter"}) {
    keys.push_back(k);
  }
  for (const char* p : {"ID", "Name", "Difficulty", "Size", "InstanceID", "Kill"}) {
    keys.push_back(std::string("Encounter.") + p);
  }
  for (const char* p : {"ID", "Name", "Difficulty", "MinX", "MaxX", "MinY", "MaxY"}) {
    keys.push_back(std::string("Zone.") + p);
  }
  return keys;
}

// An event that views its lexed line reads the same as one decoded from a line put together by hand
// (whose texts are sealed into a buffer), and both outlive every copy of their line's text.
TEST(FastPaths, EventsSharingTheirLineReadAsSealedOnes) {
  const std::string long_name = "\"" + std::string(5000, 'N') + "\"";
  const std::vector<std::string> lines = {
      Join(kStamp22, {"SPELL_DAMAGE", kUnits, kSpell, kAdv19, "1000,900,-1,4,0,0,0,nil,nil,nil", "ST"}),
      Join(kStamp22, {"SPELL_PERIODIC_HEAL", kUnits, kSpell, kAdv19, "500,450,20,0,1", "AOE"}),
      Join(kStamp22, {"SPELL_AURA_APPLIED", kUnits, kSpell, "BUFF"}),
      Join(kStamp22, {"SPELL_MISSED", kUnits, kSpell, "ABSORB,nil,120,140,nil"}),
      Join(kStamp22, {"SPELL_CAST_FAILED", kUnits, kSpell, "\"Not yet, recovered\""}),
      Join(kStamp22, {"SPELL_CAST_SUCCESS", "Player-1-0A,\"Quote \\\"d\\\" name\",0x514,0x0", "nil,nil,0x0,0x0",
                      "133,\"Fire, ball\",0x4", kAdv19}),
      Join(kStamp22, {"SPELL_AURA_REMOVED", kUnits, "133," + long_name + ",0x4", "DEBUFF"}),
      Join(kStamp22, {"SPELL_DAMAGE", ",,,", ",,,", ",,", kAdv19, ",,,,,,,,,"}),
      Join(kStamp22, {"ENVIRONMENTAL_DAMAGE", kUnits, kAdv19, "Falling,1000,900,-1,1,0,0,0,nil,nil,nil"}),
      Join(kStamp22, {"UNIT_DIED", kUnits, "1"}),
      Join(kStamp22, {"ENCOUNTER_START", "2680,\"Magmorax\",16,20,2569"}),
      Join(kStamp22, {"SPELL_DAMAGE", kUnits, kSpell}),
      Join(kStamp22, {"SPELL_NOT_A_THING", kUnits, kSpell}),
      Join(kStamp22, {"SOMETHING_ELSE", "1,2,3"}),
      Join("6/11/2026 22:21:11.5382",
           {"COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,12.0.5,PROJECT_ID,1"}),
      Join("bad stamp", {"SPELL_AURA_APPLIED", kUnits, kSpell, "BUFF"}),
      Join(kStamp22, {"SPELL_ABSORBED", kUnits, "Player-2-0B,\"Shield\",0x514,0x0,17,\"Word\",0x2,500,1000,nil"}),
  };
  const std::vector<std::string> keys = everyKey();
  Decoder shared(layout::RetailV22(), testing::Base2024());
  Decoder sealed(layout::RetailV22(), testing::Base2024());
  std::vector<Event> from_lines, from_hand;
  for (const std::string& text : lines) {
    lexer::Line lexed = lexer::ParseLine(text, 11, 5);
    // The same views, without the line's buffer: the decoder cannot share it and seals the texts.
    lexer::Line by_hand = lexed;
    by_hand.storage.reset();
    Event a = shared.Decode(lexed);
    Event b = sealed.Decode(by_hand);
    for (const std::string& k : keys) {
      EXPECT_EQ(testing::FieldText(a, k), testing::FieldText(b, k)) << k << " of " << text.substr(0, 80);
    }
    // Only events with a text the decoder made take a buffer of their own.
    const bool made = a.Kind == Kind::kParseError || a.Kind == Kind::kHeader || !a.EnvType.empty();
    EXPECT_EQ(a.Buffer().size() > 0, made) << text.substr(0, 80);
    from_lines.push_back(std::move(a));
    from_hand.push_back(std::move(b));
  }
  // The events outlive their lines: the sealed ones keep their own buffers, the shared ones the
  // lines' bytes. Read them back after every line and text is gone.
  std::vector<Event> copies = from_lines;
  from_lines.clear();
  ASSERT_EQ(copies.size(), from_hand.size());
  for (size_t i = 0; i < copies.size(); ++i) {
    for (const std::string& k : keys) {
      EXPECT_EQ(testing::FieldText(copies[i], k), testing::FieldText(from_hand[i], k)) << k << " of line " << i;
    }
  }
}

}  // namespace
}  // namespace logs::engine::event
