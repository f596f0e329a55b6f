#include "companion/internal/addon/inbox.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/testing/testdata.h"
#include "companion/internal/addon/savedvars.h"

namespace addon {
namespace {

namespace fs = std::filesystem;

// 2024-05-01T20:00:00.5Z, stamped in a zone two hours east.
const base::Time kAt = base::Time::FromUnixNanos(1714593600'500'000'000, 7200);

TEST(InboxDecode, ABadMessageCostsOnlyItself) {
  auto in = Inbox::FromJSON(R"({"format":2,"generated_at":"g","messages":[
    {"type":"ack"},
    {"no":"type"},
    5,
    {"type":"guild","pending_approvals":1.5},
    {"type":"note","character":"Amy","b":"x","a":2.5,"type":"note"},
    {"type":"note","flag":true},
    {"type":"note","n":1e400},
    {"type":"upgrade","delta":1e400},
    {"type":"note","character":3},
    {"type":"guild","guild_name":"G","claim_state":null,"pending_approvals":3},
    {"type":""},
    {"type":"upgrade","item_id":9223372036854775808},
    {"type":"upgrade","item_id":1e3},
    {"type":"loot_values","items":{"x":{}}},
    {"type":"weights","caps":["a",2]},
    {"type":"raid_roster","roles":{}}
  ]})");
  ASSERT_TRUE(in) << in.error().message();
  ASSERT_EQ(in->Messages.size(), 3u);
  EXPECT_EQ(in->Messages[0], Message{.Type = "ack"});
  Message note{.Type = "note", .Character = "Amy"};
  note.Extra = {{"a", 2.5}, {"b", std::string("x")}};
  EXPECT_EQ(in->Messages[1], note);
  EXPECT_EQ(in->Messages[2], (Message{.Type = "guild", .GuildName = "G", .PendingApprovals = 3}));

  const std::vector<SkippedMessage> want = {
      {2, "", "a message with no type"},
      {3, "", "a message with no type"},
      {4, "guild", "a \"guild\" message that cannot be read: pending_approvals: not a whole number"},
      {6, "note", "a \"note\" message, a type this build does not know, whose \"flag\" field is not text or a number"},
      {7, "note", "a \"note\" message with a number (n) out of range"},
      {8, "upgrade", ""},  // the JSON reader's own words
      {9, "note", "a \"note\" message whose character is not text"},
      {11, "", "a message with no type"},
      {12, "upgrade", "a \"upgrade\" message that cannot be read: item_id: out of range"},
      {13, "upgrade", "a \"upgrade\" message that cannot be read: item_id: not a whole number"},
      {14, "loot_values", "a \"loot_values\" message that cannot be read: items: the key \"x\" is not a whole number"},
      {15, "weights", "a \"weights\" message that cannot be read: caps: not a text"},
      {16, "raid_roster", "a \"raid_roster\" message that cannot be read: roles: not a list"},
  };
  ASSERT_EQ(in->Skipped.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(in->Skipped[i].Position, want[i].Position);
    EXPECT_EQ(in->Skipped[i].Type, want[i].Type) << want[i].Position;
    if (want[i].Why.empty()) {
      EXPECT_TRUE(in->Skipped[i].Why.starts_with("a \"upgrade\" message that cannot be read: ")) << in->Skipped[i].Why;
    } else {
      EXPECT_EQ(in->Skipped[i].Why, want[i].Why);
    }
  }
}

TEST(InboxDecode, TheDocumentItselfMustRead) {
  struct Case {
    const char* json;
    const char* err;  // null: reads
  };
  const Case cases[] = {
      {"null", nullptr},
      {R"({"format":1})", nullptr},
      {R"({"messages":null,"other":[1e400]})", nullptr},
      {"<html>", "addon: not valid JSON"},
      {"", "addon: not valid JSON"},
      {R"({"messages":[1,]})", "addon: not valid JSON"},
      {R"({"a":1} x)", "addon: not valid JSON"},
      {"[1]", "addon: not a JSON object"},
      {R"({"messages":{}})", "addon: messages: not a list"},
      {R"({"format":"2"})", "addon: format: not a whole number"},
      {R"({"format":2.5})", "addon: format: not a whole number"},
      {R"({"generated_at":5})", "addon: generated_at: not a text"},
  };
  for (const Case& c : cases) {
    auto in = Inbox::FromJSON(c.json);
    if (c.err == nullptr) {
      EXPECT_TRUE(in) << c.json << ": " << in.error().message();
    } else {
      ASSERT_FALSE(in) << c.json;
      EXPECT_EQ(in.error().message(), c.err) << c.json;
    }
  }
}

TEST(InboxRender, EmptyInbox) {
  EXPECT_EQ(RenderInbox(Inbox{.Format = 7, .GeneratedAt = "ignored"}, kAt),
            "-- Written by the Lumivar Wexal companion. Do not edit:\n"
            "-- this file is replaced every ten minutes.\n"
            "LumivarWexalInbox = {\n"
            "\t[\"format\"] = 2,\n"
            "\t[\"generated_at\"] = \"2024-05-01T20:00:00Z\",\n"
            "\t[\"accepts\"] = {\n"
            "\t\t\"raid_answer\",\n"
            "\t},\n"
            "\t[\"messages\"] = {\n"
            "\t},\n"
            "}\n");
}

constexpr const char* kEveryType = R"({"format":2,"messages":[
  {"type":"ack"},
  {"type":"ack","character":"Amy","export_seen_at":"t1","sim_request_state":"queued","requested_at":"t0"},
  {"type":"guild","guild_name":"G","claim_state":"claimed","pending_approvals":2,"rank":"Officer"},
  {"type":"upgrade","character":"Amy","slot":"head","item_id":123,"item_name":"Hat \"Big\"","source":"raid","delta":1.23456,"unit":"dps"},
  {"type":"weights","spec":"fire","weights":[{"stat":"crit","weight":0.5}],"caps":["hit"],"dps_per_point":2.0},
  {"type":"last_raid","report_id":"r1","date":"d","zone":"","zone_key":"zk","bosses":[
    {"name":"Boss","percentile":95,"biggest_loss":"","loss_seconds":3,"deaths":1,"consumables_missed":[]},
    {"name":"B2","percentile":5,"biggest_loss":"fire","consumables_missed":["flask","food"]}]},
  {"type":"sim_result","spec":"s","dps":1000.0004,"generated_at":""},
  {"type":"sim_result","spec":"s","error":0.5,"generated_at":"g","slots":[{"slot":"ring","item_id":4,"delta":-1}]},
  {"type":"loot_values","raid":"R","items":{"10":{"value":1.5,"unit":"%","planned":true},"-2":null}},
  {"type":"raid_roster","raid_id":7,"raid":"R","title":"T","starts_at":"s","size":20,
   "signups":{"in":1,"late":2,"bench":3,"maybe":4,"out":5,"none":6},
   "roles":[{"role":"tank","coming":2,"late":0,"wanted":2},{"role":"dps","coming":5,"late":1}],
   "jobs":{"held":1,"total":3},"members":[],
   "assignments":[{"encounter":"E","label":"L","count":1,"holders":[]},{"encounter":"E2","label":"L2","count":2,"holders":["a","b"]}]},
  {"type":"raid_roster","raid_id":8},
  {"type":"note","character":"Amy","z":"line\nfeed\ttab\\ \"q\" \u0001","a":-0.0004}
]})";

constexpr const char* kEveryTypeLua = R"(-- Written by the Lumivar Wexal companion. Do not edit:
-- this file is replaced every ten minutes.
LumivarWexalInbox = {
	["format"] = 2,
	["generated_at"] = "2024-05-01T20:00:00Z",
	["accepts"] = {
		"raid_answer",
	},
	["messages"] = {
		{
			["type"] = "ack",
			["export_seen_at"] = "",
		},
		{
			["type"] = "ack",
			["character"] = "Amy",
			["export_seen_at"] = "t1",
			["sim_request_state"] = "queued",
			["requested_at"] = "t0",
		},
		{
			["type"] = "guild",
			["guild_name"] = "G",
			["claim_state"] = "claimed",
			["pending_approvals"] = 2,
			["rank"] = "Officer",
		},
		{
			["type"] = "upgrade",
			["character"] = "Amy",
			["slot"] = "head",
			["item_id"] = 123,
			["item_name"] = "Hat \"Big\"",
			["source"] = "raid",
			["delta"] = 1.235,
			["unit"] = "dps",
		},
		{
			["type"] = "weights",
			["spec"] = "fire",
			["weights"] = {
				{ ["stat"] = "crit", ["weight"] = 0.5 },
			},
			["caps"] = {
				"hit",
			},
			["dps_per_point"] = 2,
		},
		{
			["type"] = "last_raid",
			["report_id"] = "r1",
			["date"] = "d",
			["zone_key"] = "zk",
			["bosses"] = {
				{
					["name"] = "Boss",
					["percentile"] = 95,
					["loss_seconds"] = 3,
					["deaths"] = 1,
					["consumables_missed"] = {},
				},
				{
					["name"] = "B2",
					["percentile"] = 5,
					["biggest_loss"] = "fire",
					["loss_seconds"] = 0,
					["deaths"] = 0,
					["consumables_missed"] = { "flask", "food" },
				},
			},
		},
		{
			["type"] = "sim_result",
			["spec"] = "s",
			["dps"] = 1000,
			["slots"] = {
			},
		},
		{
			["type"] = "sim_result",
			["spec"] = "s",
			["error"] = 0.5,
			["generated_at"] = "g",
			["slots"] = {
				{ ["slot"] = "ring", ["item_id"] = 4, ["delta"] = -1 },
			},
		},
		{
			["type"] = "loot_values",
			["raid"] = "R",
			["items"] = {
				[-2] = { ["value"] = 0, ["unit"] = "", ["planned"] = false },
				[10] = { ["value"] = 1.5, ["unit"] = "%", ["planned"] = true },
			},
		},
		{
			["type"] = "raid_roster",
			["raid_id"] = 7,
			["raid"] = "R",
			["title"] = "T",
			["starts_at"] = "s",
			["size"] = 20,
			["signups"] = { ["in"] = 1, ["late"] = 2, ["bench"] = 3, ["maybe"] = 4, ["out"] = 5, ["none"] = 6 },
			["roles"] = {
				{ ["role"] = "tank", ["coming"] = 2, ["late"] = 0, ["wanted"] = 2 },
				{ ["role"] = "dps", ["coming"] = 5, ["late"] = 1 },
			},
			["jobs"] = { ["held"] = 1, ["total"] = 3 },
			["members"] = {
			},
			["assignments"] = {
				{ ["encounter"] = "E", ["label"] = "L", ["count"] = 1, ["holders"] = {  } },
				{ ["encounter"] = "E2", ["label"] = "L2", ["count"] = 2, ["holders"] = { "a", "b" } },
			},
		},
		{
			["type"] = "raid_roster",
			["raid_id"] = 8,
			["raid"] = "",
			["title"] = "",
			["starts_at"] = "",
			["roles"] = {
			},
		},
		{
			["type"] = "note",
			["character"] = "Amy",
			["a"] = 0,
			["z"] = "line\nfeed\ttab\\ \"q\" \001",
		},
	},
}
)";

TEST(InboxRender, EveryTypeAsTheAddonReadsIt) {
  auto in = Inbox::FromJSON(kEveryType);
  ASSERT_TRUE(in) << in.error().message();
  ASSERT_TRUE(in->Skipped.empty()) << in->Skipped[0].Why;
  const std::string lua = RenderInbox(*in, kAt);
  EXPECT_EQ(lua, kEveryTypeLua);
  // The file reads back as Lua, texts intact.
  auto g = ParseLua(lua);
  ASSERT_TRUE(g) << g.error().message();
  const Table* messages = g->at("LumivarWexalInbox").AsTable()->Sub("messages");
  ASSERT_NE(messages, nullptr);
  ASSERT_EQ(messages->Items.size(), in->Messages.size());
  EXPECT_EQ(messages->Items.back().AsTable()->Get("z"), "line\nfeed\ttab\\ \"q\" \x01");
}

TEST(InboxRender, TextsAndNumbers) {
  EXPECT_EQ(quote(std::string("a\"b\\c\n\t\r\x01\x1f\x7f\xff", 12)), "\"a\\\"b\\\\c\\n\\t\\r\\001\\031\x7f\xff\"");
  EXPECT_EQ(quote(std::string("\0", 1)), "\"\\000\"");
  const std::pair<double, const char*> numbers[] = {
      {2.0, "2"},
      {1.23456, "1.235"},
      {-0.0004, "0"},
      {-0.0, "0"},
      {0.0005, "0.001"},
      {-0.0005, "-0.001"},
      {12345.6789, "12345.679"},
      {1e15, "1000000000000000"},
      {1e21, "1000000000000000000000"},
      {-7, "-7"},
  };
  for (const auto& [v, want] : numbers) EXPECT_EQ(formatFloat(v), want) << v;
}

class InboxFile : public ::testing::Test {
 protected:
  std::vector<std::string> Names(const fs::path& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }
  base::testing::ScratchDir dir_{"inbox"};
};

TEST_F(InboxFile, WritesOnlyWhatChangedBesideTheSavedVariables) {
  const std::string saved = (dir_ / "WTF" / "Account" / "A" / "SavedVariables" / "LumivarWexal.lua").string();
  const std::string path = InboxPath(saved);
  EXPECT_EQ(path, (dir_ / "WTF" / "Account" / "A" / "SavedVariables" / "LumivarWexalInbox.lua").string());

  auto wrote = WriteInbox(path, "one");
  ASSERT_TRUE(wrote) << wrote.error().message();
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(base::testing::ReadFile(path), "one");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  const timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  wrote = WriteInbox(path, "one");
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(*wrote);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);

  wrote = WriteInbox(path, "two");
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(base::testing::ReadFile(path), "two");
  EXPECT_EQ(Names(fs::path(path).parent_path()), std::vector<std::string>{"LumivarWexalInbox.lua"});
}

TEST_F(InboxFile, RefusesOtherFilesAndKeepsTheOldOneOnFailure) {
  const std::string other = (dir_ / "LumivarWexal.lua").string();
  auto r = WriteInbox(other, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "addon: refusing to write " + other + ": the companion writes only LumivarWexalInbox.lua");
  EXPECT_FALSE(fs::exists(other));

  const std::string path = (dir_ / "LumivarWexalInbox.lua").string();
  ASSERT_TRUE(WriteInbox(path, "old"));
  base::file::SetFaultHookForTesting([](std::string_view step, const fs::path&) -> std::optional<int> {
    if (step == "write") return ENOSPC;
    return std::nullopt;
  });
  r = WriteInbox(path, "new");
  base::file::SetFaultHookForTesting(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(base::testing::ReadFile(path), "old");
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"LumivarWexalInbox.lua"});
}

}  // namespace
}  // namespace addon
