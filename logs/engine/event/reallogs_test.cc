// Every real log decodes without a crash; prints, per log, the events per kind and the health counts.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/testdata.h"
#include "logs/engine/event/event.h"
#include "logs/engine/event/testing/decode_log.h"
#include "logs/engine/lexer/lexer.h"

namespace logs::engine::event {
namespace {

struct Decoded {
  std::string layout;
  Tally tally;
  int64_t raw_missing = 0;  // unknown or parse-error events without their line
};

// Runs the log through one decode pass and tallies each event as it arrives, so only counts
// outlive the callback. Clock jumps and year rollovers come from the pass as a whole, hence the
// copy afterwards.
Decoded decodeLog(std::string_view bytes) {
  Decoded out;
  const testing::DecodedLog log =
      testing::DecodeLog(bytes, testing::kBase2024, [&](const lexer::Line& line, Event&& e, bool) {
        out.tally.Add(e);
        // Compared with the lexer's own line, so a cut or altered copy counts as missing just as
        // an empty one does.
        if ((e.Kind == Kind::kUnknown || e.Kind == Kind::kParseError) && e.Raw != line.Raw) ++out.raw_missing;
      });
  EXPECT_TRUE(log.lexed);
  out.layout = log.layout;
  out.tally.ClockJumps = log.clock_jumps;
  out.tally.YearRollovers = log.rollovers;
  return out;
}

TEST(RealLogs, DecodeEveryLog) {
  if (!base::testing::RealLogsDir()) LW_SKIP_UNLESS_CI("real logs not present");
  for (const auto& path : base::testing::RealLogs()) {
    SCOPED_TRACE(path.filename().string());
    std::string bytes = base::testing::ReadFile(path);
    Decoded d = decodeLog(bytes);
    const Tally& t = d.tally;
    std::printf("%s layout=%s %s\n", path.filename().c_str(), d.layout.c_str(), t.JSON().c_str());
    EXPECT_GT(t.Lines, 0);
    EXPECT_EQ(d.raw_missing, 0);
    if (d.layout == "retail-v22") {
      // The bound is strict: of 50,000 lines, 49 errors pass and 50 fail, and in a log under 1000
      // lines a single error is too many.
      EXPECT_LT(static_cast<double>(t.ParseErrors), 0.001 * static_cast<double>(t.Lines));
    }
  }
}

}  // namespace
}  // namespace logs::engine::event
