// Fight bundles: their exact bytes, read back by the fake service's own multipart reader, with an
// events part that an independent Parquet reader accepts.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "companion/internal/client/client.h"
#include "companion/internal/client/fake/fake.h"
#include "base/testing/testdata.h"
#include "logs/engine/parquet/parquet.h"
#include "logs/engine/parquet/testing_reader.h"

namespace client {
namespace {

namespace engine = logs::engine;

// Gives a real Parquet document of two events. A failed encoding is recorded as a test failure and
// returned as empty text, so the caller can go on to its own check.
std::string EventsDocument() {
  std::vector<engine::event::Event> events(2);
  for (int i = 0; i < 2; ++i) {
    // Times are in nanoseconds, so the second event lies one millisecond after the first.
    events[i].Time = base::Time::FromUnixNanos(1'700'000'000'000'000'000 + i * 1'000'000);
    events[i].Line = i + 1;
    events[i].Offset = i * 100;
    events[i].Name = "SPELL_DAMAGE";
    events[i].Kind = engine::event::Kind::kDamage;
  }
  auto doc = engine::parquet::Marshal(events);
  EXPECT_TRUE(doc) << doc.error().message();
  return doc ? *doc : std::string();
}

// A summary with one roster row. MetricsRowsOf takes the roster and DurationMS from it; the JSON
// member plays no part in the rows.
engine::summary::Summary SummaryWithRoster() {
  engine::summary::Summary s;
  s.DurationMS = 61000;
  s.JSON = R"({"fight_index":1,"note":"a\u003cb"})";
  engine::summary::RosterRow r;
  r.GUID = "Player-1-0001";
  r.Name = "Mary";
  r.Class = "Priest";
  r.Spec = "Holy";
  r.Role = "healer";
  r.ItemLevel = 480;
  // 1.5 and 20000.25 are exact in binary floating point, so the rates can be compared as text
  // without rounding.
  r.DPS = 1.5;
  r.HPS = 20000.25;
  r.DamageTaken = 7;
  r.ActiveMS = 60000;
  r.Deaths = 1;
  s.Roster.push_back(r);
  return s;
}

// A row draws on three places: the roster row for the player, the fight for encounter, difficulty,
// size and kill, and the summary for the duration.
TEST(MetricsRowsOf, OneRowPerRosterRowWithTheFightsFacts) {
  engine::fight::Fight f;
  f.EncounterID = 2902;
  f.Difficulty = 16;
  f.Size = 20;
  f.Kill = true;
  const auto rows = MetricsRowsOf(f, SummaryWithRoster());
  ASSERT_EQ(rows.size(), 1u);
  // Compared as text, so the key names, their order and the number format are all pinned.
  EXPECT_EQ(MetricsJSON(rows),
            R"([{"player_guid":"Player-1-0001","name":"Mary","class":"Priest","spec":"Holy","role":"healer",)"
            R"("ilvl":480,"metric_dps":1.5,"metric_hps":20000.25,"damage_taken":7,"active_ms":60000,"deaths":1,)"
            R"("encounter_id":2902,"difficulty":16,"size":20,"duration_ms":61000,"kill":true}])");
  // Without a roster there are no rows, even though the fight itself is filled in.
  EXPECT_TRUE(MetricsRowsOf(f, engine::summary::Summary{}).empty());
  EXPECT_EQ(MetricsJSON({}), "[]");
}

// Compares the whole document byte for byte first and then takes it apart again, so a change that
// both sides would tolerate still shows up.
TEST(FightBundle, GoldenBytesAndReadBack) {
  const std::string events = EventsDocument();
  ASSERT_FALSE(events.empty());
  FightBundle b{.Summary = R"({"fight_index":1})", .Events = events, .Metrics = {},
                .Raw = {.StartOffset = 10, .EndOffset = 2000, .SHA256 = SHA256("log bytes")}};
  auto enc = b.Encode();
  ASSERT_TRUE(enc) << enc.error().message();
  EXPECT_EQ(enc->ContentType, "multipart/form-data; boundary=lumivarwexal-fight-bundle");
  // Written out by hand and not built with Encode's own pieces. The three JSON parts end in an
  // added "\n", while the events part is followed directly by the line break of the next
  // delimiter.
  const std::string want =
      "--lumivarwexal-fight-bundle\r\n"
      "Content-Disposition: form-data; name=\"summary\"\r\n"
      "\r\n"
      "{\"fight_index\":1}\n"
      "\r\n--lumivarwexal-fight-bundle\r\n"
      "Content-Disposition: form-data; name=\"events\"; filename=\"events.parquet\"\r\n"
      "Content-Type: application/octet-stream\r\n"
      "\r\n" +
      events +
      "\r\n--lumivarwexal-fight-bundle\r\n"
      "Content-Disposition: form-data; name=\"metrics\"\r\n"
      "\r\n"
      "[]\n"
      "\r\n--lumivarwexal-fight-bundle\r\n"
      "Content-Disposition: form-data; name=\"raw_range\"\r\n"
      "\r\n"
      "{\"start_offset\":10,\"end_offset\":2000,\"sha256\":\"" +
      SHA256("log bytes") +
      "\"}\n"
      "\r\n--lumivarwexal-fight-bundle--\r\n";
  EXPECT_EQ(enc->Bytes, want);

  auto parts = fake::ParseMultipart(enc->Bytes, fake::BoundaryOf(enc->ContentType));
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 4u);
  EXPECT_EQ((*parts)[0].Name, "summary");
  // The "\n" belongs to the content. The "\r\n" after it belongs to the delimiter and must not
  // appear here.
  EXPECT_EQ((*parts)[0].Content, "{\"fight_index\":1}\n");
  EXPECT_EQ((*parts)[1].Name, "events");
  EXPECT_EQ((*parts)[1].FileName, "events.parquet");
  // Index 1 is the second header of the part, after Content-Disposition.
  EXPECT_EQ((*parts)[1].Headers.at(1), (std::pair<std::string, std::string>{"Content-Type", "application/octet-stream"}));
  EXPECT_EQ((*parts)[1].Content, events);
  EXPECT_EQ((*parts)[2].Name, "metrics");
  EXPECT_EQ((*parts)[2].Content, "[]\n");
  EXPECT_EQ((*parts)[3].Name, "raw_range");

  // The byte checks above have already run at this point, so a machine without the reader still
  // gets most of the test.
  SKIP_WITHOUT_PARQUET_READER();
  const auto doc = engine::parquet::testing::ReadDocument((*parts)[1].Content);
  EXPECT_EQ(doc["created_by"], engine::parquet::kCreatedBy);
  // The two rows are the two events built by EventsDocument.
  EXPECT_EQ(doc["num_rows"], 2);
}

// Python's email package, a reader written by others, takes the bundle apart the same way.
TEST(FightBundle, PythonEmailPackageReadsTheParts) {
  // A non-zero status means that python3 or its email package cannot be used here.
  if (std::system("python3 -c 'import email' >/dev/null 2>&1") != 0) LW_SKIP_UNLESS_CI("python3 unavailable");
  logs::engine::fight::Fight f;
  FightBundle b{.Summary = R"({"fight_index":1})", .Events = EventsDocument(),
                .Metrics = MetricsRowsOf(f, SummaryWithRoster()), .Raw = {.EndOffset = 5}};
  auto enc = b.Encode();
  ASSERT_TRUE(enc);
  const auto dir = std::filesystem::temp_directory_path();
  // The process id keeps the files of test runs going on at the same time apart.
  const std::string in = (dir / ("lw-bundle-" + std::to_string(::getpid()) + ".bin")).string();
  const std::string out = in + ".json";
  {
    std::ofstream o(in, std::ios::binary);
    // The email parser reads a whole message, so the content type goes in front as a header with a
    // blank line after it. Without it the parser would not know the boundary.
    o << "Content-Type: " << enc->ContentType << "\r\n\r\n" << enc->Bytes;
  }
  // The script reports a digest for each part and not the content, since the events part is binary
  // and has no direct form in JSON text.
  const std::string script =
      "import email, email.policy, hashlib, json, sys\n"
      "m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.HTTP)\n"
      "parts = [{'name': p.get_param('name', header='content-disposition'), 'file': p.get_filename(),\n"
      "          'type': p.get_content_type(), 'sha': hashlib.sha256(p.get_payload(decode=True)).hexdigest()}\n"
      "         for p in m.iter_parts()]\n"
      "json.dump({'defects': len(m.defects), 'parts': parts}, open(sys.argv[2], 'w'))\n";
  const std::string script_path = in + ".py";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before python3 runs it.
  std::ofstream(script_path) << script;
  ASSERT_EQ(std::system(("python3 " + script_path + " " + in + " " + out).c_str()), 0);
  std::ifstream got_in(out);
  const nlohmann::json got = nlohmann::json::parse(got_in);
  // Removed before the comparisons, so a mismatch below leaves no files behind.
  for (const auto& p : {in, out, script_path}) std::filesystem::remove(p);
  EXPECT_EQ(got["defects"], 0);
  ASSERT_EQ(got["parts"].size(), 4u);
  const std::string names[] = {"summary", "events", "metrics", "raw_range"};
  // The expected contents follow Encode's rule: a newline after each JSON part and none after the
  // events.
  const std::string contents[] = {b.Summary + "\n", b.Events, MetricsJSON(b.Metrics) + "\n", RawRangeJSON(b.Raw) + "\n"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got["parts"][i]["name"], names[i]);
    EXPECT_EQ(got["parts"][i]["sha"], SHA256(contents[i])) << names[i];
  }
  EXPECT_EQ(got["parts"][1]["file"], "events.parquet");
  EXPECT_EQ(got["parts"][1]["type"], "application/octet-stream");
}

TEST(FightBundle, RefusesContentHoldingTheDelimiter) {
  // The delimiter sits at the start of a line inside the events, where a reader would take it for
  // the end of the part.
  FightBundle b{.Summary = "{}", .Events = "PAR1\r\n--lumivarwexal-fight-bundle\r\nPAR1"};
  auto enc = b.Encode();
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().message(), "fight bundle: the events part holds the boundary line");
  // These rows put the delimiter at the very start of the content, after a lone LF and after a
  // lone CR.
  for (const char* bad : {"--lumivarwexal-fight-bundle", "PAR1\n--lumivarwexal-fight-bundle",
                          "PAR1\r--lumivarwexal-fight-bundle--"}) {
    b.Events = bad;
    EXPECT_FALSE(b.Encode()) << bad;
  }
  // The boundary's text inside a line is harmless.
  b.Events = "PAR1--lumivarwexal-fight-bundle";
  EXPECT_TRUE(b.Encode());
  b.Events = "x";
  // Events is harmless again, so the refusal can only come from the rate, which is not a number
  // and has no JSON form.
  b.Metrics.push_back(MetricsRow{.MetricDPS = std::nan("")});
  EXPECT_FALSE(b.Encode());
}

TEST(SHA256, LowerCaseHex) {
  // The well-known digest of empty input.
  EXPECT_EQ(SHA256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace client
