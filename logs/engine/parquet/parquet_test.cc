/*
 * Checks the events document in two ways: by having a Parquet reader turn it back into JSON, and
 * by comparing the bytes of documents that must be equal. The reader tests go through read, which
 * marshals the events and gives a null JSON value on failure, so each caller checks for null
 * before looking inside; they are skipped where no reader is at hand. The byte comparisons take
 * the whole-list Marshal as the reference and hold KeptEvents and Builder against it. Those tests
 * feed their lines through a decoder in log order, noting its clock and seen flag before each line
 * is decoded.
 */
#include "logs/engine/parquet/parquet.h"

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logs/engine/layout/layout.h"
#include "logs/engine/lexer/lexer.h"
#include "logs/engine/parquet/testing_reader.h"

namespace logs::engine::parquet {
namespace {

using event::Event;
using event::Kind;
using nlohmann::json;

// The document's columns as its readers know them: name, physical type, repetition, data encoding.
const char* const kSchema = R"(
time_unix_nano INT64 REQUIRED DELTA_BINARY_PACKED
line INT64 REQUIRED DELTA_BINARY_PACKED
offset INT64 REQUIRED DELTA_BINARY_PACKED
event BYTE_ARRAY REQUIRED RLE_DICTIONARY
kind BYTE_ARRAY REQUIRED RLE_DICTIONARY
source_guid BYTE_ARRAY REQUIRED RLE_DICTIONARY
source_name BYTE_ARRAY REQUIRED RLE_DICTIONARY
source_flags INT64 REQUIRED PLAIN
source_raid INT64 REQUIRED PLAIN
dest_guid BYTE_ARRAY REQUIRED RLE_DICTIONARY
dest_name BYTE_ARRAY REQUIRED RLE_DICTIONARY
dest_flags INT64 REQUIRED PLAIN
dest_raid INT64 REQUIRED PLAIN
spell_id INT64 REQUIRED PLAIN
spell_name BYTE_ARRAY REQUIRED RLE_DICTIONARY
spell_school INT64 REQUIRED PLAIN
extra_guid BYTE_ARRAY REQUIRED RLE_DICTIONARY
extra_name BYTE_ARRAY REQUIRED RLE_DICTIONARY
extra_flags INT64 REQUIRED PLAIN
extra_raid INT64 REQUIRED PLAIN
extra_spell_id INT64 REQUIRED PLAIN
extra_spell_name BYTE_ARRAY REQUIRED RLE_DICTIONARY
extra_spell_school INT64 REQUIRED PLAIN
amount INT64 OPTIONAL PLAIN
base_amount INT64 OPTIONAL PLAIN
overkill INT64 OPTIONAL PLAIN
school INT64 OPTIONAL PLAIN
resisted INT64 OPTIONAL PLAIN
blocked INT64 OPTIONAL PLAIN
absorbed INT64 OPTIONAL PLAIN
overheal INT64 OPTIONAL PLAIN
total INT64 OPTIONAL PLAIN
stacks INT64 OPTIONAL PLAIN
power_type INT64 OPTIONAL PLAIN
max_power INT64 OPTIONAL PLAIN
over_energize INT64 OPTIONAL PLAIN
item_id INT64 OPTIONAL PLAIN
critical BOOLEAN OPTIONAL PLAIN
glancing BOOLEAN OPTIONAL PLAIN
crushing BOOLEAN OPTIONAL PLAIN
off_hand BOOLEAN OPTIONAL PLAIN
miss_type BYTE_ARRAY REQUIRED RLE_DICTIONARY
aura_type BYTE_ARRAY REQUIRED RLE_DICTIONARY
failed_type BYTE_ARRAY REQUIRED RLE_DICTIONARY
env_type BYTE_ARRAY REQUIRED RLE_DICTIONARY
item_name BYTE_ARRAY REQUIRED RLE_DICTIONARY
adv_present BOOLEAN REQUIRED PLAIN
adv_info_guid BYTE_ARRAY REQUIRED RLE_DICTIONARY
adv_owner_guid BYTE_ARRAY REQUIRED RLE_DICTIONARY
adv_current_hp INT64 OPTIONAL PLAIN
adv_max_hp INT64 OPTIONAL PLAIN
adv_attack_power INT64 OPTIONAL PLAIN
adv_spell_power INT64 OPTIONAL PLAIN
adv_armor INT64 OPTIONAL PLAIN
adv_absorb INT64 OPTIONAL PLAIN
adv_power_type INT64 OPTIONAL PLAIN
adv_current_power INT64 OPTIONAL PLAIN
adv_max_power INT64 OPTIONAL PLAIN
adv_power_cost INT64 OPTIONAL PLAIN
adv_position_x DOUBLE OPTIONAL PLAIN
adv_position_y DOUBLE OPTIONAL PLAIN
adv_ui_map_id INT64 OPTIONAL PLAIN
adv_facing DOUBLE OPTIONAL PLAIN
adv_level INT64 OPTIONAL PLAIN
raw BYTE_ARRAY REQUIRED PLAIN
error BYTE_ARRAY REQUIRED PLAIN
)";

struct ColumnWant {
  std::string name, type, repetition, encoding;
};

// Extraction skips the newlines as well as the spaces, so each round takes one line of four words.
// A line with a word too few would shift the ones after it, which the checks in expectFullSchema
// then show.
std::vector<ColumnWant> wantSchema() {
  std::vector<ColumnWant> out;
  std::istringstream in(kSchema);
  ColumnWant c;
  while (in >> c.name >> c.type >> c.repetition >> c.encoding) out.push_back(c);
  return out;
}

Event at(int64_t unix_nanos, int64_t line, int64_t offset) {
  Event e;
  e.Time = base::Time::FromUnixNanos(unix_nanos);
  e.Line = line;
  e.Offset = offset;
  e.Name = "SPELL_DAMAGE";
  e.Kind = Kind::kDamage;
  return e;
}

json read(const std::vector<Event>& events, std::string_view args = "") {
  auto doc = Marshal(events);
  // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return without a value and
  // this function returns one.
  EXPECT_TRUE(doc) << doc.error().message();
  if (!doc) return json();
  return testing::ReadDocument(*doc, args);
}

void expectFullSchema(const json& got) {
  const std::vector<ColumnWant> want = wantSchema();
  ASSERT_EQ(want.size(), 66u);
  // Written out instead of taken from kCreatedBy, so that a change to the constant fails here.
  EXPECT_EQ(got["created_by"], "lumivar-logs version 1(build schema-1)");
  ASSERT_EQ(got["schema"].size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const json& s = got["schema"][i];
    EXPECT_EQ(s["name"], want[i].name) << i;
    EXPECT_EQ(s["type"], want[i].type) << want[i].name;
    EXPECT_EQ(s["repetition"], want[i].repetition) << want[i].name;
    EXPECT_EQ(s["logical_type"], want[i].type == "BYTE_ARRAY" ? json("STRING") : json(nullptr))
        << want[i].name;
  }
}

TEST(ParquetTest, SchemaEncodingsAndCompressionAsReadersSeeThem) {
  SKIP_WITHOUT_PARQUET_READER();
  json got = read({at(1'700'000'000'000'000'000, 1, 0)}, "--rows=none");
  ASSERT_FALSE(got.is_null());
  expectFullSchema(got);
  const std::vector<ColumnWant> want = wantSchema();
  ASSERT_EQ(got["row_groups"].size(), 1u);
  const json& chunks = got["row_groups"][0]["columns"];
  ASSERT_EQ(chunks.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const json& c = chunks[i];
    EXPECT_EQ(c["name"], want[i].name);
    EXPECT_EQ(c["codec"], "ZSTD") << want[i].name;
    // With an optional plain column such as amount this gives PLAIN, RLE; a dictionary column such
    // as event gives PLAIN, RLE_DICTIONARY; line gives DELTA_BINARY_PACKED alone. JSON arrays
    // compare in order, so the order of the pushes counts.
    std::vector<std::string> encodings;  // in the order of the format's numbers
    if (want[i].encoding != "DELTA_BINARY_PACKED") encodings.push_back("PLAIN");  // values or dictionary
    if (want[i].repetition == "OPTIONAL") encodings.push_back("RLE");             // definition levels
    if (want[i].encoding != "PLAIN") encodings.push_back(want[i].encoding);
    EXPECT_EQ(c["encodings"], json(encodings)) << want[i].name;
    for (const json& page : c["pages"]) {
      // Pages that are not data pages hold the dictionary, whose values are plain whatever the
      // column's encoding.
      const bool data = page["type"] == "DATA_PAGE";
      EXPECT_EQ(page["encoding"], data ? want[i].encoding : "PLAIN") << want[i].name << " " << page["type"];
    }
  }
}

TEST(ParquetTest, NoEventsGiveTheSchemaAndNoRows) {
  SKIP_WITHOUT_PARQUET_READER();
  json got = read({});
  ASSERT_FALSE(got.is_null());
  expectFullSchema(got);
  EXPECT_EQ(got["num_rows"], 0);
  EXPECT_EQ(got["rows"], json::array());
}

TEST(ParquetTest, ValuesNullsAndZerosReadBack) {
  SKIP_WITHOUT_PARQUET_READER();
  // All cases go into one document, one row each, and want names only the columns a case is about.
  struct Case {
    const char* name;
    Event event;
    const char* want;  // the columns to check, as the reader gives them
  };
  std::vector<Case> cases;
  {
    Event e = at(1'700'000'000'123'456'789, 1, 512);
    // Flags with the top bit set show that 32-bit values are widened as unsigned: 0x80000000 must
    // read back as 2147483648.
    e.Source = {"Player-1-0A", "Ann", 0xFFFFFFFF, 0x80000000};
    e.Dest = {"Creature-0-1", "Boss", 0xa48, 0};
    e.Spell = {12345, "Fireball", 4};
    e.ExtraUnit = {"Pet-0-2", "Cat", 1, 2};
    e.ExtraSpell = {-1, "Falling", 1};
    e.Amount = {1000, true};
    e.Overkill = {-1, true};
    e.School = {4, true};
    // The pairs are value and presence, so this is a present false and must not become null.
    e.Critical = {false, true};
    e.OffHand = {true, true};
    e.MissType = "ABSORB";
    e.AuraType = "BUFF";
    e.FailedType = "Out of range";
    e.EnvType = "Lava";
    e.ItemName = "Sword";
    e.Scope = "AOE";  // neither the scope nor the supporter is a column
    e.Supporter = "Player-1-0B";
    cases.push_back({"every column of a damage line", e, R"({
      "time_unix_nano":1700000000123456789,"line":1,"offset":512,"event":"SPELL_DAMAGE","kind":"damage",
      "source_guid":"Player-1-0A","source_name":"Ann","source_flags":4294967295,"source_raid":2147483648,
      "dest_guid":"Creature-0-1","dest_name":"Boss","dest_flags":2632,"dest_raid":0,
      "spell_id":12345,"spell_name":"Fireball","spell_school":4,
      "extra_guid":"Pet-0-2","extra_name":"Cat","extra_flags":1,"extra_raid":2,
      "extra_spell_id":-1,"extra_spell_name":"Falling","extra_spell_school":1,
      "amount":1000,"base_amount":null,"overkill":-1,"school":4,"resisted":null,"item_id":null,
      "critical":false,"glancing":null,"crushing":null,"off_hand":true,
      "miss_type":"ABSORB","aura_type":"BUFF","failed_type":"Out of range","env_type":"Lava",
      "item_name":"Sword",
      "raw":"","error":""})"});
  }
  {
    Event e = at(2, 2, 2);
    e.Amount = {0, true};
    e.Critical = {false, false};
    cases.push_back({"a present zero is a zero, an absent value a null", e, R"({
      "amount":0,"overkill":null,"critical":null,"adv_present":false,"adv_info_guid":"","adv_owner_guid":"",
      "adv_current_hp":null,"adv_position_x":null,"adv_facing":null,"adv_level":null})"});
  }
  {
    Event e = at(3, 3, 3);
    // Only the presence flag is set; the numbers keep their zero defaults and must come out as 0,
    // not null.
    e.Adv.OK = true;
    cases.push_back({"an advanced block of zeros has zeros", e, R"({
      "adv_present":true,"adv_info_guid":"","adv_owner_guid":"","adv_current_hp":0,"adv_max_hp":0,
      "adv_attack_power":0,"adv_spell_power":0,"adv_armor":0,"adv_absorb":0,"adv_power_type":0,
      "adv_current_power":0,"adv_max_power":0,"adv_power_cost":0,"adv_position_x":0,"adv_position_y":0,
      "adv_ui_map_id":0,"adv_facing":0,"adv_level":0})"});
  }
  {
    Event e = at(4, 4, 4);
    // Filled by position. The 8 and 9 after armor's 7 belong to no column, so a member read from
    // the wrong place would show up as one of them in adv_absorb, which must be 10.
    e.Adv = {true,
             "Player-1-0A",
             "0000000000000000",
             90,
             100,
             5,
             6,
             7,
             8,
             9,
             10,
             0,
             11,
             12,
             13,
             -12.5,
             33.25,
             2222,
             3.14,
             80};
    cases.push_back({"an advanced block's values, versatility left out", e, R"({
      "adv_present":true,"adv_info_guid":"Player-1-0A","adv_owner_guid":"0000000000000000",
      "adv_current_hp":90,"adv_max_hp":100,"adv_attack_power":5,"adv_spell_power":6,"adv_armor":7,
      "adv_absorb":10,"adv_power_type":0,"adv_current_power":11,"adv_max_power":12,"adv_power_cost":13,
      "adv_position_x":-12.5,"adv_position_y":33.25,"adv_ui_map_id":2222,"adv_facing":3.14,
      "adv_level":80})"});
  }
  {
    Event e = at(5, 5, 5);
    e.Name = "SPELL_NEW";
    e.Kind = static_cast<Kind>(200);
    cases.push_back({"a kind number without a name", e, R"({"event":"SPELL_NEW","kind":"unknown"})"});
  }
  {
    Event e = at(6, 6, 6);
    e.Kind = Kind::kParseError;
    e.Raw = "6/1 20:00:00.000  SPELL_DAMAGE,bad";
    e.Error = "SPELL_DAMAGE has 2 fields, layout \"retail-v22\" allows [39]";
    cases.push_back({"a line that could not be decoded", e, R"({"kind":"parse_error",
      "raw":"6/1 20:00:00.000  SPELL_DAMAGE,bad",
      "error":"SPELL_DAMAGE has 2 fields, layout \"retail-v22\" allows [39]"})"});
  }
  {
    Event e = at(7, 7, 7);
    // JSON text cannot carry these bytes, so the reader gives them as hex: ff and fe never occur
    // in UTF-8, and c3 on its own lacks the byte that must follow it.
    e.Source.Name = "Bad\xff\xfeName";
    e.Raw = "\xc3";
    cases.push_back({"texts that are not UTF-8 keep their bytes", e, R"({
      "source_name":{"bytes_hex":"426164fffe4e616d65"},"raw":{"bytes_hex":"c3"}})"});
  }
  {
    // A default event has the zero time, written as 0; it sorts ahead of the other cases although
    // it comes late in the list.
    Event e;
    e.Line = 8;
    cases.push_back({"the zero time", e, R"({"time_unix_nano":0,"line":8})"});
  }
  {
    Event e = at(std::numeric_limits<int64_t>::max(), 9, std::numeric_limits<int64_t>::max());
    cases.push_back({"the last representable time", e,
                     R"({"time_unix_nano":9223372036854775807,"offset":9223372036854775807})"});
  }

  std::vector<Event> events;
  for (const Case& c : cases) events.push_back(c.event);
  json got = read(events);
  ASSERT_FALSE(got.is_null());
  ASSERT_EQ(got["rows"].size(), cases.size());
  for (const Case& c : cases) {
    const json* row = nullptr;  // each case has a line number of its own
    for (const json& r : got["rows"]) {
      if (r["line"] == c.event.Line) row = &r;
    }
    ASSERT_NE(row, nullptr) << c.name;
    const json want = json::parse(c.want);
    for (const auto& [key, value] : want.items()) EXPECT_EQ((*row)[key], value) << c.name << ": " << key;
  }
}

TEST(ParquetTest, RowsSortByTimeThenLineKeepingInputOrderOnTies) {
  SKIP_WITHOUT_PARQUET_READER();
  // Offsets name the events; the expected order is by (time, line), ties in input order.
  std::vector<Event> events = {
      at(2000, 10, 0),  //
      at(1000, 20, 1),  // a later line with an earlier time comes first
      at(2000, 10, 2),  // same time and line as offset 0: stays after it
      at(2000, 5, 3),   //
      Event(),          // the zero time: before every real time
      at(2000, 10, 5),  //
      at(-5, 1, 6),     // a time before 1970 sorts before the zero time's 0
  };
  events[4].Offset = 4;
  json got = read(events, "--columns=offset,time_unix_nano");
  ASSERT_FALSE(got.is_null());
  std::vector<int64_t> order;
  for (const json& r : got["rows"]) order.push_back(r["offset"]);
  EXPECT_EQ(order, (std::vector<int64_t>{6, 4, 1, 3, 0, 2, 5}));
}

// Kept events give the very document of the events they stand for, sorting included.
TEST(ParquetTest, KeptEventsWriteTheSameDocument) {
  const std::string units = "Player-1-0A,\"Src\",0x514,0x0,Creature-0-1-2-3-4-5,\"Dummy\",0xa48,0x0";
  // Besides a plain line there is one with an earlier stamp, one whose stamp cannot be read and
  // one named SPELL_MYSTERY, so the comparison covers more than well-formed lines in order.
  const std::vector<std::string> texts = {
      "4/21 21:15:47.000  SPELL_CAST_START," + units + ",133,\"Fireball\",0x4",
      "4/21 21:15:46.000  SPELL_CAST_SUCCESS," + units + ",133,\"Fireball\",0x4",  // earlier: sorts first
      "not a stamp  SPELL_CAST_START," + units + ",133,\"Fireball\",0x4",
      "4/21 21:15:47.000  SPELL_MYSTERY,1,2,3",
  };
  event::Decoder d(layout::RetailV16(), *base::Time::FromCivil({2024, 1, 1}, 0));
  std::vector<Event> events;
  event::KeptEvents kept;
  for (size_t i = 0; i < texts.size(); ++i) {
    // Both are read before Decode, which may change them; the kept list needs the state the line
    // was first decoded under to decode it the same way again.
    const base::Time clock = d.Time();
    const bool seen = d.Seen();
    const lexer::Line line = lexer::ParseLine(texts[i], int64_t(i * 200), int64_t(i + 1));
    events.push_back(d.Decode(line));
    kept.Add(line, events.back(), clock, seen);
  }
  // The lines are decoded again while Marshal runs, so the layout must be set by then and be the
  // one the first decoder used.
  kept.SetLayout(layout::RetailV16());
  auto want = Marshal(events);
  auto got = Marshal(kept);
  ASSERT_TRUE(want);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *want);
}

// The builder makes, from events given one at a time in log order, the document Write makes of the
// whole list, as long as no event comes more than a few hundred events after its place.
TEST(ParquetTest, BuilderMakesTheDocumentOfTheWholeList) {
  // The lines of a fight at the given milliseconds past 21:00, in log order; spell names `pad` bytes
  // longer than their own.
  auto linesAt = [](const std::vector<int>& ms, size_t pad = 0) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < ms.size(); ++i) {
      // Split into minutes, seconds and milliseconds past 21:00: 3'000'000 becomes 21:50:00.000.
      // Only the minutes field takes the overflow, so values must stay under an hour.
      const int t = ms[i];
      lines.push_back(fmt::format(
          "4/21 21:{:02}:{:02}.{:03}  SPELL_CAST_START,Player-1-0A{},\"Src{}\",0x514,0x0,Creature-0-1-2-3-4-5,"
          "\"Dummy\",0xa48,0x0,{},\"Spell {}{}\",0x4",
          t / 60000, t / 1000 % 60, t % 1000, i % 7, i % 7, 100 + i % 13, i % 13, std::string(pad, 'x')));
    }
    return lines;
  };
  // The whole-number division repeats each stamp: steady(3000, 3) gives 0, 0, 0, 1 and so on up to
  // 999, and the line number then decides between equal times.
  auto steady = [](size_t n, int every) {
    std::vector<int> ms;
    for (size_t i = 0; i < n; ++i) ms.push_back(static_cast<int>(i) / every);
    return ms;
  };
  // built says whether the builder is expected to finish the document or to give up because an
  // event comes too late.
  struct Case {
    std::string name;
    std::vector<int> ms;
    bool built;
    size_t pad = 0;
  };
  std::vector<Case> cases;
  cases.push_back({"no events", {}, true});
  cases.push_back({"in order, three to a millisecond", steady(3000, 3), true});
  // Rows go out in batches from a window of waiting events; here the last window's events run
  // round the end of the room they wait in.
  cases.push_back({"the last window wrapping round", steady(1200, 1), true});
  {
    std::vector<int> ms = steady(1200, 1);
    // Event 1150 gets the time of event 1000 but a higher line, so its place is right behind event
    // 1000.
    ms[1150] = ms[1000];
    cases.push_back({"an event 150 late in a wrapping last window", ms, true});
  }
  // Lines of 2 KB: the builder hands them on a few hundred at a time.
  cases.push_back({"long lines", steady(2000, 2), true, 2000});
  {
    // Every 97th event from the 300th on is 200 events late.
    std::vector<int> ms = steady(2000, 1);
    // Event 300 gets stamp 99 and belongs right behind event 99, its line being higher. As 200 is
    // no multiple of 97, the stamp copied from is never one that was itself moved.
    for (size_t i = 300; i < ms.size(); i += 97) ms[i] = ms[i - 200] - 1;
    cases.push_back({"events 200 late", ms, true});
  }
  {
    // The first event is far early: it waits until the end.
    std::vector<int> ms = steady(1500, 1);
    // 50 minutes on, while the other stamps end at 1499 ms: every later event sorts before it.
    ms[0] = 3'000'000;
    cases.push_back({"an event far early", ms, true});
  }
  {
    std::vector<int> ms = steady(1000, 1);
    // Event 900 belongs behind event 200, further back than the builder can still place it, so
    // only Write can make this document.
    ms[900] = ms[200];
    cases.push_back({"an event 700 late", ms, false});
  }
  {
    std::vector<int> ms = steady(600, 1);
    ms[599] = 0;
    cases.push_back({"the last event far late", ms, false});
  }

  const base::Time base = *base::Time::FromCivil({2024, 1, 1}, 0);
  // The events of `lines` decoded in order, and the same kept.
  auto decoded = [&](const std::vector<std::string>& lines, event::KeptEvents* kept) {
    // A fresh decoder for each list starts from the same clock, as in give, so both sides see the
    // same times.
    event::Decoder d(layout::RetailV16(), base);
    std::vector<Event> events;
    for (size_t i = 0; i < lines.size(); ++i) {
      const base::Time clock = d.Time();
      const bool seen = d.Seen();
      const lexer::Line line = lexer::ParseLine(lines[i], int64_t(i * 200), int64_t(i + 1));
      events.push_back(d.Decode(line));
      kept->Add(line, events.back(), clock, seen);
    }
    kept->SetLayout(layout::RetailV16());
    return events;
  };
  // Gives the builder the first `n` lines; they die as soon as they are given: it copies what it needs.
  auto give = [&](Builder& builder, const std::vector<std::string>& lines, size_t n) {
    // This decoder only supplies the clock and the seen flag; its events are dropped, as the
    // builder decodes the lines again by itself.
    event::Decoder d(layout::RetailV16(), base);
    builder.SetLayout(layout::RetailV16());
    for (size_t i = 0; i < n; ++i) {
      const base::Time clock = d.Time();
      const bool seen = d.Seen();
      const lexer::Line line = lexer::ParseLine(lines[i], int64_t(i * 200), int64_t(i + 1));
      d.Decode(line);
      builder.Add(line, clock, seen);
    }
  };
  // The same list, read back: its document and where each of its events stands.
  auto sameList = [](event::KeptEvents got, const event::KeptEvents& want, const std::string& name) {
    // A list handed over by a builder has no layout yet; taking got by value lets the function set
    // one without touching the caller's list.
    got.SetLayout(layout::RetailV16());
    ASSERT_EQ(got.size(), want.size()) << name;
    // Line and time are compared first to name the event that is out of place; the documents below
    // then cover all the other columns.
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got.LineAt(i), want.LineAt(i)) << name << " " << i;
      ASSERT_EQ(got.TimeAt(i), want.TimeAt(i)) << name << " " << i;
    }
    auto a = Marshal(got);
    auto b = Marshal(want);
    ASSERT_TRUE(a && b) << name;
    EXPECT_EQ(*a, *b) << name;
  };

  // One builder of each kind serves every case in turn: each Finish leaves it ready for the next
  // document. The keeping one goes on keeping the events after it gives up on the document.
  Builder builder;
  Builder keeping;
  keeping.KeepEvents();
  for (const Case& c : cases) {
    const std::vector<std::string> lines = linesAt(c.ms, c.pad);
    event::KeptEvents want_kept;
    const std::vector<Event> events = decoded(lines, &want_kept);
    // The reference comes from the decoded events, a path that shares neither KeptEvents nor
    // Builder.
    auto want = Marshal(events);
    ASSERT_TRUE(want) << c.name;
    for (Builder* b : {&builder, &keeping}) {
      const std::string name = c.name + (b == &keeping ? ", keeping" : "");
      give(*b, lines, lines.size());
      // Checked in the failing cases too: size counts what was given, even after the builder has
      // given up on the document.
      EXPECT_EQ(b->size(), lines.size()) << name;
      // The order is checked beside the caller: a builder may learn that it gave up only at Finish.
      if (c.built) {
        EXPECT_FALSE(b->Abandoned()) << name;
      }
      event::KeptEvents kept;
      auto got = b->Finish(&kept);
      EXPECT_EQ(b->size(), 0u) << name;
      // The list is checked before the result, because a keeping builder hands it over even when
      // the document failed.
      if (b == &keeping) {
        sameList(std::move(kept), want_kept, name);
      } else {
        EXPECT_TRUE(kept.empty()) << name;
      }
      if (!c.built) {
        EXPECT_FALSE(got) << name;
        continue;
      }
      ASSERT_TRUE(got) << name << ": " << got.error().message();
      EXPECT_EQ(*got, *want) << name;
    }
  }

  // Cleared midway, a builder forgets what it was given and makes the next document whole, with the
  // room it made for the first.
  {
    const std::vector<std::string> first = linesAt(steady(2500, 2));
    // Differs from first in length, times and padding, so anything left of the first document
    // would change the bytes.
    const std::vector<std::string> second = linesAt(steady(1300, 1), 40);
    event::KeptEvents want_kept;
    auto want = Marshal(decoded(second, &want_kept));
    ASSERT_TRUE(want);
    for (Builder* b : {&builder, &keeping}) {
      for (size_t n : {size_t{300}, size_t{2100}}) {
        const std::string name = "cleared after " + std::to_string(n) + (b == &keeping ? ", keeping" : "");
        give(*b, first, n);
        b->Clear();
        EXPECT_EQ(b->size(), 0u) << name;
        // give starts a new decoder on each call, so the second list does not depend on where the
        // first one stopped.
        give(*b, second, second.size());
        event::KeptEvents kept;
        auto got = b->Finish(&kept);
        ASSERT_TRUE(got) << name << ": " << got.error().message();
        EXPECT_EQ(*got, *want) << name;
        if (b == &keeping) {
          sameList(std::move(kept), want_kept, name);
        } else {
          EXPECT_TRUE(kept.empty()) << name;
        }
      }
    }
  }

  // Given up on midway, a keeping builder hands back the events given so far.
  const std::vector<std::string> lines = linesAt(steady(2500, 2));
  // With 0 events the list handed back must be empty and still usable by Marshal.
  for (size_t n : {size_t{0}, size_t{700}, size_t{2100}}) {
    const std::vector<std::string> first(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(n));
    event::KeptEvents want_kept;
    decoded(first, &want_kept);
    give(keeping, lines, n);
    sameList(keeping.Abandon(), want_kept, "abandoned after " + std::to_string(n));
    EXPECT_TRUE(keeping.Abandoned());
    // This failing call also ends the abandoned document and leaves the builder ready; without it
    // the next round's events would be ignored.
    EXPECT_FALSE(keeping.Finish());
  }
}

TEST(ParquetTest, LargeFightsSpanManyPagesAndDictionaryEntries) {
  SKIP_WITHOUT_PARQUET_READER();
  constexpr int kRows = 120'000;
  // More than 65,536, so dest_guid, which goes through all of them, has too many values for 16-bit
  // dictionary indexes.
  constexpr int kGuids = 70'000;
  std::vector<std::string> guids;
  guids.reserve(kGuids);
  for (int i = 0; i < kGuids; ++i) guids.push_back("Creature-0-3767-2549-" + std::to_string(100000 + i));
  std::vector<Event> events;
  events.reserve(kRows);
  for (int i = 0; i < kRows; ++i) {
    // One millisecond apart with rising lines, so sorting changes nothing and row i can be
    // compared with event i.
    Event e = at(1'700'000'000'000'000'000 + int64_t{i} * 1'000'000, i + 1, int64_t{i} * 120);
    // 70,000 is a multiple of 7, so this walks through 10,000 names 7 apart and repeats them 12
    // times.
    e.Source.GUID = guids[(i * 7) % kGuids];
    e.Dest.GUID = guids[i % kGuids];
    // Every fifth amount is absent, beginning with row 0, so the values stored are fewer than the
    // rows.
    e.Amount = {i, i % 5 != 0};
    events.push_back(e);
  }
  json got = read(events, "--columns=line,source_guid,amount");
  ASSERT_FALSE(got.is_null());
  EXPECT_EQ(got["num_rows"], kRows);
  for (const json& chunk : got["row_groups"][0]["columns"]) {
    int data_pages = 0;
    for (const json& page : chunk["pages"]) data_pages += page["type"] == "DATA_PAGE";
    EXPECT_GE(data_pages, 3) << chunk["name"];
  }
  ASSERT_EQ(got["rows"].size(), static_cast<size_t>(kRows));
  // ASSERT stops at the first wrong row instead of reporting up to 120,000 of them.
  for (int i = 0; i < kRows; ++i) {
    const json& r = got["rows"][i];
    ASSERT_EQ(r["line"], i + 1);
    ASSERT_EQ(r["source_guid"], guids[(i * 7) % kGuids]) << i;
    ASSERT_EQ(r["amount"], i % 5 != 0 ? json(i) : json(nullptr)) << i;
  }
}

TEST(ParquetTest, RowOfCopiesFieldsAsTheyStand) {
  Event e = at(10, 2, 3);
  e.Source.Flags = 0xFFFFFFFF;
  e.Total = {0, true};
  e.Adv.OK = false;
  e.Adv.CurrentHP = 5;  // ignored without the block
  // r looks into e, which lives to the end of the test; no document is made, so no reader is
  // needed.
  Row r = RowOf(e);
  EXPECT_EQ(r.source_flags, 4294967295);
  EXPECT_EQ(r.total, std::optional<int64_t>(0));
  EXPECT_EQ(r.amount, std::nullopt);
  EXPECT_FALSE(r.adv_present);
  EXPECT_EQ(r.adv_current_hp, std::nullopt);
  EXPECT_EQ(r.kind, "damage");
}

TEST(ParquetTest, SinkFailuresAreReturnedWrapped) {
  base::Error full("disk full");
  // Every write to this sink fails. With no events no rows are written, so the error comes out at
  // Close, whose step adds the prefix; Is must still find the sink's own error under it.
  auto s =
      Write([&](std::string_view) -> base::Status { return std::unexpected(full); }, std::vector<Event>{});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(full));
  EXPECT_EQ(s.error().message(), "parquet: close: disk full");
}

}  // namespace
}  // namespace logs::engine::parquet
