// The summary over the real version-22 logs: every closed fight's damage done per player must equal a
// plain sum of the fight's own log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/testdata.h"
#include "logs/engine/event/event.h"
#include "logs/engine/fight/fight.h"
#include "logs/engine/layout/layout.h"
#include "logs/engine/lexer/lexer.h"
#include "logs/engine/summary/summary.h"
#include "logs/engine/summary/test_util.h"
#include "logs/engine/units/units.h"

namespace logs::engine::summary {
namespace {

// One closed fight with two snapshots taken from the same accumulator, so a test can tell whether
// taking the first one changed anything.
struct ClosedFight {
  fight::Fight fight;
  Summary summary;
  std::string again;  // a second snapshot of the closed fight
};

// Lexes the whole text in one Feed and a final Flush. A lexer error fails the test through EXPECT,
// yet the lines gathered until then are still returned.
std::vector<lexer::Line> readLines(const std::string& text) {
  std::vector<lexer::Line> lines;
  lexer::Lexer lx;
  auto keep = [&](lexer::Line&& l) -> base::Status {
    lines.push_back(std::move(l));
    return base::Ok();
  };
  EXPECT_TRUE(lx.Feed(text, 0, keep).has_value());
  EXPECT_TRUE(lx.Flush(keep).has_value());
  return lines;
}

// Drives registry, segmenter and accumulators the way the log session does.
std::vector<ClosedFight> summarise(const std::vector<lexer::Line>& lines, const layout::Layout& lay,
                                   int64_t stream_end) {
  units::Registry reg(units::Options{units::ClassBySpecID()});
  fight::Segmenter seg;
  event::Decoder dec(lay, base::Time::FromUnixNanos(int64_t{1704067200} * 1'000'000'000));  // 2024
  std::optional<Accumulator> acc;
  std::vector<ClosedFight> out;
  // Without an accumulator a closed fight is left out. Both snapshots are taken before the reset,
  // which frees the slot for the next fight.
  auto finish = [&](const fight::Fight& f) {
    if (acc) {
      Summary first = acc->Snapshot("0.6.5", f);
      std::string again = acc->Snapshot("0.6.5", f).JSON;
      out.push_back({f, std::move(first), std::move(again)});
    }
    acc.reset();
  };
  Options opt;
  opt.Registry = &reg;
  opt.SpecNames = &units::SpecNameByID();
  for (const auto& line : lines) {
    const event::Event ev = dec.Decode(line);
    reg.Observe(ev);
    const fight::Fed fed = seg.Feed(ev);
    // The order of these steps allows for one event that ends a fight and starts the next: an
    // event belonging to the closing fight is added before finish takes the snapshots, and finish
    // empties acc before Started fills it again.
    if (fed.TookClosed && acc) acc->Add(ev);
    if (fed.Closed) finish(*fed.Closed);
    if (fed.Dropped) acc.reset();
    if (fed.Started) {
      acc.emplace(opt);
      acc->Start(seg.OpenRecord()->Start);
    }
    if (acc && fed.Took != nullptr) acc->Add(ev);
  }
  // A fight still open at the end of the input is closed there and reported like the others.
  if (auto last = seg.Flush(stream_end)) finish(*last);
  return out;
}

// The plain sum: effective damage (amount less positive overkill) of every "..._DAMAGE" line between
// units on opposed sides, by the dealer's owner as the line's own advanced block names it.
std::map<std::string, int64_t> plainDamageDone(const std::vector<lexer::Line>& lines, const fight::Fight& f) {
  constexpr size_t kAdvancedFields = 19;
  std::map<std::string, int64_t> sum;
  for (const auto& line : lines) {
    if (line.Offset < f.StartOffset || line.Offset >= f.EndOffset) continue;
    const auto& p = line.Params;
    if (p.empty()) continue;
    const std::string_view name = p[0];
    if (!name.ends_with("_DAMAGE") || name.starts_with("ENVIRONMENTAL")) continue;
    // Swing lines lack the three spell fields. The advanced block therefore starts at index 9 for
    // a swing and 12 for a spell, and the amount, 19 fields later, is at 28 or 31.
    const size_t prefix = name.starts_with("SWING") ? 0 : 3;
    const size_t adv = 9 + prefix;
    const size_t amount_at = adv + kAdvancedFields;
    // The overkill at amount_at + 2 is the last field read, so lines too short to hold it are
    // passed over.
    if (p.size() < amount_at + 3) continue;
    const uint32_t src_flags = std::stoul(std::string(p[3]), nullptr, 16);
    const uint32_t dst_flags = std::stoul(std::string(p[7]), nullptr, 16);
    if (units::SameSide(src_flags, dst_flags)) continue;
    const int64_t amount = std::stoll(std::string(p[amount_at]));
    const int64_t overkill = std::stoll(std::string(p[amount_at + 2]));
    std::string owner(p[1]);
    // The block's owner counts only when the block describes the source itself; if it describes
    // another unit, or the owner is the all-zero GUID, the damage stays with the source.
    if (p[adv] == p[1] && p[adv + 1] != "0000000000000000") owner = std::string(p[adv + 1]);
    // An amount of 500 with overkill 120 adds 380; a negative overkill leaves the 500 whole.
    sum[owner] += amount - std::max<int64_t>(overkill, 0);
  }
  return sum;
}

TEST(RealLogs, DamageDoneEqualsThePlainSumOfTheLines) {
  const auto dir = base::testing::RealLogsDir();
  if (!dir) LW_SKIP_UNLESS_CI("no real logs");
  int files = 0;
  int64_t compared = 0;
  for (const auto& entry : std::filesystem::directory_iterator(*dir)) {
    if (!entry.path().filename().string().starts_with("v22_")) continue;
    ++files;
    SCOPED_TRACE(entry.path().filename().string());
    const std::string text = base::testing::ReadFile(entry.path());
    const std::vector<lexer::Line> lines = readLines(text);
    ASSERT_FALSE(lines.empty());
    // This test insists on a header in the first line and a known layout, since plainDamageDone
    // relies on fixed field positions.
    const auto header = layout::ParseHeader(lines.front());
    ASSERT_TRUE(header.has_value());
    const auto lay = layout::Lookup(*header);
    ASSERT_TRUE(lay.has_value());
    const std::vector<ClosedFight> fights = summarise(lines, *lay, static_cast<int64_t>(text.size()));
    ASSERT_FALSE(fights.empty());
    for (const auto& cf : fights) {
      SCOPED_TRACE(cf.fight.Index);
      const std::map<std::string, int64_t> want = plainDamageDone(lines, cf.fight);
      const auto doc = testing::Parse(cf.summary);
      std::map<std::string, int64_t> got;
      for (const auto& row : doc["damage_done"]) {
        const std::string guid = row["guid"];
        if (guid.starts_with("Player-")) got[guid] = row["effective"];
      }
      // Both sides are cut down to player GUIDs, since the plain sum can also hold other dealers.
      // The map comparison then fails on a missing or extra player as well as on a wrong total.
      std::map<std::string, int64_t> want_players;
      for (const auto& [guid, n] : want) {
        if (guid.starts_with("Player-")) want_players[guid] = n;
      }
      EXPECT_EQ(got, want_players);
      compared += static_cast<int64_t>(got.size());
    }
  }
  if (files == 0) LW_SKIP_UNLESS_CI("no v22 logs");
  // Guards against passing with nothing compared, which would happen if both maps were empty for
  // every fight.
  EXPECT_GT(compared, 0) << "no player dealt damage in any fight";
}

// Every real log, whatever its dialect, summarises without a fault; each closed fight's summary is valid
// JSON, stable under a second snapshot, and lists its players in the roster.
TEST(RealLogs, EveryLogSummarises) {
  const auto dir = base::testing::RealLogsDir();
  if (!dir) LW_SKIP_UNLESS_CI("no real logs");
  for (const auto& entry : std::filesystem::directory_iterator(*dir)) {
    if (entry.path().extension() != ".txt") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const std::string text = base::testing::ReadFile(entry.path());
    const std::vector<lexer::Line> lines = readLines(text);
    if (lines.empty()) continue;
    std::optional<layout::Layout> lay;
    // The search ends at the first line that parses as a header, even if Lookup knows no layout
    // for it; lay is then empty and the fallback below applies.
    for (const auto& line : lines) {
      if (auto header = layout::ParseHeader(line)) {
        lay = layout::Lookup(*header);
        break;
      }
    }
    if (!lay) lay = layout::RetailV16();
    const auto fights = summarise(lines, *lay, static_cast<int64_t>(text.size()));
    for (const auto& cf : fights) {
      SCOPED_TRACE(cf.fight.Index);
      EXPECT_EQ(cf.again, cf.summary.JSON);
      const auto doc = testing::Parse(cf.summary);
      EXPECT_EQ(doc["roster"].size(), cf.fight.Players.size());
      EXPECT_GE(doc["duration_ms"].get<int64_t>(), 0);
    }
  }
}

}  // namespace
}  // namespace logs::engine::summary
