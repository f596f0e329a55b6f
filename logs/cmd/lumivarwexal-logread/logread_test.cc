/*
 * Checks argument parsing and year dating directly, and the rest by calling Run with string
 * streams and comparing its status, JSON lines and error text. The sample log, which holds one
 * closed fight, is the shared input for the success and write-failure cases, so its known figures
 * appear in several tests. Files and folders are made under the test temp folder, with a name of
 * their own for each purpose, and removed at the end. One further test runs over whatever real
 * logs are available.
 */
#include "logs/cmd/lumivarwexal-logread/logread.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/testdata.h"
#include "logs/engine/layout/layout.h"

namespace logs::cmd::logread {
namespace {

// Splits the output into lines and parses each on its own. The parser throws on invalid text, so a
// stray line that is not JSON fails the test that called this.
std::vector<nlohmann::ordered_json> JsonLines(const std::string& out) {
  std::vector<nlohmann::ordered_json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(nlohmann::ordered_json::parse(line));
  }
  return lines;
}

TEST(Logread, Args) {
  struct Case {
    std::vector<std::string> args;
    Action want;
    std::string error;  // for kError
  };
  // The pairs cover both spellings of a value, and a value missing against one given as empty.
  // "--odd-name.txt" is accepted only because "--" comes before it, and "--help" wins even after a
  // file name.
  const Case cases[] = {
      {{"--summaries", "--kinds", "x.txt"}, Action::kRun, ""},
      {{"--parquet", "out"}, Action::kRun, ""},
      {{"--parquet=out", "--year=2019", "-"}, Action::kRun, ""},
      {{"--year", "2019", "--", "--odd-name.txt"}, Action::kRun, ""},
      {{"x.txt", "--help"}, Action::kHelp, ""},
      {{"-h"}, Action::kHelp, ""},
      {{"--version"}, Action::kVersion, ""},
      {{"--parquet"}, Action::kError, "--parquet needs a folder"},
      {{"--parquet="}, Action::kError, "--parquet needs a folder"},
      {{"--year", "soon"}, Action::kError, "--year needs a year from 1700 to 2200, not \"soon\""},
      {{"--year"}, Action::kError, "--year needs a year from 1700 to 2200"},
      {{"--kinds=yes"}, Action::kError, "--kinds takes no value"},
      {{"a", "b"}, Action::kError, "more than one log given"},
      {{"--nope"}, Action::kError, "unknown flag --nope"},
      {{"-x"}, Action::kError, "unknown flag -x"},
      {{""}, Action::kError, "empty file name"},
  };
  for (const Case& c : cases) {
    // ParseArgs starts at index 1, so a program name has to fill index 0. It also makes args[1]
    // the first argument of the case, used as the failure label.
    std::vector<std::string> args = {"logread"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Fresh for each case, as ParseArgs only sets what it finds and would leave values from the
    // case before.
    Options o;
    std::string error;
    EXPECT_EQ(ParseArgs(args, &o, &error), c.want) << args[1];
    if (c.want == Action::kError) {
      EXPECT_EQ(error, c.error) << args[1];
    }
  }
  Options o;
  std::string error;
  // The table checks only the action and the message; this call checks that the values reach the
  // options.
  ASSERT_EQ(ParseArgs({"logread", "--parquet=out", "--year=2019", "--summaries", "--", "-"}, &o, &error),
            Action::kRun);
  EXPECT_EQ(o.parquet_dir, "out");
  EXPECT_EQ(o.year, 2019);
  EXPECT_TRUE(o.summaries);
  EXPECT_EQ(o.path, "-");
  // The help names every flag.
  for (const char* flag : {"--summaries", "--kinds", "--keep-events", "--parquet", "--year", "--version", "--help"}) {
    EXPECT_NE(Help().find(flag), std::string::npos) << flag;
  }
}

// A log whose stamps have no year starts no later than the file was last written.
TEST(Logread, YearlessLogsAreDatedFromTheModificationTime) {
  // Dereferences without a check, so the texts in the table must be valid RFC 3339 times.
  auto t = [](const char* text) { return *base::Time::ParseRFC3339(text); };
  struct Case {
    const char* mtime;
    const char* stamp;
    std::optional<int64_t> year;
    const char* want;  // the first stamp's time
  };
  // 8/11 is tried on both sides of the modification time, so it lands in 2023 and in 2024. The
  // 12/31 case crosses New Year, and 3/1 equals the modification time exactly and must not move.
  // With 2017 asked for, the first and last day of the year must both stay in it.
  const Case cases[] = {
      {"2024-03-01T00:00:00Z", "8/11 18:44:48.169", std::nullopt, "2023-08-11T18:44:48.169Z"},
      {"2024-09-01T00:00:00Z", "8/11 18:44:48.169", std::nullopt, "2024-08-11T18:44:48.169Z"},
      {"2025-01-02T00:00:00Z", "12/31 23:00:00.000", std::nullopt, "2024-12-31T23:00:00Z"},
      {"2024-03-01T00:00:00Z", "3/1 00:00:00.000", std::nullopt, "2024-03-01T00:00:00Z"},
      {"2024-03-01T00:00:00Z", "12/31 23:00:00.000", 2017, "2017-12-31T23:00:00Z"},
      {"2024-03-01T00:00:00Z", "1/1 00:00:00.000", 2017, "2017-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    // The base is not compared itself, since only its effect matters: the stamp is parsed against
    // it and the resulting time has to match.
    const base::Time base = YearlessBase(t(c.mtime), c.stamp, c.year);
    auto first = engine::layout::RetailV16().ParseStamp(c.stamp, base);
    ASSERT_TRUE(first) << c.stamp;
    EXPECT_EQ(first->Time.RFC3339(), c.want) << c.mtime << " " << c.stamp;
  }
  // A log with years keeps its own.
  EXPECT_EQ(YearlessBase(t("2024-03-01T00:00:00Z"), "4/21/2030 21:15:47.1234-4", std::nullopt),
            t("2024-03-01T00:00:00Z"));
}

TEST(Logread, SampleLog) {
  for (bool flags : {false, true}) {
    Options o;
    o.path = DefaultLogPath("lumivarwexal-logread");
    // Chunks this small cut lines in the middle, so the figures below also show that the result
    // does not depend on where a chunk ends.
    o.chunk_bytes = 100;  // many small chunks
    o.summaries = o.kinds = flags;
    std::ostringstream out, err;
    ASSERT_EQ(logread::Run(o, out, err), 0) << err.str();
    auto lines = JsonLines(out.str());
    // One fight and the health make two lines; the flags add the summary after the fight and the
    // tally before the health, making four.
    ASSERT_EQ(lines.size(), flags ? 4u : 2u) << out.str();
    EXPECT_EQ(lines[0]["kind"], "encounter");
    EXPECT_EQ(lines[0]["name"], "Vault Warden");
    if (flags) {
      EXPECT_TRUE(lines[1].contains("roster") || lines[1].is_object());
      // Index 2 is the tally only because there is a single fight: record, summary, tally, health.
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
  // Neither this folder nor its parent exists, so Run has to make both levels.
  o.parquet_dir = (dir / "nested").string();
  std::ostringstream out, err;
  ASSERT_EQ(logread::Run(o, out, err), 0) << err.str();
  // The file is named by the fight's own index, which is 1 for the first fight here.
  const std::string doc = base::testing::ReadFile(dir / "nested" / "1.parquet");
  // A parquet file begins and ends with the four bytes "PAR1". More than 8 bytes means there is
  // something between the two markers, and the substr calls below stay in range.
  ASSERT_GT(doc.size(), 8u);
  EXPECT_EQ(doc.substr(0, 4), "PAR1");
  EXPECT_EQ(doc.substr(doc.size() - 4), "PAR1");
  EXPECT_FALSE(std::filesystem::exists(dir / "nested" / "2.parquet"));

  // A folder that cannot be made is an error, not a silent success.
  o.parquet_dir = "/proc/no-such-folder/x";
  std::ostringstream out2, err2;
  // The kernel does not let folders be made under /proc, even by root, so this holds whatever user
  // runs the test.
  EXPECT_EQ(logread::Run(o, out2, err2), 1);
  std::filesystem::remove_all(dir);
}

// Errors name the file and the cause.
TEST(Logread, FileErrors) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "logread-files";
  std::filesystem::create_directories(dir);
  struct Case {
    std::string path;
    std::string error;
  };
  // Each path leaves Run by a different branch: the failed open, the folder check made before
  // opening, and the empty name.
  const Case cases[] = {
      {"/nonexistent/log.txt", "lumivarwexal-logread: /nonexistent/log.txt: No such file or directory\n"},
      {dir.string(), "lumivarwexal-logread: " + dir.string() + ": Is a directory\n"},
      {"", "lumivarwexal-logread: empty file name\n"},
  };
  for (const Case& c : cases) {
    Options o;
    o.path = c.path;
    std::ostringstream out, err;
    EXPECT_EQ(logread::Run(o, out, err), 1) << c.path;
    // Compared whole, so an extra message or a changed prefix fails too.
    EXPECT_EQ(err.str(), c.error);
    // These errors come before a session exists, so not even a health line may be printed.
    EXPECT_EQ(out.str(), "") << c.path;
  }
  std::filesystem::remove_all(dir);
}

// A stream that takes nothing: every write fails, as on a full disk.
class Refusing : public std::streambuf {
 protected:
  // No buffer is set up, so a single character comes here directly, and returning eof makes the
  // ostream mark itself as failed.
  int_type overflow(int_type) override { return traits_type::eof(); }
  // Accepting 0 characters of a longer write counts as a failure as well, so strings fail at once
  // instead of at the flush.
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(Logread, FailedWritesAreErrors) {
  Refusing sink;
  std::ostream out(&sink);
  std::ostringstream err;
  Options o;
  o.path = DefaultLogPath("lumivarwexal-logread");
  EXPECT_EQ(logread::Run(o, out, err), 1);
  EXPECT_NE(err.str().find("cannot write the output"), std::string::npos) << err.str();

  // A document that cannot be written, whether the log comes whole or in small chunks (its document
  // is then written beside the reading of the next ones): the reading stops with that one message,
  // after the fight's own line.
  {
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "logread-blocked";
    std::filesystem::remove_all(dir);
    // A folder sits where the document should go. Opening it for writing fails with "Is a
    // directory" even for root, unlike a permission error.
    std::filesystem::create_directories(dir / "1.parquet");
    for (size_t chunk : {size_t{2} << 20, size_t{100}}) {
      Options p = o;
      p.parquet_dir = dir.string();
      p.chunk_bytes = chunk;
      std::ostringstream out2, err2;
      EXPECT_EQ(logread::Run(p, out2, err2), 1) << chunk;
      EXPECT_EQ(err2.str(), "lumivarwexal-logread: cannot write " + (dir / "1.parquet").string() + ": Is a directory\n")
          << chunk;
      auto lines = JsonLines(out2.str());
      // Just the fight's record: Run returns before Finish, so no health line follows.
      ASSERT_EQ(lines.size(), 1u) << chunk;
      EXPECT_EQ(lines[0]["name"], "Vault Warden") << chunk;
    }
    std::filesystem::remove_all(dir);
  }

  // A --parquet folder that cannot be written.
  if (::geteuid() != 0) {
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "logread-readonly";
    std::filesystem::create_directories(dir);
    // The folder already exists, so making it succeeds and the failure comes from opening the
    // document inside it.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    o.parquet_dir = dir.string();
    std::ostringstream out2, err2;
    EXPECT_EQ(logread::Run(o, out2, err2), 1);
    EXPECT_NE(err2.str().find("Permission denied"), std::string::npos) << err2.str();
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(dir);
  }
}

// Text that is no combat log still gets its health line, with a warning and exit status 1.
TEST(Logread, NotACombatLog) {
  const std::filesystem::path file = std::filesystem::path(::testing::TempDir()) / "logread-notes.txt";
  {
    // The inner block closes the file, so all 50 lines are on disk before Run opens it.
    std::ofstream f(file);
    for (int i = 0; i < 50; ++i) f << "just some notes, line " << i << "\n";
  }
  Options o;
  o.path = file.string();
  std::ostringstream out, err;
  EXPECT_EQ(logread::Run(o, out, err), 1);
  auto lines = JsonLines(out.str());
  // No fights and no tally, so the health is the only line, although the status is 1.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["lines"], 50);
  EXPECT_NE(err.str().find("does not look like a combat log"), std::string::npos) << err.str();
  std::filesystem::remove(file);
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
    // Asserted rather than expected, because back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty()) << path;
    const auto& h = lines.back();
    EXPECT_GT(h["lines"].get<int64_t>(), 0) << path;
    EXPECT_FALSE(h["layout"].get<std::string>().empty()) << path;
    int64_t unknown = 0;
    // The unknown events come as a count per name, so they are summed, as Run does for its own
    // check.
    for (auto& [name, n] : h["unknown_events"].items()) unknown += n.get<int64_t>();
    // With summaries and kinds off, each line but the last is a fight, hence the size less one.
    std::cout << path.filename().string() << ": layout " << h["layout"].get<std::string>() << ", lines "
              << h["lines"] << ", parse errors " << h["parse_errors"] << ", unknown " << unknown << ", fights "
              << lines.size() - 1 << "\n";
  }
}

}  // namespace
}  // namespace logs::cmd::logread
