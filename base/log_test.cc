/*
 * Logs into a MemorySink and checks the stored JSON text: field order, the encoding of each kind
 * of value, the level threshold and escaping.
 */
#include "base/log.h"

#include <gtest/gtest.h>

namespace base::log {
namespace {

TEST(Log, RecordShapeAndOrder) {
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink, Level::kDebug);
  // The offset of 3600 seconds turns 22:13:20 UTC into 23:13:20+01:00 in the expected line.
  log.SetClock([] { return Time::FromUnixNanos(1'700'000'000'123'000'000, 3600); });
  Logger pipeline = log.With({{"component", "pipeline"}});
  // The component from With must come before these attributes, and the duration is written as
  // whole nanoseconds, 2000000000.
  pipeline.Warn("queue the fight", {{"report", "20240501-201531-0a1b2c3d"},
                                    {"fight", 3},
                                    {"err", Error("disk full")},
                                    {"ok", false},
                                    {"ratio", 0.5},
                                    {"wait", 2 * kSecond}});
  // Stops the test here if nothing was logged, before Lines()[0] would index an empty vector.
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_EQ(sink->Lines()[0],
            "{\"time\":\"2023-11-14T23:13:20.123+01:00\",\"level\":\"WARN\",\"msg\":\"queue the fight\","
            "\"component\":\"pipeline\",\"report\":\"20240501-201531-0a1b2c3d\",\"fight\":3,\"err\":\"disk full\","
            "\"ok\":false,\"ratio\":0.5,\"wait\":2000000000}");
  EXPECT_EQ(sink->WithMessage("queue the fight").size(), 1u);
  // A mere beginning of the message does not match.
  EXPECT_TRUE(sink->WithMessage("queue").empty());
}

TEST(Log, LevelsBelowTheMinimumAreDropped) {
  auto sink = std::make_shared<MemorySink>();
  // The default minimum is kInfo, 0, so Debug at -4 is dropped.
  Logger log(sink);
  log.Debug("hidden");
  log.Info("shown");
  log.Error("shown too");
  EXPECT_EQ(sink->Lines().size(), 2u);
  Logger().Error("nowhere");  // a logger without a sink drops everything
}

TEST(Log, TextIsEscaped) {
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink);
  log.Info("line\nbreak", {{"path", "a\"b\xff"}});
  const std::string line = sink->Lines().at(0);
  // The line break is stored as a backslash and an n, which keeps the record on one physical line.
  EXPECT_NE(line.find("\"msg\":\"line\\nbreak\""), std::string::npos);
  EXPECT_NE(line.find("\"path\":\"a\\\"b\\ufffd\""), std::string::npos);
}

}  // namespace
}  // namespace base::log
