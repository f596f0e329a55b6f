/*
 * Checks the log writer and the logger built over it against real files in a scratch folder,
 * looking at what ends up in the current file and in the previous generation. The rolling tests
 * open the log with a limit of 10 bytes, so a few letters are enough to reach or pass it, and the
 * expected contents can be counted by hand. The last test goes through New instead, with a memory
 * sink in place of standard error, and compares that sink with the lines in the file.
 */
#include "companion/internal/logging/logging.h"

#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/testing/testdata.h"

namespace logging {
namespace {

namespace fs = std::filesystem;

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
  }
  fs::path current() const { return dir_ / "companion.log"; }
  fs::path previous() const { return dir_ / "companion.log.1"; }
  // A file that cannot be read gives nullopt, so comparing with nullopt checks that a generation
  // is absent, while "" means that it exists and is empty.
  std::optional<std::string> read(const fs::path& p) const {
    auto data = base::file::ReadFile(p);
    return data ? std::optional<std::string>(*data) : std::nullopt;
  }
  base::testing::ScratchDir scratch_{"logging"};
  fs::path dir_;
};

// The last case traced with the limit of 10: "aaaa", "bbbb" and "cc" fill the file to exactly 10,
// so "d" rolls. "d" and the nine letters "e" make 10 again, so "f" rolls a second time, and
// "aaaabbbbcc" is replaced as the previous generation.
TEST_F(LoggingTest, RollsAtTheBoundary) {
  struct Case {
    const char* name;
    std::optional<std::string> before, before_previous;
    std::vector<std::string> writes;
    std::string want;
    std::optional<std::string> want_previous;  // nullopt: no previous generation
  } cases[] = {
      {"exactly the limit stays", std::nullopt, std::nullopt, {"0123456789"}, "0123456789", std::nullopt},
      {"reaching the limit over an existing file stays", "abcd", std::nullopt, {"012345"}, "abcd012345", std::nullopt},
      {"one byte over rolls", "abcd", std::nullopt, {"0123456"}, "0123456", "abcd"},
      {"the previous generation is replaced", "abcd", "old", {"0123456"}, "0123456", "abcd"},
      {"a record bigger than the limit moves even an empty file aside", "", std::nullopt, {"0123456789AB"},
       "0123456789AB", ""},
      {"records in turn", std::nullopt, std::nullopt, {"aaaa", "bbbb", "cc", "d", "eeeeeeeee", "f"}, "f",
       "deeeeeeeee"},
  };
  for (const auto& c : cases) {
    // The cases share one folder and the log is opened for appending, so leftovers of the case
    // before would count towards the limit.
    fs::remove(current());
    fs::remove(previous());
    if (c.before) std::ofstream(current(), std::ios::binary) << *c.before;
    if (c.before_previous) std::ofstream(previous(), std::ios::binary) << *c.before_previous;
    auto f = File::Open(dir_, 10);
    ASSERT_TRUE(f) << f.error().message();
    for (const std::string& w : c.writes) {
      auto n = (*f)->Write(w);
      ASSERT_TRUE(n) << c.name << ": " << n.error().message();
      EXPECT_EQ(*n, w.size());
    }
    ASSERT_TRUE((*f)->Close());
    EXPECT_EQ(read(current()), c.want) << c.name;
    EXPECT_EQ(read(previous()), c.want_previous) << c.name;
  }
}

// A roll that cannot rename must not cost the record: it goes into the current file past the
// limit, and the roll is tried again at the next write.
TEST_F(LoggingTest, AFailedRollKeepsTheRecord) {
  auto f = File::Open(dir_, 10);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write("aaaaaaaa"));
  // The previous generation's name is taken by a folder that cannot be replaced: the rename fails.
  fs::create_directories(previous() / "busy");
  // 8 + 4 > 10 asks for a roll, the rename fails, and the file grows to 12 bytes.
  auto n = (*f)->Write("bbbb");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(read(current()), "aaaaaaaabbbb");
  // With the obstacle gone, 12 + 1 > 10 asks for the roll again and this time the rename works.
  fs::remove_all(previous());
  ASSERT_TRUE((*f)->Write("c"));  // the next record rolls
  EXPECT_EQ(read(previous()), "aaaaaaaabbbb");
  EXPECT_EQ(read(current()), "c");
}

// Two File objects on the same path stand in for two processes, since each has its own descriptor
// and its own byte count.
TEST_F(LoggingTest, AnotherProcessRollingFirstLosesNothing) {
  // The running instance and a second launch share the log; the second one rolls first.
  auto running = File::Open(dir_, 10);
  ASSERT_TRUE(running);
  ASSERT_TRUE((*running)->Write("AAAAAAAA"));
  auto second = File::Open(dir_, 10);
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->Write("bbb"));  // 8 + 3 > 10: the running instance's file moves aside
  EXPECT_EQ(read(previous()), "AAAAAAAA");
  // 8 + 2 is exactly 10, so no roll is due; the open descriptor follows the renamed file, which is
  // why the bytes land in the previous generation.
  ASSERT_TRUE((*running)->Write("AA"));  // still into its own file, now the previous generation
  ASSERT_TRUE((*running)->Write("A"));   // would pass the limit: it moves over to the new file instead
  // Had the running instance renamed again, "bbb" would have replaced these ten bytes.
  EXPECT_EQ(read(previous()), "AAAAAAAAAA");
  EXPECT_EQ(read(current()), "bbbA");
  // The count was taken afresh with the new file: "bbbA" is 4 bytes, and 4 + 7 > 10.
  ASSERT_TRUE((*running)->Write("AAAAAAA"));  // now its own file again: a normal roll
  EXPECT_EQ(read(previous()), "bbbA");
  EXPECT_EQ(read(current()), "AAAAAAA");
}

TEST_F(LoggingTest, RecordsReachStandardErrorOnlyAfterTheFile) {
  auto mirror = std::make_shared<base::log::MemorySink>();
  for (bool debug : {false, true}) {
    // New appends to an existing file, so the first pass's record would otherwise be counted in
    // the second.
    fs::remove(current());
    auto log = New(dir_, debug, mirror);
    ASSERT_TRUE(log) << log.error().message();
    // The mirror outlives both passes; it is emptied so that it holds only this pass's records.
    mirror->Clear();
    base::log::Logger l = log->logger.With({{"component", "main"}});
    l.Debug("details", {{"n", 1}});
    l.Info("launching", {{"version", "0.2.66"}, {"pid", 42}});
    // Closing before the warning makes its file write fail, so the warning must be missing from
    // the mirror as well.
    ASSERT_TRUE(log->file->Close());
    l.Warn("after close");

    const std::string text = read(current()).value();
    std::vector<std::string> lines;
    // Splits at newlines and insists that the last record has one too, so a record cut short fails
    // the test.
    for (size_t at = 0; at < text.size();) {
      const size_t nl = text.find('\n', at);
      ASSERT_NE(nl, std::string::npos);
      lines.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    EXPECT_EQ(mirror->Lines(), lines) << "the mirror holds exactly what reached the file";
    // Info alone without debug, Debug and Info with it; the warning is in neither count.
    ASSERT_EQ(lines.size(), debug ? 2u : 1u);
    // The last line is the Info record in both passes. The ordered JSON type keeps the keys as
    // written, so their order can be checked: the field bound by With comes before the call's own.
    auto rec = nlohmann::ordered_json::parse(lines.back());
    std::vector<std::string> keys;
    for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "component", "version", "pid"}));
    EXPECT_EQ(rec["level"], "INFO");
    EXPECT_EQ(rec["pid"], 42);
    if (debug) {
      EXPECT_EQ(nlohmann::ordered_json::parse(lines[0])["level"], "DEBUG");
    }
  }
}

}  // namespace
}  // namespace logging
