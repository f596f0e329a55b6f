// Cuts every real log into fights (lexer, layout, decoder, registry and segmenter driven as a session
// drives them) and prints the fights, one JSON line each. Every ENCOUNTER_START that an
// ENCOUNTER_END follows (no other start or header between) must be one encounter fight with that end's
// kill flag, and every fight's byte range must start and end at line boundaries. Each log is cut twice:
// by GUID text alone, and with the registry's keys and a checkpoint at every fight start as the session
// does; both must give the same fights, units and checkpoints.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/testdata.h"
#include "logs/engine/event/event.h"
#include "logs/engine/event/testing/decode_log.h"
#include "logs/engine/fight/fight.h"
#include "logs/engine/lexer/lexer.h"
#include "logs/engine/units/units.h"

namespace logs::engine::fight {
namespace {

// Year-less logs are dated from a non-leap year here: one of them runs from 28 February into 1 March,
// which in a leap year reads as a day of silence and ends its encounter as a wipe.
constexpr base::Time kBase2023 = base::Time::FromUnixNanos(1672531200LL * 1'000'000'000LL);

struct Pair {
  int64_t start_line = 0;
  int64_t encounter_id = 0;
  bool kill = false;
};

struct Cut {
  std::vector<Fight> fights;
  std::vector<Pair> pairs;  // complete start/end pairs, as decoded
  int64_t raw_pairs = 0;    // the same, by event name alone
  int64_t units = 0;
};

Cut cutLog(std::string_view bytes) {
  Cut out;
  units::Registry reg(units::Options{units::ClassBySpecID()});
  Segmenter seg;
  units::Registry keyed_reg(units::Options{units::ClassBySpecID()});
  Segmenter keyed_seg;
  units::Registry plain_at_start(units::Options{units::ClassBySpecID()});  // reg as the open fight found it
  int64_t checkpoints = 0;
  auto compare = [&](const std::optional<Fight>& plain, const std::optional<Fight>& keyed) {
    ASSERT_EQ(plain.has_value(), keyed.has_value());
    if (plain) {
      EXPECT_EQ(ToJSON(*keyed), ToJSON(*plain));
    }
  };
  std::optional<Pair> pending;
  bool raw_pending = false;

  auto keep = [&](std::optional<Fight> f) {
    if (f) out.fights.push_back(std::move(*f));
  };
  const event::testing::DecodedLog log = event::testing::DecodeLog(
      bytes, kBase2023, [&](const lexer::Line&, event::Event&& ev, bool restart) {
        if (restart) {
          // A restart ends the open fight at the end of its last line, where this header starts.
          std::optional<Fight> flushed = seg.Flush(ev.Offset);
          compare(flushed, keyed_seg.Flush(ev.Offset));
          keep(std::move(flushed));
          reg = reg.Restarted();
          keyed_reg = keyed_reg.Restarted();
          checkpoints = 0;  // a restarted registry carries none
          pending.reset();
          raw_pending = false;
        }
        if (ev.Name == "ENCOUNTER_START") raw_pending = true;
        if (ev.Name == "ENCOUNTER_END" && raw_pending) {
          ++out.raw_pairs;
          raw_pending = false;
        }
        if (ev.Kind == event::Kind::kEncounterStart && ev.Encounter) {
          pending = Pair{ev.Line, ev.Encounter->ID, false};
        } else if (ev.Kind == event::Kind::kEncounterEnd && ev.Encounter && pending) {
          pending->kill = ev.Encounter->Kill;
          out.pairs.push_back(*pending);
          pending.reset();
        }
        const units::EventKeys keys = keyed_reg.Keys(ev);
        Fed keyed = keyed_seg.Feed(ev, keys);
        if (keyed.Took != nullptr && keyed.Started) {
          keyed_reg.Checkpoint();
          plain_at_start = reg;
          ++checkpoints;
        }
        const units::Observed ids = keyed_reg.Observe(ev, keys);
        EXPECT_EQ(ids.Source, keys.Source.ID == units::GUIDKey::kNoID ? ids.Source : keys.Source.ID);
        reg.Observe(ev);
        Fed plain = seg.Feed(ev);
        EXPECT_EQ(keyed.Started, plain.Started);
        EXPECT_EQ(keyed.Dropped, plain.Dropped);
        EXPECT_EQ(keyed.TookClosed, plain.TookClosed);
        EXPECT_EQ(keyed.Took != nullptr, plain.Took != nullptr);
        compare(plain.Closed, keyed.Closed);
        keep(std::move(plain.Closed));
      });
  EXPECT_TRUE(log.lexed);
  std::optional<Fight> last = seg.Flush(log.end_offset);
  compare(last, keyed_seg.Flush(log.end_offset));
  keep(std::move(last));
  EXPECT_EQ(keyed_reg.State(), reg.State());
  if (checkpoints > 0) {
    EXPECT_EQ(keyed_reg.CheckpointState(), plain_at_start.State());
  }
  out.units = static_cast<int64_t>(reg.Size());
  return out;
}

TEST(RealLogs, FightsOfEveryLog) {
  if (!base::testing::RealLogsDir()) LW_SKIP_UNLESS_CI("real logs not present");
  for (const auto& path : base::testing::RealLogs()) {
    SCOPED_TRACE(path.filename().string());
    std::string bytes = base::testing::ReadFile(path);
    Cut cut = cutLog(bytes);
    std::printf("== %s: %zu fights, %zu encounter pairs, %lld units\n", path.filename().c_str(), cut.fights.size(),
                cut.pairs.size(), static_cast<long long>(cut.units));
    int64_t last_index = 0;
    int64_t last_end = 0;
    if (cut.raw_pairs != static_cast<int64_t>(cut.pairs.size())) {
      // The decoder did not read some encounter lines (an inferred layout knows only the special
      // events its sample held); those encounters cannot end.
      std::printf("note: %lld ENCOUNTER_START/ENCOUNTER_END pairs by name, %zu decoded\n",
                  static_cast<long long>(cut.raw_pairs), cut.pairs.size());
    }
    for (const auto& f : cut.fights) {
      std::printf("%s\n", ToJSON(f).c_str());
      EXPECT_EQ(f.Index, last_index + 1);
      last_index = f.Index;
      EXPECT_FALSE(f.InProgress);
      // The byte range runs from a line's start to just past a line's end, and fights do not overlap.
      ASSERT_GE(f.StartOffset, last_end);
      ASSERT_LT(f.StartOffset, f.EndOffset) << ToJSON(f);
      ASSERT_LE(f.EndOffset, static_cast<int64_t>(bytes.size()));
      EXPECT_TRUE(f.StartOffset == 0 || bytes[f.StartOffset - 1] == '\n') << ToJSON(f);
      EXPECT_TRUE(f.EndOffset == static_cast<int64_t>(bytes.size()) || bytes[f.EndOffset - 1] == '\n')
          << ToJSON(f);
      last_end = f.EndOffset;
    }
    for (const auto& p : cut.pairs) {
      int found = 0;
      for (const auto& f : cut.fights) {
        if (f.Kind != Kind::kEncounter || f.StartLine != p.start_line) continue;
        ++found;
        EXPECT_EQ(f.EncounterID, p.encounter_id);
        EXPECT_EQ(f.Kill, p.kill) << ToJSON(f);
        if (p.kill) {
          EXPECT_EQ(f.BossHealthPct, 0);
        }
      }
      EXPECT_EQ(found, 1) << "encounter starting at line " << p.start_line;
    }
  }
}

}  // namespace
}  // namespace logs::engine::fight
