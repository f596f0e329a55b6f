// Every real log decodes without a crash; prints, per log, the events per kind and the health counts.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/testdata.h"
#include "logs/engine/event/event.h"
#include "logs/engine/layout/layout.h"
#include "logs/engine/lexer/lexer.h"

namespace logs::engine::event {
namespace {

struct Decoded {
  std::string layout;
  Tally tally;
  int64_t raw_missing = 0;  // unknown or parse-error events without their line
};

// Settles the layout the way a session does: the first header that names a built-in layout, else a
// layout inferred from the first 2000 lines; a later header that names one switches to it.
Decoded decodeLog(std::string_view bytes) {
  Decoded out;
  const base::Time base = base::Time::FromUnixNanos(1704067200LL * 1'000'000'000LL);  // 2024-01-01
  std::optional<Decoder> dec;
  std::vector<lexer::Line> sample;
  bool header_seen = false;

  auto handle = [&](const lexer::Line& line) {
    Event e = dec->Decode(line);
    out.tally.Add(e);
    if ((e.Kind == Kind::kUnknown || e.Kind == Kind::kParseError) && e.Raw != line.Raw) ++out.raw_missing;
    if (e.Kind == Kind::kHeader) {
      if (header_seen) {
        if (auto h = layout::ParseHeader(line)) {
          if (auto l = layout::Lookup(*h)) dec->SetLayout(*l);
        }
      }
      header_seen = true;
    }
  };
  auto settle = [&](const layout::Layout& l) {
    dec.emplace(l, base);
    for (const auto& s : sample) handle(s);
    sample.clear();
  };
  lexer::Lexer lx;
  auto onLine = [&](lexer::Line&& line) -> base::Status {
    if (dec) {
      handle(line);
      return base::Ok();
    }
    if (auto h = layout::ParseHeader(line)) {
      if (auto l = layout::Lookup(*h)) {
        settle(*l);
        handle(line);
        return base::Ok();
      }
    }
    sample.push_back(std::move(line));
    if (sample.size() == 2000) settle(layout::Infer(sample));
    return base::Ok();
  };
  EXPECT_TRUE(lx.Feed(bytes, 0, onLine).has_value());
  EXPECT_TRUE(lx.Flush(onLine).has_value());
  if (!dec) settle(layout::Infer(sample));
  out.layout = dec->Layout().Name;
  out.tally.ClockJumps = dec->ClockJumps();
  out.tally.YearRollovers = dec->Rollovers();
  return out;
}

TEST(RealLogs, DecodeEveryLog) {
  if (!base::testing::RealLogsDir()) GTEST_SKIP() << "real logs not present";
  for (const auto& path : base::testing::RealLogs()) {
    SCOPED_TRACE(path.filename().string());
    std::string bytes = base::testing::ReadFile(path);
    Decoded d = decodeLog(bytes);
    const Tally& t = d.tally;
    std::printf("%s layout=%s %s\n", path.filename().c_str(), d.layout.c_str(), t.JSON().c_str());
    EXPECT_GT(t.Lines, 0);
    EXPECT_EQ(d.raw_missing, 0);
    if (d.layout == "retail-v22") {
      EXPECT_LT(static_cast<double>(t.ParseErrors), 0.001 * static_cast<double>(t.Lines));
    }
  }
}

}  // namespace
}  // namespace logs::engine::event
