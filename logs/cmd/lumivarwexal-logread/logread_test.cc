#include "logs/cmd/lumivarwexal-logread/logread.h"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/testdata.h"

namespace logs::cmd::logread {
namespace {

nlohmann::ordered_json LastJson(const std::string& out) {
  std::string last;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) last = line;
  }
  return nlohmann::ordered_json::parse(last);
}

TEST(Logread, Args) {
  Options o;
  std::string error;
  EXPECT_TRUE(ParseArgs({"logread", "x.txt"}, &o, &error));
  EXPECT_EQ(o.path, "x.txt");
  EXPECT_FALSE(ParseArgs({"logread", "a", "b"}, &o, &error));
  EXPECT_FALSE(ParseArgs({"logread", "--nope"}, &o, &error));
}

TEST(Logread, SampleLog) {
  Options o;
  o.path = DefaultLogPath("lumivarwexal-logread");
  o.chunk_bytes = 100;  // many small chunks
  std::ostringstream out, err;
  ASSERT_EQ(logread::Run(o, out, err), 0) << err.str();
  auto j = LastJson(out.str());
  EXPECT_EQ(j["lines"], 42);
  EXPECT_EQ(j["layout"], "retail-v22");
  EXPECT_EQ(j["stamp_errors"], 0);
  EXPECT_EQ(j["first_time"], "2026-01-15T20:00:00-05:00");
}

TEST(Logread, MissingFile) {
  Options o;
  o.path = "/nonexistent/log.txt";
  std::ostringstream out, err;
  EXPECT_EQ(logread::Run(o, out, err), 1);
  EXPECT_NE(err.str().find("cannot open"), std::string::npos);
}

TEST(Logread, EveryRealLog) {
  auto logs = base::testing::RealLogs();
  if (logs.empty()) GTEST_SKIP() << "no real logs";
  for (const auto& path : logs) {
    Options o;
    o.path = path.string();
    o.progress = false;
    std::ostringstream out, err;
    ASSERT_EQ(logread::Run(o, out, err), 0) << path << ": " << err.str();
    auto j = LastJson(out.str());
    EXPECT_GT(j["lines"].get<int64_t>(), 0) << path;
    EXPECT_FALSE(j["layout"].get<std::string>().empty()) << path;
    EXPECT_EQ(j["stamp_errors"], 0) << path;
    std::cout << path.filename().string() << ": " << out.str();
  }
}

}  // namespace
}  // namespace logs::cmd::logread
