/*
 * Checks the exact text of the upload body, the reading of the service's answer and an inbox read
 * and written back. The written JSON is compared character for character, so a change in key order
 * or escaping fails these tests. Malformed input is expected to come back as a failed result.
 */
#include "companion/internal/addon/exchange.h"

#include <gtest/gtest.h>

namespace addon {
namespace {

TEST(ExportsBody, CharactersInOrderAndOutboxOnlyWithABody) {
  const std::vector<Export> exports = {{"Mary", "PvP", "eu", "LW1:<x>"}, {"Bo", "Normal", "us", "LW1:y"}};
  auto none = ExportsBody(exports, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, R"({"characters":[{"name":"Mary","ruleset":"PvP","region":"eu","export":"LW1:\u003cx\u003e"},)"
                   R"({"name":"Bo","ruleset":"Normal","region":"us","export":"LW1:y"}]})");
  // An outbox with a character but no body must give the same text as no outbox at all.
  auto empty = ExportsBody(exports, Outbox{.Character = "Mary"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, *none);
  auto with = ExportsBody({exports[1]}, Outbox{.Body = R"({"raid_answer":{"id":3}})"});
  ASSERT_TRUE(with);
  EXPECT_EQ(*with, R"({"characters":[{"name":"Bo","ruleset":"Normal","region":"us","export":"LW1:y"}],)"
                   R"("outbox":{"raid_answer":{"id":3}}})");
  EXPECT_FALSE(ExportsBody(exports, Outbox{.Body = "{not json"}));
}

TEST(ExportsResult, ReadsStoredAndOutboxVerdict) {
  auto r = ExportsResultFromJSON(R"({"stored":2,"outbox":{"status":"accepted","dropped_members":["a"]}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Stored, 2);
  ASSERT_TRUE(r->Outbox);
  EXPECT_EQ(r->Outbox->Status, "accepted");
  // The list is kept as it came; Dropped() would give 0 for it, since it is not a whole number.
  EXPECT_EQ(r->Outbox->DroppedMembers, base::json::Value::parse(R"(["a"])"));
  EXPECT_TRUE(r->Outbox->RaidAnswer.is_null());
  auto bare = ExportsResultFromJSON(R"({"stored":0})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->Outbox);
  EXPECT_FALSE(ExportsResultFromJSON(R"({"stored":"two"})"));
}

TEST(Inbox, ReadsAndWritesItsKeys) {
  auto in =
      Inbox::FromJSON(R"({"format":2,"generated_at":"2024-05-01T20:00:00Z","messages":[{"type":"note","k":1}],"x":0})");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->Format, 2);
  EXPECT_EQ(in->GeneratedAt, "2024-05-01T20:00:00Z");
  ASSERT_EQ(in->Messages.size(), 1u);
  // "note" is not a known type, so "k" lands in Extra, which ToJSON does not write; the top-level
  // "x" is ignored when reading.
  EXPECT_EQ(in->ToJSON(), R"({"format":2,"generated_at":"2024-05-01T20:00:00Z","messages":[{"type":"note"}]})");
  in->Messages.clear();
  EXPECT_EQ(in->ToJSON(), R"({"format":2,"generated_at":"2024-05-01T20:00:00Z"})");
  EXPECT_FALSE(Inbox::FromJSON(R"({"messages":{}})"));
  EXPECT_FALSE(Inbox::FromJSON("<html>"));
}

}  // namespace
}  // namespace addon
