/*
 * Runs ClearRaidAnswers on real files in a scratch directory and compares the whole file
 * afterwards, byte for byte. The main text is put together from kHead, three entries and kTail, so
 * an expected result can be built from the same pieces with some entries left out. The cases cover
 * edits that go through, calls that find nothing to take and return 0, and refusals or failures
 * that must leave the bytes and the directory listing as they were.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/testing/testdata.h"
#include "companion/internal/addon/savedvars.h"

namespace addon {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHead = R"(
-- the game's header
LumivarWexalDB = {
	["outbox"] = {
		["format"] = 1,
		["raid_answer"] = {
)";
constexpr const char* kAmy = R"({
				["character"] = "Amy",
				["raid_id"] = 1,
				["answered_at"] = 100,
			})";
constexpr const char* kBob = R"({
				["character"] = "Bob",
				["raid_id"] = 2,
				["answered_at"] = 200,
			})";
// No character, and fractions in both numbers: the key comes out as "", 3 and -7, because the
// fractions are cut toward zero.
constexpr const char* kCy = R"({
				["raid_id"] = 3.9,
				["answered_at"] = -7.5,
			})";
// The note holds the list's name and braces inside a string; a search by plain text instead of by
// parsing could take it for the list.
constexpr const char* kTail = R"(
		},
		["export"] = { ["code"] = "X" },
	},
	["note"] = "raid_answer = { }",
}
After = { 1, 2 } -- trailing
)";

// The entries end in a comma, a semicolon and nothing, each followed by a comment. An edit copies
// only the entries' own text, so these separators and comments are gone from the expected results.
std::string Fixture() {
  return std::string(kHead) + "\t\t\t" + kAmy + ", -- [1]\n\t\t\t" + kBob + "; -- [2]\n\t\t\t" + kCy + " --[[ 3 ]]" +
         kTail;
}

class ClearTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text, const std::string& name = "LumivarWexal.lua") {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p.string();
  }
  static std::string Read(const std::string& path) { return base::testing::ReadFile(path); }
  // Lists the whole directory, so a temporary file left beside the target shows up.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
    return out;
  }

  base::testing::ScratchDir dir_{"raidanswer"};
};

const RaidAnswerKey kKeyAmy{"Amy", 1, 100};
const RaidAnswerKey kKeyBob{"Bob", 2, 200};
const RaidAnswerKey kKeyCy{"", 3, -7};

TEST_F(ClearTest, RemovesOnlyTheMatchingEntries) {
  struct Case {
    std::vector<RaidAnswerKey> keys;
    int removed;
    std::vector<const char*> kept;
  };
  // The second case also passes a key that matches no entry, which must not add to the count; the
  // third empties the list but keeps its braces.
  const Case cases[] = {
      {{kKeyBob}, 1, {kAmy, kCy}},
      {{kKeyCy, {"Nobody", 9, 9}}, 1, {kAmy, kBob}},
      {{kKeyAmy, kKeyBob, kKeyCy}, 3, {}},
  };
  for (const Case& c : cases) {
    const std::string path = Write(Fixture());
    // 0640 differs from the 0644 used when the file's mode can't be read, so the check below
    // proves that the mode was carried over.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    auto r = ClearRaidAnswers(path, c.keys);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.removed);
    std::string want = kHead;  // the text up to the list's "{" and that "{" with its line feed
    for (const char* e : c.kept) want += std::string("\t\t\t") + e + ",\n";
    // The first "}" of kTail closes the list. The text before it is replaced by the rebuilt
    // closing line, and everything after it must follow unchanged.
    const std::string_view tail = kTail;
    want += "\t\t}";
    want += tail.substr(tail.find('}') + 1);
    EXPECT_EQ(Read(path), want);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(Names(), std::vector<std::string>{"LumivarWexal.lua"});
  }
}

TEST_F(ClearTest, LeavesFilesWithoutMatchingAnswersAlone) {
  // Among these, a list with only a keyed entry returns 0 rather than the keyed-fields error,
  // since it has no positional entries. The last two differ from the key only in answered_at (101)
  // and in the case of the name.
  const char* texts[] = {
      "",
      "Other = { outbox = { raid_answer = { { character = 'Amy', raid_id = 1, answered_at = 100 } } } }",
      "LumivarWexalDB = { }",
      "LumivarWexalDB = { outbox = { format = 1 } }",
      "LumivarWexalDB = { outbox = { raid_answer = nil } }",
      "LumivarWexalDB = { outbox = { raid_answer = 'Amy' } }",
      "LumivarWexalDB = { outbox = { raid_answer = { } } }",
      "LumivarWexalDB = { outbox = { raid_answer = { [1] = { character = 'Amy', raid_id = 1, answered_at = 100 } } } }",
      "LumivarWexalDB = { outbox = { raid_answer = { { character = 'Amy', raid_id = 1, answered_at = 101 } } } }",
      "LumivarWexalDB = { outbox = { raid_answer = { 'Amy', { character = 'amy', raid_id = 1, answered_at = 100 } } } "
      "}",
  };
  for (const char* text : texts) {
    const std::string path = Write(text);
    auto r = ClearRaidAnswers(path, {kKeyAmy});
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(*r, 0) << text;
    EXPECT_EQ(Read(path), text);
  }
}

TEST_F(ClearTest, ListOnOneLineAtTheStartOfTheFile) {
  // With no line feed before the list, its line starts at byte 0 with no indent, so the kept entry
  // gets one tab and the closing brace none.
  const std::string path =
      Write("LumivarWexalDB = { outbox = { raid_answer = { { raid_id = 1 }, 7, { raid_id = 2 } } }, x = 1 }");
  auto r = ClearRaidAnswers(path, {{"", 1, 0}, {"", 0, 0}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 2);  // a number entry has the empty key
  EXPECT_EQ(Read(path), "LumivarWexalDB = { outbox = { raid_answer = {\n\t{ raid_id = 2 },\n} }, x = 1 }");
}

TEST_F(ClearTest, RefusesWhenInDoubtAndLeavesTheFile) {
  struct Case {
    std::string text;
    std::string err;
  };
  const std::string list =
      "LumivarWexalDB = { outbox = { raid_answer = { { character = 'Amy', raid_id = 1, answered_at = 100 }";
  // The first two texts break after the list has closed, so finding the list succeeds and the full
  // parse before the write reports them. In the last two a later assignment hides the edited list:
  // the text read back holds either the other list, with Amy still in it, or no list at all.
  const Case cases[] = {
      {Fixture() + "Broken = {", "lua line 27: the file ends inside a table"},
      {list + ", }\n", "lua line 2: the file ends inside a table"},
      {list + ", 'x' = 1 } } }", "lua line 1: expected a name"},
      {list + ", [5] = { raid_id = 5 } } } }", "addon: the raid answers hold keyed fields; left the file alone"},
      {list + " } }, outbox = { raid_answer = { { character = 'Amy', raid_id = 1, answered_at = 100 } } } }",
       "addon: the edited raid answers would not read back as kept; left the file alone"},
      {list + " } } }\nLumivarWexalDB = { }",
       "addon: the edited raid answers would not read back as kept; left the file alone"},
  };
  for (const Case& c : cases) {
    const std::string path = Write(c.text);
    auto r = ClearRaidAnswers(path, {kKeyAmy, kKeyBob});
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.err) << c.text;
    EXPECT_EQ(Read(path), c.text);
    EXPECT_EQ(Names(), std::vector<std::string>{"LumivarWexal.lua"});
  }
}

TEST_F(ClearTest, EditsOnlyTheAddonsOwnFile) {
  for (const char* name : {"LumivarWexalInbox.lua", "lumivarwexal.lua", "LumivarWexal.lua.bak"}) {
    const std::string path = (dir_ / name).string();  // never created: nothing is read
    auto r = ClearRaidAnswers(path, {kKeyAmy});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "addon: refusing to edit " + path + ": the companion edits only LumivarWexal.lua");
  }
  // The right name passes the name check, so the failure comes from opening the file.
  auto missing = ClearRaidAnswers((dir_ / "LumivarWexal.lua").string(), {kKeyAmy});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::file::kNotExist));
}

TEST_F(ClearTest, AFailedReplacementLeavesTheFileAndNoSibling) {
  const std::string path = Write(Fixture());
  // The new text is refused only at the rename, when the temporary file has already been written.
  base::file::SetFaultHookForTesting([](std::string_view step, const fs::path&) -> std::optional<int> {
    if (step == "rename") return EIO;
    return std::nullopt;
  });
  auto r = ClearRaidAnswers(path, {kKeyBob});
  // Taken off before the first assertion, which may leave the test early and would carry the hook
  // into later tests.
  base::file::SetFaultHookForTesting(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(Read(path), Fixture());
  EXPECT_EQ(Names(), std::vector<std::string>{"LumivarWexal.lua"});
}

}  // namespace
}  // namespace addon
