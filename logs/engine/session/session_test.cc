#include "logs/engine/session/session.h"

#include <random>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/testdata.h"

namespace logs::engine::session {
namespace {

const std::string& SampleLog() {
  static const std::string text = base::testing::ReadFile(LW_SAMPLE_LOG);
  return text;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line + "\n");
  return out;
}

std::string Join(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < lines.size(); ++i) out += lines[i];
  return out;
}

// Where the line holding `needle` starts in the sample, as a line index.
size_t LineIndex(const std::vector<std::string>& lines, std::string_view needle) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(needle) != std::string::npos) return i;
  }
  ADD_FAILURE() << "no line with " << needle;
  return 0;
}

Options Opts(bool keep = true) {
  Options o;
  o.ReportID = "report-1";
  o.Infer = true;
  o.KeepEvents = keep;
  o.Base = *base::Time::ParseRFC3339("2026-01-15T12:00:00Z");
  return o;
}

// A closed fight reduced to what must match between two readings of a log.
std::string Describe(const Closed& c) {
  std::string events;
  for (const auto& e : c.Events) events += std::to_string(e.Line) + ",";
  return fight::ToJSON(c.Fight) + "\n" + c.Summary.JSON + "\n" + std::to_string(c.Metrics.size()) + " rows\n" +
         events;
}

struct Reading {
  std::vector<std::string> closed;
  std::string health;
  int64_t events = 0;
};

void Collect(const Output& out, Reading* r) {
  for (const Closed& c : out.Closed) r->closed.push_back(Describe(c));
  r->events += int64_t(out.Events.size());
}

Reading ReadWhole(const std::string& log, Options o = Opts()) {
  Session s(std::move(o));
  Reading r;
  auto out = s.Feed(log, 0);
  EXPECT_TRUE(out);
  Collect(*out, &r);
  auto last = s.Close();
  EXPECT_TRUE(last);
  Collect(*last, &r);
  r.health = ToJSON(s.Health());
  return r;
}

// Reading a log whole must equal reading it up to `cut`, saving, restoring and feeding on from the replay
// offset, wherever the cut falls (inside a fight too).
// The health is compared too unless the log's clock jumps back (a restored session counts jumps afresh).
void CheckResume(const std::string& log, size_t cut, const Reading& want, bool health = true,
                 const Options& o = Opts()) {
  Session first(o);
  Reading got;
  auto a = first.Feed(std::string_view(log).substr(0, cut), 0);
  ASSERT_TRUE(a);
  Collect(*a, &got);
  auto state = first.State();
  ASSERT_TRUE(state) << state.error().message();
  auto replay = ReplayOffset(*state);
  ASSERT_TRUE(replay);
  ASSERT_LE(*replay, int64_t(cut));
  auto restored = Session::Restore(*state, o);
  ASSERT_TRUE(restored) << restored.error().message();
  // Feed from a little before the replay offset: bytes already taken in are skipped.
  const size_t from = size_t(std::max<int64_t>(0, *replay - 7));
  auto b = restored->Feed(std::string_view(log).substr(from), int64_t(from));
  ASSERT_TRUE(b);
  Collect(*b, &got);
  auto c = restored->Close();
  ASSERT_TRUE(c);
  Collect(*c, &got);
  got.health = ToJSON(restored->Health());
  EXPECT_EQ(got.closed, want.closed) << "cut at " << cut;
  if (health) {
    EXPECT_EQ(got.health, want.health) << "cut at " << cut;
  }
}

// State -> Restore -> State gives the same document.
void CheckStateRoundTrip(Session& s, const Options& o) {
  auto state = s.State();
  ASSERT_TRUE(state) << state.error().message();
  auto restored = Session::Restore(*state, o);
  ASSERT_TRUE(restored) << restored.error().message();
  auto again = restored->State();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *state);
}

TEST(Session, RetailV22EncounterEndToEnd) {
  const std::string& log = SampleLog();
  ASSERT_FALSE(log.empty());
  Session s(Opts());
  auto out = s.Feed(log, 0);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Consumed, int64_t(log.size()));
  EXPECT_EQ(out->Events.size(), 42u);
  // The encounter's trailing window ends before the last line, which closes it.
  ASSERT_EQ(out->Closed.size(), 1u);
  const Closed& c = out->Closed[0];
  EXPECT_EQ(c.Fight.Kind, fight::Kind::kEncounter);
  EXPECT_EQ(c.Fight.Name, "Vault Warden");
  EXPECT_EQ(c.Fight.EncounterID, 3001);
  EXPECT_TRUE(c.Fight.Kill);
  EXPECT_EQ(c.Fight.Index, 1);
  EXPECT_EQ(c.Fight.Players.size(), 2u);
  EXPECT_FALSE(c.Events.empty());
  EXPECT_EQ(c.Events.front().Line, c.Fight.StartLine);
  // The kept events are the events the call handed out for the same lines.
  for (const event::Event& k : c.Events) {
    const event::Event& e = out->Events.at(size_t(k.Line - 1));
    EXPECT_EQ(k.Line, e.Line);
    EXPECT_EQ(k.Offset, e.Offset);
    EXPECT_EQ(k.Time, e.Time);
    EXPECT_EQ(k.Kind, e.Kind);
    EXPECT_EQ(k.Name, e.Name);
    EXPECT_EQ(k.Source.GUID, e.Source.GUID);
    EXPECT_EQ(k.Dest.Name, e.Dest.Name);
    EXPECT_EQ(k.Amount, e.Amount);
    EXPECT_EQ(k.Adv.CurrentHP, e.Adv.CurrentHP);
    EXPECT_EQ(k.Scope, e.Scope);
    EXPECT_EQ(k.Effective(), e.Effective());
  }
  EXPECT_EQ(c.Summary.EncounterID, 3001);
  EXPECT_FALSE(c.Summary.JSON.empty());
  EXPECT_EQ(s.Offset(), int64_t(log.size()));

  auto last = s.Close();
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->Closed.empty());
  Health h = s.Health();
  EXPECT_EQ(h.Layout, "retail-v22");
  EXPECT_TRUE(h.LayoutVerified);
  EXPECT_FALSE(h.LayoutInferred);
  EXPECT_TRUE(h.AdvancedLogging);
  EXPECT_FALSE(h.MissingHeader);
  EXPECT_EQ(h.Lines, 42);
  EXPECT_EQ(h.ParseErrors, 0);
  EXPECT_TRUE(h.UnknownEvents.empty());
  EXPECT_EQ(h.HeaderRestarts, 0);
  EXPECT_EQ(ToJSON(h),
            R"({"engine_version":"0.6.5","layout":"retail-v22","layout_verified":true,"layout_inferred":false,)"
            R"("advanced_logging":true,"missing_header":false,"lines":42,"parse_errors":0,"unknown_events":{},)"
            R"("dropped_lines":0,"clock_jumps":0,"year_rollovers":0,"header_restarts":0})");
  EXPECT_EQ(s.Units().Players().size(), 2u);
}

// Documents made while the fights are read are the documents of their kept events, fed whole or in
// small pieces; a fight with an event too far out of order has none, and its kept events stay whole:
// the same as those of a session that makes no documents.
TEST(Session, DocumentsMadeWhileReadingAreThoseOfTheKeptEvents) {
  const std::vector<std::string> lines = SplitLines(SampleLog());
  const size_t swing = LineIndex(lines, "20:00:05.9000-5  SWING_DAMAGE");
  const size_t heal = LineIndex(lines, "20:00:06.3000-5  SPELL_HEAL");
  // Copies of the heal put before the swing, which comes that many events after its place.
  auto withHealsBefore = [&](size_t copies) {
    std::string log = Join(lines, 0, swing);
    for (size_t i = 0; i < copies; ++i) log += lines[heal];
    return log + Join(lines, swing, lines.size());
  };
  struct Case {
    std::string name;
    std::string log;
    bool made;
  };
  const std::vector<Case> cases = {
      {"the sample", SampleLog(), true},
      {"an event 100 late", withHealsBefore(100), true},
      {"an event 700 late", withHealsBefore(700), false},
  };
  for (const Case& c : cases) {
    Session plain(Opts());
    auto ref = plain.Feed(c.log, 0);
    ASSERT_TRUE(ref);
    ASSERT_EQ(ref->Closed.size(), 1u) << c.name;
    const event::KeptEvents& ref_events = ref->Closed[0].Events;
    for (size_t piece : {c.log.size(), size_t{777}}) {
      Options o = Opts();
      o.Documents = true;
      Session s(std::move(o));
      std::vector<Closed> closed;
      for (size_t at = 0; at < c.log.size(); at += piece) {
        auto out = s.Feed(std::string_view(c.log).substr(at, piece), int64_t(at));
        ASSERT_TRUE(out);
        for (Closed& f : out->Closed) closed.push_back(std::move(f));
      }
      auto last = s.Close();
      ASSERT_TRUE(last);
      for (Closed& f : last->Closed) closed.push_back(std::move(f));
      ASSERT_EQ(closed.size(), 1u) << c.name;
      const Closed& f = closed[0];
      auto want = parquet::Marshal(f.Events);
      ASSERT_TRUE(want) << c.name;
      EXPECT_GT(f.Events.size(), 30u) << c.name;
      ASSERT_EQ(f.Events.size(), ref_events.size()) << c.name;
      for (size_t i = 0; i < ref_events.size(); ++i) {
        ASSERT_EQ(f.Events.LineAt(i), ref_events.LineAt(i)) << c.name << " " << i;
        ASSERT_EQ(f.Events.TimeAt(i), ref_events.TimeAt(i)) << c.name << " " << i;
      }
      auto ref_doc = parquet::Marshal(ref_events);
      ASSERT_TRUE(ref_doc) << c.name;
      EXPECT_TRUE(*want == *ref_doc) << c.name;
      ASSERT_EQ(f.Document.has_value(), c.made) << c.name << ", pieces of " << piece;
      if (f.Document) {
        EXPECT_TRUE(*f.Document == *want) << c.name << ", pieces of " << piece;
      }
    }
  }
}

TEST(Session, KeepEventsOff) {
  Session s(Opts(false));
  auto out = s.Feed(SampleLog(), 0);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->Closed.size(), 1u);
  EXPECT_TRUE(out->Closed[0].Events.empty());
  EXPECT_EQ(out->Events.size(), 42u);  // the call's own events are handed out either way
}

// Fed in small pieces, the sample reads the same whether the events come as each call's list, as that
// list handed back and filled again, or through the callback (which leaves the list empty).
TEST(Session, EventsAsListRecycledListOrCallback) {
  const std::string& log = SampleLog();
  struct Read {
    std::vector<std::string> events;  // line, kind and name of each, in order
    std::vector<std::string> closed;
    std::string health;
  };
  auto describe = [](const event::Event& e) {
    return std::to_string(e.Line) + " " + std::string(event::String(e.Kind)) + " " + std::string(e.Name);
  };
  enum class Way { kList, kRecycle, kCallback };
  auto read = [&](Way way) {
    Read r;
    Options o = Opts();
    if (way == Way::kCallback) o.OnEvent = [&](const event::Event& e) { r.events.push_back(describe(e)); };
    Session s(std::move(o));
    auto take = [&](Output& out) {
      if (way == Way::kCallback) {
        EXPECT_TRUE(out.Events.empty());
      }
      for (const event::Event& e : out.Events) r.events.push_back(describe(e));
      for (const Closed& c : out.Closed) r.closed.push_back(Describe(c));
      if (way == Way::kRecycle) s.Recycle(std::move(out));
    };
    for (size_t at = 0; at < log.size(); at += 97) {
      auto out = s.Feed(std::string_view(log).substr(at, 97), int64_t(at));
      EXPECT_TRUE(out);
      if (out) take(*out);
    }
    auto last = s.Close();
    EXPECT_TRUE(last);
    if (last) take(*last);
    r.health = ToJSON(s.Health());
    return r;
  };
  const Read list = read(Way::kList);
  ASSERT_EQ(list.events.size(), 42u);
  ASSERT_EQ(list.closed.size(), 1u);
  for (Way way : {Way::kRecycle, Way::kCallback}) {
    const Read other = read(way);
    EXPECT_EQ(other.events, list.events);
    EXPECT_EQ(other.closed, list.closed);
    EXPECT_EQ(other.health, list.health);
  }
}

TEST(Session, WithoutHeaderWaitsForTheSampleBuffer) {
  auto lines = SplitLines(SampleLog());
  std::vector<std::string> body(lines.begin() + 1, lines.end());  // no header

  {  // a short log is decoded at Close
    Session s(Opts());
    auto out = s.Feed(Join(body, 0, 10), 0);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->Events.empty());
    EXPECT_EQ(s.Health().Lines, 0);
    EXPECT_FALSE(s.State());
    EXPECT_EQ(s.State().error().message(),
              "session: no layout has been settled yet, so there is nothing resumable: the stream has presented no "
              "header and fewer than the lines inference needs. Feed more input or Close the session first");
    auto last = s.Close();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Events.size(), 10u);
    Health h = s.Health();
    EXPECT_TRUE(h.MissingHeader);
    EXPECT_TRUE(h.LayoutInferred);
    EXPECT_EQ(h.Layout, "inferred");
    EXPECT_EQ(h.Lines, 10);
    EXPECT_TRUE(s.State());
  }
  {  // a long one once line 2000 arrives, all in that call
    std::string log;
    for (size_t i = 0; i < kSampleLines; ++i) log += body[i % body.size()];
    const size_t cut = log.size() - body[(kSampleLines - 1) % body.size()].size();
    Session s(Opts());
    auto first = s.Feed(std::string_view(log).substr(0, cut), 0);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->Events.empty());
    auto second = s.Feed(std::string_view(log).substr(cut), int64_t(cut));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Events.size(), kSampleLines);
    EXPECT_EQ(second->Events.front().Line, 1);
    EXPECT_TRUE(s.Health().MissingHeader);
  }
  {  // inference off: retail-v16
    Options o = Opts();
    o.Infer = false;
    Session s(std::move(o));
    ASSERT_TRUE(s.Feed(Join(body, 0, 5), 0));
    ASSERT_TRUE(s.Close());
    EXPECT_EQ(s.Health().Layout, "retail-v16");
    EXPECT_TRUE(s.Health().MissingHeader);
  }
  {  // inference off and a header of an unknown version: retail-v16 at once, no missing header
    Options o = Opts();
    o.Infer = false;
    Session s(std::move(o));
    auto out = s.Feed("4/21 21:15:47.123  COMBAT_LOG_VERSION,9,ADVANCED_LOG_ENABLED,1\n", 0);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Events.size(), 1u);
    EXPECT_EQ(s.Health().Layout, "retail-v16");
    EXPECT_FALSE(s.Health().MissingHeader);
  }
}

TEST(Session, UnknownHeaderVersionIsInferred) {
  auto lines = SplitLines(SampleLog());
  std::string log = "1/15/2026 20:00:00.0000-5  COMBAT_LOG_VERSION,20,ADVANCED_LOG_ENABLED,1,PROJECT_ID,7\n";
  for (size_t i = 1; i < kSampleLines; ++i) log += lines[1 + (i % (lines.size() - 1))];
  Session s(Opts());
  auto out = s.Feed(log, 0);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Events.size(), kSampleLines);
  Health h = s.Health();
  EXPECT_EQ(h.Layout, "inferred");
  EXPECT_TRUE(h.MissingHeader);
  auto state = s.State();
  ASSERT_TRUE(state);
  EXPECT_NE(state->find(R"("Version":20,"ProjectID":7)"), std::string::npos);
  CheckStateRoundTrip(s, Opts());

  // A name of a built-in standard event first logged after the sample is learned where it appears, inside
  // a fight too; the learned layout is saved, so resuming anywhere reads as reading whole.
  const size_t start = LineIndex(lines, "ENCOUNTER_START");
  std::string later = log + lines[start];
  const std::string summon =
      "1/15/2026 20:00:03.1000-5  SPELL_SUMMON,Player-1111-0A000001,\"Aldric-Stormreach\",0x512,0x0,"
      "Creature-0-1000-2657-100-99999-00000B0001,\"Imp\",0x2111,0x0,688,\"Summon Imp\",0x20\n";
  const size_t summon_at = later.size();
  later += summon;
  for (size_t i = start + 1; i < lines.size(); ++i) later += lines[i];
  Session whole(Opts());
  auto all = whole.Feed(later, 0);
  ASSERT_TRUE(all);
  ASSERT_TRUE(whole.Close());
  EXPECT_TRUE(whole.Health().UnknownEvents.empty()) << ToJSON(whole.Health());
  EXPECT_TRUE(std::any_of(all->Events.begin(), all->Events.end(),
                          [](const event::Event& e) { return e.Kind == event::Kind::kSummon; }));
  const Reading want = ReadWhole(later);
  for (size_t cut : {summon_at, summon_at + summon.size(), later.size() - 10}) {
    CheckResume(later, cut, want, /*health=*/false);
  }
  // An inferred layout holds the five prefixes and those of the built-in layouts; a saved copy with others is refused.
  auto j = nlohmann::ordered_json::parse(*state);
  j["layout"]["Prefixes"]["SPELL_X"] = 3;
  auto r = Session::Restore(j.dump(), Opts());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "session: invalid state: the saved layout \"inferred\" has prefixes no inferred layout has");
}

TEST(Session, HeaderRestartKeepsThePlayers) {
  auto lines = SplitLines(SampleLog());
  const size_t died = LineIndex(lines, "UNIT_DIED");
  Session s(Opts());
  ASSERT_TRUE(s.Feed(Join(lines, 0, died), 0));
  ASSERT_TRUE(s.Snapshot());
  ASSERT_TRUE(units::Get(&s.Units(), "Creature-0-1000-2657-100-220001-00000A0001"));
  const std::string restart = "1/15/2026 20:05:00.0000-5  " + lines[0].substr(lines[0].find("COMBAT_LOG_VERSION"));
  auto out = s.Feed(restart, s.Offset());
  ASSERT_TRUE(out);
  ASSERT_EQ(out->Closed.size(), 1u);
  EXPECT_FALSE(out->Closed[0].Fight.Kill);
  EXPECT_EQ(out->Closed[0].Fight.EndLine, int64_t(died));  // its own last line
  EXPECT_EQ(s.Health().HeaderRestarts, 1);
  EXPECT_FALSE(s.Snapshot());
  EXPECT_EQ(s.Units().Players().size(), 2u);
  EXPECT_FALSE(units::Get(&s.Units(), "Creature-0-1000-2657-100-220001-00000A0001"));
  ASSERT_TRUE(s.Feed(restart, s.Offset()));
  EXPECT_EQ(s.Health().HeaderRestarts, 2);
}

TEST(Session, QuietClosesAnEndedEncounterAfterTenSeconds) {
  auto lines = SplitLines(SampleLog());
  const size_t end = LineIndex(lines, "ENCOUNTER_END");
  Session s(Opts());
  ASSERT_TRUE(s.Feed(Join(lines, 0, end + 1), 0));
  EXPECT_TRUE(s.Quiet(std::chrono::milliseconds(9900)).Closed.empty());
  ASSERT_TRUE(s.Snapshot());
  Output out = s.Quiet(std::chrono::seconds(10));
  ASSERT_EQ(out.Closed.size(), 1u);
  EXPECT_EQ(out.Closed[0].Fight.EndLine, int64_t(end) + 2);  // one past the last line read
  EXPECT_EQ(out.Closed[0].Fight.EndOffset, s.Offset());
  EXPECT_TRUE(out.Closed[0].Fight.Kill);
  EXPECT_TRUE(s.Quiet(std::chrono::seconds(30)).Closed.empty());
}

TEST(Session, SnapshotFollowsTheOpenFight) {
  auto lines = SplitLines(SampleLog());
  const size_t start = LineIndex(lines, "ENCOUNTER_START");
  Session s(Opts());
  ASSERT_TRUE(s.Feed(Join(lines, 0, start), 0));
  EXPECT_FALSE(s.Snapshot());
  ASSERT_TRUE(s.Feed(lines[start] + lines[start + 1], s.Offset()));
  auto a = s.Snapshot();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Fight.InProgress);
  ASSERT_TRUE(s.Feed(lines[start + 2] + lines[start + 3], s.Offset()));
  auto b = s.Snapshot();
  ASSERT_TRUE(b);
  EXPECT_NE(a->Summary.JSON, b->Summary.JSON);
}

TEST(Session, FeedErrorsLeaveTheSessionAsItWas) {
  Session s(Opts());
  ASSERT_TRUE(s.Feed(SplitLines(SampleLog())[0], 0));
  auto bad = s.Feed("x\n", s.Offset() + 5);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(lexer::kErrChunkPastEnd));
  EXPECT_EQ(s.Health().Lines, 1);
}

TEST(Session, OverLongLineShowsInHealthBeforeClose) {
  Session s(Opts());
  ASSERT_TRUE(s.Feed(SplitLines(SampleLog())[0] + std::string(lexer::kMaxPending + 1, 'x'), 0));
  EXPECT_EQ(s.Health().DroppedLines, 1);
}

TEST(Session, AnyChunkingGivesTheSameResult) {
  std::vector<std::string> logs = {SampleLog()};
  if (auto dir = base::testing::RealLogsDir()) {
    std::string real = base::testing::ReadFile(*dir / "v22_12.0.5_mythicplus_extract.txt");
    if (!real.empty()) logs.push_back(real);
  }
  if (logs.size() < 2 && base::testing::InCI()) ADD_FAILURE() << "no v22 real log (required when CI=true)";
  std::mt19937 rng(3);
  for (const std::string& log : logs) {
    const Reading want = ReadWhole(log);
    for (int round = 0; round < 12; ++round) {
      Session s(Opts());
      Reading got;
      size_t pos = 0;
      while (pos < log.size()) {
        size_t len = std::uniform_int_distribution<size_t>(1, round < 6 ? 300 : 40000)(rng);
        auto out = s.Feed(std::string_view(log).substr(pos, len), int64_t(pos));
        ASSERT_TRUE(out);
        Collect(*out, &got);
        pos += len;
      }
      auto last = s.Close();
      ASSERT_TRUE(last);
      Collect(*last, &got);
      got.health = ToJSON(s.Health());
      ASSERT_EQ(got.closed, want.closed) << "round " << round;
      ASSERT_EQ(got.health, want.health);
      ASSERT_EQ(got.events, want.events);
    }
  }
}

TEST(Session, ResumeAnywhereEqualsReadingWhole) {
  const std::string& log = SampleLog();
  const Reading want = ReadWhole(log);
  ASSERT_EQ(want.closed.size(), 1u);
  // Until the header line is complete no layout is settled and there is nothing to save.
  const size_t header_end = log.find('\n') + 1;
  for (size_t cut = header_end; cut < log.size(); cut += 97) CheckResume(log, cut, want);
  CheckResume(log, log.size(), want);
}

TEST(Session, ResumeOnARealLog) {
  auto dir = base::testing::RealLogsDir();
  if (!dir) LW_SKIP_UNLESS_CI("no real logs");
  const std::string log = base::testing::ReadFile(*dir / "v22_12.0.5_mythicplus_extract.txt");
  if (log.empty()) LW_SKIP_UNLESS_CI("no v22 log");
  const Reading want = ReadWhole(log);
  ASSERT_GT(want.closed.size(), 10u);
  for (size_t cut : {log.size() / 7, log.size() / 3, log.size() / 2, log.size() * 5 / 6}) CheckResume(log, cut, want);
}

// Owners, flags and classes the registry learns late in a fight must not reach the fight's earlier lines
// when it is read again after a restore: pets' damage and threat stay where the first reading put them.
TEST(Session, ResumeInsideARaidFightEqualsReadingWhole) {
  auto dir = base::testing::RealLogsDir();
  if (!dir) LW_SKIP_UNLESS_CI("no real logs");
  std::string log = base::testing::ReadFile(*dir / "toreole_v20_11.0.0_aberrus_2bosses.txt");
  if (log.empty()) LW_SKIP_UNLESS_CI("no Aberrus log");
  const size_t end = log.find('\n', size_t(3) << 20);
  if (end != std::string::npos) log.resize(end + 1);
  Options o = Opts();
  o.Fight = fight::DefaultOptions();
  o.Summary = summary::DefaultOptions();
  o.Summary.Threat = std::make_shared<summary::BaseThreat>();
  o.Summary.SpecNames = &units::SpecNameByID();
  o.Units.ClassBySpec = units::ClassBySpecID();
  const Reading want = ReadWhole(log, o);
  ASSERT_FALSE(want.closed.empty());
  for (size_t cut : {size_t(1) << 20, size_t(3) << 19}) CheckResume(log, cut, want, true, o);
}

TEST(Session, StateInsideAFightRewindsToItsStart) {
  auto lines = SplitLines(SampleLog());
  const size_t start = LineIndex(lines, "ENCOUNTER_START");
  Session s(Opts());
  const std::string head = Join(lines, 0, start + 5);
  ASSERT_TRUE(s.Feed(head, 0));
  auto state = s.State();
  ASSERT_TRUE(state);
  auto j = nlohmann::ordered_json::parse(*state);
  const int64_t start_offset = int64_t(Join(lines, 0, start).size());
  EXPECT_EQ(j["replay_offset"], start_offset);
  EXPECT_FALSE(j["fight"].contains("open"));
  EXPECT_TRUE(j["lexer"]["pending"].is_null());
  EXPECT_EQ(j["lexer"]["offset"], start_offset);
  EXPECT_EQ(j["lexer"]["number"], int64_t(start));
  EXPECT_EQ(j["health"]["lines"], int64_t(start));
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("version", "layout_name", "layout", "lexer", "units", "fight", "clock",
                                           "clock_seen", "health", "header_seen", "replay_offset"));

  // No fight open: the replay offset is where the stream stands, pending bytes included.
  Session idle(Opts());
  ASSERT_TRUE(idle.Feed(lines[0] + "1/15/2026 20:00:00.0000-5  ZONE", 0));
  auto st2 = idle.State();
  ASSERT_TRUE(st2);
  EXPECT_EQ(*ReplayOffset(*st2), idle.Offset());
  auto restored = Session::Restore(*st2, Opts());
  ASSERT_TRUE(restored);
  auto out = restored->Feed("_CHANGE,1,\"Z\",0\n", idle.Offset());
  ASSERT_TRUE(out);
  ASSERT_EQ(out->Events.size(), 1u);
  EXPECT_EQ(out->Events[0].Line, 2);
  EXPECT_EQ(restored->Health().Layout, "retail-v22");
}

TEST(Session, AdvancedOffLayoutSurvivesRestore) {
  const std::string header =
      "1/15/2026 20:00:00.0000-5  COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,0,BUILD_VERSION,12.0.1,PROJECT_ID,1\n";
  const std::string damage =
      "1/15/2026 20:00:01.0000-5  SPELL_DAMAGE,Player-1111-0A000001,\"Aldric-Stormreach\",0x512,0x0,"
      "Creature-0-1000-2657-100-220001-00000A0001,\"Vault Warden\",0x10a48,0x0,133,\"Fireball\",0x4,"
      "45000,38000,-1,4,0,0,0,nil,nil,nil,ST\n";
  Session s(Opts());
  auto out = s.Feed(header + damage, 0);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->Events.size(), 2u);
  EXPECT_EQ(out->Events[1].Kind, event::Kind::kDamage);
  EXPECT_FALSE(s.Health().AdvancedLogging);
  auto state = s.State();
  ASSERT_TRUE(state);
  auto restored = Session::Restore(*state, Opts());
  ASSERT_TRUE(restored);
  auto again = restored->Feed(damage, *ReplayOffset(*state));
  ASSERT_TRUE(again);
  ASSERT_FALSE(again->Events.empty());
  for (const auto& e : again->Events) EXPECT_NE(e.Kind, event::Kind::kParseError) << e.Error;
  EXPECT_EQ(restored->Health().ParseErrors, 0);
  EXPECT_FALSE(restored->Health().AdvancedLogging);
}

TEST(Session, RestoreRefusesBadStates) {
  Session s(Opts());
  ASSERT_TRUE(s.Feed(SampleLog(), 0));
  const std::string good = *s.State();
  auto edit = [&](auto fn) {
    auto j = nlohmann::ordered_json::parse(good);
    fn(j);
    return j.dump();
  };
  struct Case {
    std::string state;
    std::string prefix;
  };
  const Case cases[] = {
      {"not json", "session: unmarshal state: "},
      {edit([](auto& j) { j["version"] = "0.6.4"; }), "session: state was written by engine \"0.6.4\", this is \"0.6.5\""},
      {edit([](auto& j) { j["replay_offset"] = -1; }), "session: invalid state: "},
      {edit([](auto& j) { j["replay_offset"] = 5; }), "session: invalid state: replay offset 5"},
      {edit([](auto& j) { j["lexer"]["offset"] = -3; }), "session: invalid state: "},
      {edit([](auto& j) { j["lexer"]["number"] = 999999999; }), "session: invalid state: "},
      {edit([](auto& j) { j["health"]["lines"] = 100000; }), "session: invalid state: "},
      {edit([](auto& j) { j["health"]["parse_errors"] = -1; }), "session: invalid state: "},
      {edit([](auto& j) { j["health"]["unknown_events"] = {{"X", 99999}}; }), "session: invalid state: "},
      {edit([](auto& j) { j["clock"] = "yesterday"; }), "session: invalid state: "},
      {edit([](auto& j) { j["layout"] = 7; }), "session: invalid state: "},
      {edit([](auto& j) {
         j["layout_name"] = "nope";
         j["layout"]["Name"] = "";
       }),
       "session: state names layout \"nope\", which is not registered"},
  };
  for (const Case& c : cases) {
    auto r = Session::Restore(c.state, Opts());
    ASSERT_FALSE(r) << c.state.substr(0, 80);
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
  }
  EXPECT_FALSE(ReplayOffset("not json"));
  EXPECT_TRUE(ReplayOffset("not json").error().message().starts_with("session: unmarshal state: "));

  // A saved copy of a registered layout must be that layout, or that layout with its advanced block
  // turned off by a header; an unknown name falls back to the options' layout.
  for (const std::string& bad : {edit([](auto& j) { j["layout"]["Verified"] = false; }),
                                 edit([](auto& j) { j["layout"] = nlohmann::ordered_json::object(); }),
                                 edit([](auto& j) { j["layout"]["Advanced"] = 17; })}) {
    auto r = Session::Restore(bad, Opts());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "session: invalid state: the saved layout is not the registered layout \"retail-v22\"");
  }
  auto without_copy = edit([](auto& j) { j["layout"] = nullptr; });
  EXPECT_TRUE(Session::Restore(without_copy, Opts())->Health().LayoutVerified);
  auto unknown = edit([](auto& j) {
    j["layout_name"] = "nope";
    j["layout"]["Name"] = "";
  });
  Options with_layout = Opts();
  with_layout.Layout = layout::RetailV16();
  EXPECT_EQ(Session::Restore(unknown, with_layout)->Health().Layout, "retail-v16");
}

TEST(Session, ExtremeZoneOffsetsSurviveTheState) {
  const std::string header =
      "1/15/2026 20:00:00.0000+23:59  COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,0,BUILD_VERSION,12.0.1,PROJECT_ID,1\n";
  auto damage = [](std::string_view stamp) {
    return std::string(stamp) +
           "  SPELL_DAMAGE,Player-1111-0A000001,\"Aldric-Stormreach\",0x512,0x0,"
           "Creature-0-1000-2657-100-220001-00000A0001,\"Vault Warden\",0x10a48,0x0,133,\"Fireball\",0x4,"
           "45000,38000,-1,4,0,0,0,nil,nil,nil,ST\n";
  };
  Session s(Opts());
  auto out = s.Feed(header + damage("1/15/2026 20:00:01.0000+23:59") + damage("1/15/2026 20:00:02.0000-23:59") +
                        damage("1/15/2026 20:00:03.0000+24"),
                    0);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->Events.size(), 4u);
  EXPECT_EQ(out->Events[1].Time.Offset(), 23 * 3600 + 59 * 60);
  EXPECT_EQ(out->Events[2].Time.Offset(), -(23 * 3600 + 59 * 60));
  EXPECT_EQ(out->Events[3].Kind, event::Kind::kParseError);
  CheckStateRoundTrip(s, Opts());
}

// Text that is not valid UTF-8 is kept as the state writes it, so the live and the restored session agree.
TEST(Session, InvalidUTF8SurvivesTheState) {
  auto lines = SplitLines(SampleLog());
  const std::string odd =
      "1/15/2026 20:00:02.0000-5  SPELL_AURA_APPLIED,Player-1111-0A0000\xff,\"Odd\xc3-Stormreach\",0x512,0x0,"
      "Player-1111-0A0000\xff,\"Odd\xc3-Stormreach\",0x512,0x0,21562,\"Power Word: Fortitude\",0x2,BUFF\n"
      "1/15/2026 20:00:02.0000-5  ZONE_CHANGE,2657,\"Gloam\xffhold\",16\n";
  const std::string head = lines[0] + odd;
  Session live(Opts());
  ASSERT_TRUE(live.Feed(head, 0));
  CheckStateRoundTrip(live, Opts());
  auto restored = Session::Restore(*live.State(), Opts());
  ASSERT_TRUE(restored);
  ASSERT_TRUE(live.Feed(odd, live.Offset()));
  ASSERT_TRUE(restored->Feed(odd, restored->Offset()));
  EXPECT_EQ(restored->Units().Size(), live.Units().Size());
  EXPECT_EQ(live.Units().Size(), 1u);
  EXPECT_EQ(*restored->State(), *live.State());
}

TEST(Session, UnknownEventsTableIsBounded) {
  auto lines = SplitLines(SampleLog());
  const size_t start = LineIndex(lines, "ENCOUNTER_START");
  const std::string stamp = "1/15/2026 20:00:02.9000-5  ";
  std::vector<std::string> log(lines.begin(), lines.begin() + long(start));
  const std::string long_name = "LONG_" + std::string(95, 'x') + "_EVENT";
  log.push_back(stamp + long_name + ",1\n");
  log.push_back(stamp + "BAD_\xff_EVENT,1\n");
  for (int i = 0; i < 300; ++i) log.push_back(stamp + "ODD_EVENT_" + std::to_string(i) + ",1\n");
  log.push_back(lines[start]);
  // Inside the fight: a name already counted, and one that finds the table full.
  log.push_back("1/15/2026 20:00:03.1000-5  ODD_EVENT_3,1\n");
  log.push_back("1/15/2026 20:00:03.1000-5  LATE_EVENT,1\n");
  log.insert(log.end(), lines.begin() + long(start) + 1, lines.end());
  const std::string text = Join(log, 0, log.size());

  const Reading want = ReadWhole(text);
  Session s(Opts());
  ASSERT_TRUE(s.Feed(text, 0));
  ASSERT_TRUE(s.Close());
  const Health h = s.Health();
  ASSERT_EQ(h.UnknownEvents.size(), kUnknownNames);
  EXPECT_EQ(h.UnknownEvents.at(long_name.substr(0, kUnknownNameBytes)), 1);
  EXPECT_EQ(h.UnknownEvents.at("BAD_\xef\xbf\xbd_EVENT"), 1);
  EXPECT_EQ(h.UnknownEvents.at("ODD_EVENT_3"), 2);
  EXPECT_FALSE(h.UnknownEvents.contains("LATE_EVENT"));
  EXPECT_EQ(h.Lines, int64_t(log.size()));

  // Saved inside the fight, the table is the one from before the fight; the session restored from it
  // counts on to the same table.
  size_t cut = 0;
  for (size_t i = 0; i < start + 305; ++i) cut += log[i].size();
  CheckResume(text, cut, want);
  Session open(Opts());
  ASSERT_TRUE(open.Feed(std::string_view(text).substr(0, cut), 0));
  auto j = nlohmann::ordered_json::parse(*open.State());
  EXPECT_EQ(j["health"]["unknown_events"]["ODD_EVENT_3"], 1);
  EXPECT_EQ(j["health"]["unknown_events"].size(), kUnknownNames);

  // A saved table cannot hold more than the session keeps.
  for (int i = 0; i < 300; ++i) j["health"]["unknown_events"]["MORE_" + std::to_string(i)] = 1;
  auto refused = Session::Restore(j.dump(), Opts());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("unknown_events"));
}

// The decoder reuses the last stamp's time for a repeated stamp; a closed fight's kept lines are decoded
// afresh from the fight's start. Both must give every line the same time, odd year-less stamps included.
TEST(Session, KeptEventsKeepTheLiveTimes) {
  auto damage = [](std::string_view stamp) {
    return std::string(stamp) +
           "  SPELL_DAMAGE,Player-1-A,\"A\",0x512,0x0,Creature-0-1-1-1-1-100-0001,\"Boss\",0x10a48,0x0,133,"
           "\"Fireball\",0x4,1000,900,-1,4,0,0,0,nil,nil,nil\n";
  };
  // The fight's first line repeats the stamp of the line before it, so the live decoder reuses that
  // line's time while the kept lines are read afresh.
  std::string log = "12/1 00:00:00.000  COMBAT_LOG_VERSION,16,ADVANCED_LOG_ENABLED,0,PROJECT_ID,1\n"
                    "2/29 1:00:00.000  ZONE_CHANGE,1,\"Z\",0\n";
  for (const char* stamp : {"2/29 1:00:00.000", "2/29 1:00:00.000", "2/29 1:00:02.000", "3/0 1:00:03.000",
                            "3/0 1:00:03.000", "2/29 1:00:05.000"}) {
    log += damage(stamp);
  }
  Options o = Opts();
  o.Base = *base::Time::ParseRFC3339("2023-12-01T00:00:00Z");
  Session s(o);
  auto out = s.Feed(log, 0);
  ASSERT_TRUE(out);
  auto last = s.Close();
  ASSERT_TRUE(last);
  std::vector<Closed> closed = std::move(out->Closed);
  for (Closed& c : last->Closed) closed.push_back(std::move(c));
  ASSERT_FALSE(closed.empty());
  size_t kept = 0;
  for (const Closed& c : closed) {
    for (const event::Event& k : c.Events) {
      const event::Event& e = out->Events.at(size_t(k.Line - 1));
      EXPECT_EQ(k.Time, e.Time) << "line " << k.Line;
      EXPECT_EQ(k.Kind, e.Kind) << "line " << k.Line;
      ++kept;
    }
  }
  EXPECT_EQ(kept, 6u);
  EXPECT_EQ(out->Events.at(2).Time.RFC3339(), "2024-02-29T01:00:00Z");
  EXPECT_EQ(s.Health().YearRollovers, 1);
}

TEST(Session, RestoreCountsFromZeroAgain) {
  // A yearless log whose clock jumps back: the jump is counted, and a restore starts the count over.
  const std::string log =
      "4/21 21:15:47.000  COMBAT_LOG_VERSION,16,ADVANCED_LOG_ENABLED,1,PROJECT_ID,1\n"
      "4/21 21:15:49.000  ZONE_CHANGE,1,\"Z\",0\n"
      "4/21 21:15:48.000  ZONE_CHANGE,1,\"Z\",0\n";
  Options o = Opts();
  o.Base = *base::Time::ParseRFC3339("2024-04-21T00:00:00Z");
  Session s(o);
  ASSERT_TRUE(s.Feed(log, 0));
  EXPECT_EQ(s.Health().ClockJumps, 1);
  auto restored = Session::Restore(*s.State(), o);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->Health().ClockJumps, 0);
  EXPECT_EQ(restored->Health().Lines, 3);
}

}  // namespace
}  // namespace logs::engine::session
