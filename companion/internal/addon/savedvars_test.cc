/*
 * Checks the path from saved-variables text to parsed values, from values to JSON, from a file on
 * disk to its exports and outbox, and through the cache that keeps such readings. The parser and
 * JSON cases are tables of inputs with the exact text expected, so the wording of an error, its
 * line number and the key order of the JSON are all held fixed. The file cases share a fixture
 * that writes into a scratch folder; the test of rereading sets modification times by hand,
 * because the cache goes by time and size.
 */
#include "companion/internal/addon/savedvars.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "base/file.h"
#include "base/testing/testdata.h"
#include "companion/internal/addon/lua_reader.h"

namespace addon {
namespace {

namespace fs = std::filesystem;

// Wraps the number 1 in `depth` pairs of braces: a depth of 2 gives x = {{1}}.
std::string Nested(int depth) { return "x = " + std::string(depth, '{') + "1" + std::string(depth, '}'); }

TEST(ParseLua, AcceptsAndRefusesWithTheLineOfTheFault) {
  struct Case {
    std::string text;
    const char* err;  // null: reads
  };
  const Case cases[] = {
      {"", nullptr},
      {"-- only a comment\n--[[ and a\nblock ]]\n", nullptr},
      {"a = 1 --[[ never closed", nullptr},
      {"a.b = true", nullptr},
      {"a = -1.5e+3 b = 'x' c = nil", nullptr},
      {Nested(128), nullptr},
      {Nested(129), "lua line 1: tables are nested deeper than 128 levels"},
      {"a = 1; b = 2", "lua line 1: expected a name"},
      {"a = { 1, 2 },", "lua line 1: expected a name"},
      {"\n\na 1", "lua line 3: expected \"=\""},
      {"a = {\n [1 = 2 }", "lua line 2: expected \"]\""},
      {"a =", "lua line 1: expected a value"},
      {"a = nope", "lua line 1: unexpected word \"nope\""},
      {"a = inf", "lua line 1: unexpected word \"inf\""},
      {"a = { x\n= 1 }", "lua line 1: unexpected word \"x\""},
      {"a = \"\\256\"", "lua line 1: bad escape"},
      {"a = \"open\n", "lua line 2: the file ends inside a string"},
      {"a = 'ends in \\", "lua line 1: the file ends inside a string"},
      {"a = 1..2", "lua line 1: bad number \"1..2\""},
      {"a = -", "lua line 1: bad number \"-\""},
      {"a = 1e400", "lua line 1: bad number \"1e400\""},
      {"a = {\n\n", "lua line 3: the file ends inside a table"},
  };
  for (const Case& c : cases) {
    auto r = ParseLua(c.text);
    if (c.err == nullptr) {
      // The message is streamed only when the expectation fails, so error() is not asked of a
      // successful result.
      EXPECT_TRUE(r) << c.text << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.err) << c.text;
    }
  }
}

TEST(ParseLua, RefusesAFileWithTooManyValues) {
  std::string text = "x = {";
  // The zeros alone are exactly kMaxLuaValues, which is still allowed; the refusal depends on the
  // table around them counting as a value too.
  for (size_t i = 0; i < kMaxLuaValues; ++i) text += "0,";
  text += "}";
  auto r = ParseLua(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("lua line 1: the file holds more than {} values", kMaxLuaValues));
}

TEST(ParseLua, ReadsTextsNumbersKeysAndNames) {
  // The escapes under 's' cover the decimal form, which takes at most three digits: \65 is "A",
  // and \1234 is \123, an opening brace, followed by a plain "4". An unknown escape such as \q
  // gives its letter, and a backslash before a real line break gives that line break.
  auto g = ParseLua(
      "t = { \"a\", [1] = \"b\", [1.5] = 1, [true] = 2, [1e21] = 3, k = 'x', k = 'y', ['s'] = "
      "\"\\65\\1234\\n\\t\\r\\q\\\\\\\"\\\n\" }\n"
      "t2 = 1e-400 n = -0.25 \xC9t\xE9 = 1 a.b = 2 dup = 1 dup = 'last' big = 5e-324");
  ASSERT_TRUE(g) << g.error().message();
  const Table* t = g->at("t").AsTable();
  ASSERT_NE(t, nullptr);
  // A bracketed [1] stays a keyed field under the text "1"; it neither replaces the positional "a"
  // nor adds a second item.
  ASSERT_EQ(t->Items.size(), 1u);
  EXPECT_EQ(*t->Items[0].Text(), "a");
  EXPECT_EQ(t->Get("1"), "b");
  EXPECT_EQ(*t->Fields.at("1.5").Number(), 1);
  EXPECT_EQ(*t->Fields.at("true").Number(), 2);
  EXPECT_EQ(*t->Fields.at("1000000000000000000000").Number(), 3);
  EXPECT_EQ(t->Get("k"), "y");
  EXPECT_EQ(t->Get("s"), "A{4\n\t\rq\\\"\n");
  // A number too small for a double reads as 0, whereas 1e400, too large for one, is refused in
  // the cases above.
  EXPECT_EQ(*g->at("t2").Number(), 0);
  EXPECT_EQ(*g->at("n").Number(), -0.25);
  EXPECT_EQ(*g->at("big").Number(), 5e-324);
  EXPECT_TRUE(g->contains("\xC9t\xE9"));
  EXPECT_TRUE(g->contains("a.b"));
  EXPECT_EQ(*g->at("dup").Text(), "last");
  EXPECT_EQ(Get(nullptr, "x"), "");
  EXPECT_EQ(t->Get("1.5"), "");  // not a text
}

TEST(LuaJSON, TablesBecomeArraysOrSortedObjects) {
  struct Case {
    const char* lua;
    const char* json;
  };
  // A table becomes an array when it is empty, purely positional, or keyed 1 to n without a gap in
  // whatever order. Otherwise it is an object whose keys sort as text, so "10" comes before "2",
  // and positional values join it under their 1-based position. Where a position and a written key
  // collide, the written key wins: 'a' with [1] = 'b' gives only "b".
  const Case cases[] = {
      {"{}", "[]"},
      {"{ 1, 'two', true, nil }", "[1,\"two\",true,null]"},
      {"{ 'a', [1] = 'b' }", "{\"1\":\"b\"}"},
      {"{ [1] = 'a', [2] = 'b' }", "[\"a\",\"b\"]"},
      {"{ [2] = 'b', [1] = 'a', [3] = 'c' }", "[\"a\",\"b\",\"c\"]"},
      {"{ [2] = 'b' }", "{\"2\":\"b\"}"},
      {"{ ['01'] = 1 }", "{\"01\":1}"},
      {"{ [1] = 'x', [2] = 'y', [10] = 'z' }", "{\"1\":\"x\",\"10\":\"z\",\"2\":\"y\"}"},
      {"{ 'i', 'j', z = 1, A = 2 }", "{\"1\":\"i\",\"2\":\"j\",\"A\":2,\"z\":1}"},
      {"{ 1e21, 1e-7, 0.000001, 123456789012, -0.5 }", "[1e+21,1e-7,0.000001,123456789012,-0.5]"},
      {"{ '<&>', '\\226\\128\\168', '\\255' }", "[\"\\u003c\\u0026\\u003e\",\"\\u2028\",\"\\ufffd\"]"},
  };
  for (const Case& c : cases) {
    auto g = ParseLua(std::string("v = ") + c.lua);
    ASSERT_TRUE(g) << c.lua;
    EXPECT_EQ(luaJSON(g->at("v")), c.json) << c.lua;
  }
}

class SavedFiles : public ::testing::Test {
 protected:
  // Writes `text` to a file in the scratch folder, creating parent folders and replacing earlier
  // content, and gives its path. The temporary stream closes at the end of its statement, so the
  // bytes are written out before a caller reads the file or sets its time.
  std::string Write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p.string();
  }
  // Sets access and modification time to a whole second, which lets a test repeat or change a
  // stamp at will. A failed assertion leaves only this helper; the calling test goes on.
  static void SetTime(const std::string& path, int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  base::testing::ScratchDir dir_{"savedvars"};
};

constexpr const char* kFixture = R"(
LumivarWexalDB = {
	["characters"] = {
		["Zed-Realm"] = {
			["name"] = "Zed",
			["ruleset"] = 5,
			["realm"] = "Realm",
			["region"] = "eu",
			["export"] = "LW1:z:Mage:x",
		},
		{
			["name"] = "Amy",
			["ruleset"] = "PvP",
			["region"] = "us",
			["export"] = "LW1:a",
			["inner"] = { ["export"] = "" },
		}, -- [1]
	},
	["outbox"] = {
		["format"] = 1,
		["export"] = {
			["code"] = "CODE",
			["character"] = "Amy",
			["saved_at"] = "2024-05-01T20:00:00Z",
		},
		["sim_request"] = { ["requested_at"] = "2024-05-01T20:01:00Z" },
		["roster_snapshot"] = {},
		["raid_answer"] = {
			{ ["character"] = "Amy", ["raid_id"] = 5, ["answered_at"] = 10 },
		},
	},
}
Other = { ["export"] = "LW1:o" }
)";

TEST_F(SavedFiles, ExportsAndOutboxOfAFile) {
  auto saved = scanSaved(Write("LumivarWexal.lua", kFixture));
  ASSERT_TRUE(saved) << saved.error().message();
  // Sorted by name, so the nameless export of Other comes first. Zed's ruleset is a number rather
  // than a text, and its realm stands in for it; the empty export inside Amy's entry yields
  // nothing.
  const std::vector<Export> want = {
      {"", "", "", "LW1:o"}, {"Amy", "PvP", "us", "LW1:a"}, {"Zed", "Realm", "eu", "LW1:z:Mage:x"}};
  EXPECT_EQ(saved->Exports, want);
  ASSERT_TRUE(saved->Outbox);
  const Outbox& o = *saved->Outbox;
  EXPECT_EQ(o.Character, "Amy");
  EXPECT_EQ(o.SavedAt, "2024-05-01T20:00:00Z");
  EXPECT_EQ(o.RequestedAt, "2024-05-01T20:01:00Z");
  const std::string answers = R"([{"answered_at":10,"character":"Amy","raid_id":5}])";
  EXPECT_EQ(o.Body, R"({"export":{"character":"Amy","code":"CODE","saved_at":"2024-05-01T20:00:00Z"},"format":1,)"
                    R"("raid_answer":)" +
                        answers + R"(,"roster_snapshot":[],"sim_request":{"requested_at":"2024-05-01T20:01:00Z"}})");
  // A section's hash is the first 16 hex digits of the SHA-256 of its JSON; the empty roster table
  // still has one, that of "[]".
  EXPECT_EQ(o.RosterHash, base::crypto::Sha256Hex("[]").substr(0, 16));
  EXPECT_EQ(o.RaidAnswerHash, base::crypto::Sha256Hex(answers).substr(0, 16));
  EXPECT_EQ(o.key(), "2024-05-01T20:00:00Z|2024-05-01T20:01:00Z|" + o.RosterHash + "|" + o.RaidAnswerHash);
}

TEST_F(SavedFiles, OutboxOnlyWhenEverythingIsThere) {
  struct Case {
    const char* db;
    bool outbox;
    const char* key;  // when there is one
  };
  // The format must be the number 1 and the code a non-empty text. The expected keys end after two
  // bars because a missing or empty raid_answer adds no fourth part, and a roster_snapshot that is
  // not a table leaves the third part empty.
  const Case cases[] = {
      {"LumivarWexalDB = { outbox = { format = 1, export = { code = 'c', saved_at = 's' } } }", true, "s||"},
      {"LumivarWexalDB = { outbox = { format = 1, export = { code = 'c' }, raid_answer = {}, roster_snapshot = 3 } }",
       true, "||"},
      {"LumivarWexalDB = { outbox = { format = 2, export = { code = 'c' } } }", false, nullptr},
      {"LumivarWexalDB = { outbox = { format = '1', export = { code = 'c' } } }", false, nullptr},
      {"LumivarWexalDB = { outbox = { format = 1, export = { code = '' } } }", false, nullptr},
      {"LumivarWexalDB = { outbox = { format = 1, export = { code = 7 } } }", false, nullptr},
      {"LumivarWexalDB = { outbox = 'x' }", false, nullptr},
      {"LumivarWexalDB = 1", false, nullptr},
      {"Elsewhere = { outbox = { format = 1, export = { code = 'c' } } }", false, nullptr},
  };
  for (const Case& c : cases) {
    // The extra global gives every case exactly one export, showing that a refused outbox does not
    // cost the file its exports.
    auto saved = scanSaved(Write("LumivarWexal.lua", std::string(c.db) + "\nX = { export = 'e' }"));
    ASSERT_TRUE(saved) << c.db;
    EXPECT_EQ(saved->Exports.size(), 1u) << c.db;
    ASSERT_EQ(saved->Outbox.has_value(), c.outbox) << c.db;
    if (c.outbox) {
      EXPECT_EQ(saved->Outbox->key(), c.key) << c.db;
    }
  }
}

TEST_F(SavedFiles, ReadFailuresNameThePath) {
  const std::string bad = Write("a/LumivarWexal.lua", "Keep = { export = 'e' }\nLumivarWexalDB = {");
  auto r = scanSaved(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), bad + ": lua line 2: the file ends inside a table");

  const std::string huge = Write("b/LumivarWexal.lua", "");
  // Extending the empty file gives it a size one byte past the limit without writing the content.
  ASSERT_EQ(::truncate(huge.c_str(), kMaxSavedVariablesBytes + 1), 0);
  r = scanSaved(huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("read {}: the file is larger than {} bytes", huge, kMaxSavedVariablesBytes));

  // Opening a FIFO for reading normally waits for a writer, and none comes here, so the reader has
  // to refuse it without waiting.
  const std::string fifo = (dir_ / "c" / "LumivarWexal.lua").string();
  fs::create_directories(dir_ / "c");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  r = scanSaved(fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read " + fifo + ": not a regular file");

  r = scanSaved((dir_ / "missing.lua").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::file::kNotExist));
}

TEST_F(SavedFiles, CacheReadsAgainOnlyWhenTheStampChanges) {
  Cache cache;
  const std::string path = Write("LumivarWexal.lua", "A = { export = 'one' }");
  SetTime(path, 1'700'000'000);
  auto first = cache.Saved(path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->At.Size, 22);
  EXPECT_EQ(first->At.Mod, base::Time::FromUnixNanos(1'700'000'000'000'000'000));

  // Same size and time: the cache answers without reading.
  Write("LumivarWexal.lua", "A = { export = 'two' }");
  SetTime(path, 1'700'000'000);
  auto same = cache.Saved(path);
  ASSERT_TRUE(same);
  // The same pointer, not just equal content, shows that the first reading was handed out again.
  EXPECT_EQ(same->Saved, first->Saved);
  EXPECT_EQ(same->Saved->Exports[0].Code, "one");

  SetTime(path, 1'700'000'001);
  auto exports = cache.Exports(path);
  ASSERT_TRUE(exports);
  EXPECT_EQ((*exports)[0].Code, "two");

  // A failure stays until the file changes.
  Write("LumivarWexal.lua", "A = { export = 'two' ");
  SetTime(path, 1'700'000'002);
  auto broken = cache.Saved(path);
  ASSERT_FALSE(broken);
  Write("LumivarWexal.lua", "A = { export = 'ok' }");
  ASSERT_EQ(::truncate(path.c_str(), 21), 0);  // the broken file's size
  // The valid text has the same 21 bytes as the broken one and now the same time, so the stamp
  // matches and the remembered error is returned.
  SetTime(path, 1'700'000'002);
  auto still = cache.Exports(path);
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error(), broken.error());
  SetTime(path, 1'700'000'003);
  EXPECT_TRUE(cache.Saved(path));

  auto missing = cache.Saved((dir_ / "none" / "LumivarWexal.lua").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(base::file::kNotExist));
}

TEST_F(SavedFiles, CacheSharesOneReadBetweenThreads) {
  Cache cache;
  const std::string path = Write("LumivarWexal.lua", kFixture);
  // Sized before the threads start, so each one writes its own element and the vector never moves
  // under them.
  std::vector<std::shared_ptr<const SavedVariables>> seen(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      if (auto s = cache.Saved(path)) seen[i] = s->Saved;
    });
  }
  for (auto& t : threads) t.join();
  // Without this check, four failed reads would leave four null pointers that compare equal and
  // pass.
  ASSERT_NE(seen[0], nullptr);
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

}  // namespace
}  // namespace addon
