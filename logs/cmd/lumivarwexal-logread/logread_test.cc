#include "logs/cmd/lumivarwexal-logread/logread.h"

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/testdata.h"

namespace logs::cmd::logread {
namespace {

std::vector<nlohmann::ordered_json> JsonLines(const std::string& out) {
  std::vector<nlohmann::ordered_json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(nlohmann::ordered_json::parse(line));
  }
  return lines;
}

TEST(Logread, Args) {
  Options o;
  std::string error;
  EXPECT_TRUE(ParseArgs({"logread", "--summaries", "--kinds", "x.txt"}, &o, &error));
  EXPECT_EQ(o.path, "x.txt");
  EXPECT_TRUE(o.summaries);
  EXPECT_TRUE(o.kinds);
  EXPECT_TRUE(ParseArgs({"logread", "--parquet", "out"}, &o, &error));
  EXPECT_EQ(o.parquet_dir, "out");
  EXPECT_FALSE(ParseArgs({"logread", "--parquet"}, &o, &error));
  EXPECT_FALSE(ParseArgs({"logread", "a", "b"}, &o, &error));
  EXPECT_FALSE(ParseArgs({"logread", "--nope"}, &o, &error));
}

TEST(Logread, SampleLog) {
  for (bool flags : {false, true}) {
    Options o;
    o.path = DefaultLogPath("lumivarwexal-logread");
    o.chunk_bytes = 100;  // many small chunks
    o.summaries = o.kinds = flags;
    std::ostringstream out, err;
    ASSERT_EQ(logread::Run(o, out, err), 0) << err.str();
    auto lines = JsonLines(out.str());
    ASSERT_EQ(lines.size(), flags ? 4u : 2u) << out.str();
    EXPECT_EQ(lines[0]["kind"], "encounter");
    EXPECT_EQ(lines[0]["name"], "Vault Warden");
    if (flags) {
      EXPECT_TRUE(lines[1].contains("roster") || lines[1].is_object());
      EXPECT_EQ(lines[2]["damage"], 20);
    }
    const auto& health = lines.back();
    EXPECT_EQ(health["lines"], 42);
    EXPECT_EQ(health["layout"], "retail-v22");
    EXPECT_EQ(health["parse_errors"], 0);
  }
}

TEST(Logread, ParquetFolderGetsOneDocumentPerFight) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "logread-parquet";
  std::filesystem::remove_all(dir);
  Options o;
  o.path = DefaultLogPath("lumivarwexal-logread");
  o.parquet_dir = (dir / "nested").string();
  std::ostringstream out, err;
  ASSERT_EQ(logread::Run(o, out, err), 0) << err.str();
  const std::string doc = base::testing::ReadFile(dir / "nested" / "1.parquet");
  ASSERT_GT(doc.size(), 8u);
  EXPECT_EQ(doc.substr(0, 4), "PAR1");
  EXPECT_EQ(doc.substr(doc.size() - 4), "PAR1");
  EXPECT_FALSE(std::filesystem::exists(dir / "nested" / "2.parquet"));

  // A folder that cannot be made is an error, not a silent success.
  o.parquet_dir = "/proc/no-such-folder/x";
  std::ostringstream out2, err2;
  EXPECT_EQ(logread::Run(o, out2, err2), 1);
  std::filesystem::remove_all(dir);
}

TEST(Logread, MissingFile) {
  Options o;
  o.path = "/nonexistent/log.txt";
  std::ostringstream out, err;
  EXPECT_EQ(logread::Run(o, out, err), 1);
  EXPECT_NE(err.str().find("cannot open"), std::string::npos);
}

// Every real log reads end to end; the figures per log are printed for the record.
TEST(Logread, EveryRealLog) {
  auto logs = base::testing::RealLogs();
  if (logs.empty()) LW_SKIP_UNLESS_CI("no real logs");
  for (const auto& path : logs) {
    Options o;
    o.path = path.string();
    o.progress = false;
    std::ostringstream out, err;
    ASSERT_EQ(logread::Run(o, out, err), 0) << path << ": " << err.str();
    auto lines = JsonLines(out.str());
    ASSERT_FALSE(lines.empty()) << path;
    const auto& h = lines.back();
    EXPECT_GT(h["lines"].get<int64_t>(), 0) << path;
    EXPECT_FALSE(h["layout"].get<std::string>().empty()) << path;
    int64_t unknown = 0;
    for (auto& [name, n] : h["unknown_events"].items()) unknown += n.get<int64_t>();
    std::cout << path.filename().string() << ": layout " << h["layout"].get<std::string>() << ", lines "
              << h["lines"] << ", parse errors " << h["parse_errors"] << ", unknown " << unknown << ", fights "
              << lines.size() - 1 << "\n";
  }
}

}  // namespace
}  // namespace logs::cmd::logread
