/*
 * Tests the sync end to end on real files in a scratch folder, with the service replaced by a
 * scripted double that records what it is sent. Fixture helpers write Lua saved-variables files
 * and date them against a fixed clock, because the sync decides by file times both what has
 * changed and which folder is quiet. A test usually queues replies, runs Poll or CheckNow, then
 * checks the recorded calls, the status, the log messages and the files left on disk. Batching,
 * ordering and verdict lines are tested without a Sync, and the last test swaps the double for the
 * real client talking to a fake server.
 */
#include "companion/internal/addon/sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/testing/testdata.h"
#include "companion/internal/client/client.h"
#include "companion/internal/client/fake/fake.h"
#include "companion/internal/state/state.h"

namespace addon {
namespace {

namespace fs = std::filesystem;

// Far after every file the tests write, so their folders are quiet unless a test dates a file close to it.
const base::Time kNow = base::Time::FromUnixNanos(int64_t{1'900'000'000} * 1'000'000'000);

// The service as the sync sees it: every call recorded, answers scripted.
class FakeAPI : public API {
 public:
  // One upload as it arrived. An empty outbox means the exports travelled alone, which is how the
  // tests tell a remembered, refused or oversized outbox from one that was sent.
  struct Call {
    std::vector<Export> exports;
    std::optional<Outbox> outbox;
  };
  std::vector<Call> calls;
  std::deque<base::Result<ExportsResult>> replies;  // empty: the zero result
  // Handed out again on each fetch until a test replaces it, unlike the replies, which are used up
  // one by one.
  base::Result<Inbox> inbox = Inbox{.Format = 2, .GeneratedAt = "g1"};
  int fetches = 0;

  base::Result<Inbox> AddonInbox(const base::Context&) override {
    // Counted before the answer is given, so a fetch that fails counts too.
    ++fetches;
    return inbox;
  }
  base::Result<ExportsResult> PostAddonExports(const base::Context&, const std::vector<Export>& exports,
                                               const std::optional<Outbox>& outbox) override {
    // Recorded before the reply is chosen, so refused and failed uploads also show up in the call
    // counts.
    calls.push_back({exports, outbox});
    if (replies.empty()) return ExportsResult{};
    auto r = replies.front();
    replies.pop_front();
    return r;
  }
  std::vector<size_t> Sizes() const {
    std::vector<size_t> out;
    for (const Call& c : calls) out.push_back(c.exports.size());
    return out;
  }
};

// A 400 answer that blames one field. The field name steers the sync: "outbox" makes it drop the
// outbox and resend the exports, "characters" makes it record a refusal of the list. The message
// is what the status then shows as the reason.
base::Error Refused(std::string field, std::string message = "no") {
  return client::MakeError({.Status = 400, .Message = std::move(message), .Fields = {{std::move(field), "bad"}}});
}

// Wraps the outbox part in a full reply and runs it through the real parser, so the tests cover
// the parsing of odd values as well as what the sync does with them. A reply that does not parse
// fails the test here.
ExportsResult Verdict(std::string_view json) {
  auto r = ExportsResultFromJSON(std::string(R"({"stored":1,"outbox":)") + std::string(json) + "}");
  EXPECT_TRUE(r) << json;
  return r ? *r : ExportsResult{};
}

struct Char {
  std::string name;
  std::string code;
};

// Builds the text of a saved-variables file. The outbox is inserted as raw Lua table text, and an
// empty one leaves the key out altogether. Names and codes are not escaped, so they must not hold
// quotes or backslashes.
std::string Lua(const std::vector<Char>& chars, const std::string& outbox = "") {
  std::string s = "LumivarWexalDB = {\n\t[\"characters\"] = {\n";
  for (const Char& c : chars) {
    s += "\t\t{ [\"name\"] = \"" + c.name + "\", [\"ruleset\"] = \"R\", [\"region\"] = \"eu\", [\"export\"] = \"" + c.code +
         "\" },\n";
  }
  s += "\t},\n";
  if (!outbox.empty()) s += "\t[\"outbox\"] = " + outbox + ",\n";
  return s + "}\n";
}

// The outbox always belongs to "Aria-Somerealm", so exports named Aria are its own character. The
// extra text lands inside the outer table right after the export entry and must therefore begin
// with a comma.
std::string OutboxLua(const std::string& savedAt, const std::string& extra = "") {
  return "{ [\"format\"] = 1, [\"export\"] = { [\"code\"] = \"C\", [\"character\"] = \"Aria-Somerealm\", [\"saved_at\"] = \"" +
         savedAt + "\" }" + extra + " }";
}

class SyncTest : public ::testing::Test {
 protected:
  // The saved-variables file of account `account`.
  std::string Saved(const std::string& account = "A") const {
    // Each account gets a folder of its own, so a recent file in one does not make another
    // unquiet.
    return (dir_ / account / "SavedVariables" / "LumivarWexal.lua").string();
  }
  // The default age of an hour is far beyond the three quiet seconds. A test that rewrites a file
  // passes a different age, because the sync must see a new stamp to treat the file as changed.
  void Write(const std::string& path, const std::string& text, int64_t age_seconds = 3600) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    Date(path, age_seconds);
  }
  // Sets the file's times `age_seconds` before kNow (distinct ages give distinct stamps).
  static void Date(const std::string& path, int64_t age_seconds) {
    // Whole seconds counted back from kNow, used for both access and modification time. An age of
    // 3 gives exactly kNow minus three seconds, which the test at the quiet limit relies on.
    const int64_t s = kNow.UnixNanos() / 1'000'000'000 - age_seconds;
    const timespec times[2] = {{s, 0}, {s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // Passes no cache, so each Sync has a private one. Making a second Sync in the same test acts as
  // a restart: what is held in memory is gone and just the records in the state folder carry over.
  std::unique_ptr<Sync> Make(std::vector<std::string> paths, bool withState = true) {
    return Sync::New({.Paths = [paths] { return paths; },
                      .API = &api_,
                      .Log = base::log::Logger(sink_),
                      .StateDir = withState ? dir_ / "state" : fs::path(),
                      .Now = [] { return kNow; }});
  }
  // Counts over the whole test unless the sink is cleared, so an unchanged count after another
  // pass proves that a message was not repeated.
  size_t Said(std::string_view msg) const { return sink_->WithMessage(msg).size(); }

  base::testing::ScratchDir dir_{"addonsync"};
  // The Sync keeps a plain pointer to this. Each test holds its Sync as a local, so it is
  // destroyed before the fixture's members.
  FakeAPI api_;
  std::shared_ptr<base::log::MemorySink> sink_ = std::make_shared<base::log::MemorySink>();
  base::Context ctx_;
};

// ---------------------------------------------------------------------------------------------------
// Batches and verdict lines

TEST(SyncBatches, LimitsOfOneRequest) {
  // One export more than a request may carry, so the count limit alone forces the split into 200
  // and 1.
  std::vector<Export> small(201, Export{"N", "R", "eu", "c"});
  auto b = internal::exportBatches(small);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].size(), 200u);
  EXPECT_EQ(b[1].size(), 1u);

  // The middle export is by itself larger than the 921600-byte limit, so it travels alone. Its
  // small neighbours cannot share a request either, since the batches keep the order of the
  // exports.
  std::vector<Export> big = {{"A", "R", "eu", "a"}, {"B", "R", "eu", std::string(1'000'000, 'x')}, {"C", "R", "eu", "c"}};
  b = internal::exportBatches(big);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[1][0].Name, "B");

  // The byte limit counts the body exactly: the export that makes the body 921600 bytes still fits.
  const Export one{"A", "R", "eu", "a"};
  const size_t len = internal::encodedLength(one);
  // A body with a single export has 17 bytes around it, so taking them off must leave exactly the
  // length that encodedLength reports.
  EXPECT_EQ(len, ExportsBody({one}, std::nullopt)->size() - 17);
  const std::vector<Export> two(2, one);
  // Two exports need twice their length plus one byte for the comma between them. With this base
  // the body is exactly 921600 bytes and both fit; the next line's base is one byte larger, so the
  // second is left out. With the base already at the limit, not even one fits.
  EXPECT_EQ(internal::fill(two, kBodyLimit - 2 * len - 1), 2u);
  EXPECT_EQ(internal::fill(two, kBodyLimit - 2 * len), 1u);
  EXPECT_EQ(internal::fill(two, kBodyLimit), 0u);
}

TEST(SyncBatches, OwnCharacterFirst) {
  const std::vector<Export> all = {{"Bob", "", "", "1"}, {"Aria", "", "", "2"}, {"Cy", "", "", "3"},
                                   {"aria", "", "", "4"}, {"ARIA", "", "", "5"}, {"Ariana", "", "", "6"}};
  auto codes = [](const std::vector<Export>& v) {
    std::string s;
    for (const Export& e : v) s += e.Code;
    return s;
  };
  // The realm after the hyphen is dropped and case is ignored, so 2, 4 and 5 lead in their old
  // order and 1, 3 and 6 follow. Ariana stays behind because the whole name must match, not just
  // its beginning.
  EXPECT_EQ(codes(internal::ownFirst(all, {.Character = "Aria-Somerealm"})), "245136");
  EXPECT_EQ(codes(internal::ownFirst(all, {.Character = "Ariana"})), "612345");
  // An accented letter does not match its plain form, so no export counts as the outbox's own and
  // the order stays as it was.
  EXPECT_EQ(codes(internal::ownFirst(all, {.Character = "ÁRIA-x"})), "123456");
}

TEST(SyncVerdict, Lines) {
  struct Case {
    const char* json;
    std::vector<std::string> lines;
  };
  // An ignored outbox gives one line and hides the other fields. Unknown words are shown as they
  // came, while values of the wrong type, nulls and negative counts give no line. Dropped members
  // appear only along with a roster line. Among raid answers, anything neither accepted nor
  // refused counts as to be sent again: "later" and the empty entry make the 2 in the fifth case.
  const Case cases[] = {
      {R"({"status":"ignored","export":"stored","raid_answer":[{}]})",
       {"The site does not read this outbox format, so it was ignored"}},
      {R"({"export":"stored","sim_request":"premium_required","roster_snapshot":"stored","dropped_members":1})",
       {"Export stored", "Sim request needs a premium account", "Roster snapshot stored, 1 member dropped"}},
      {R"({"export":"odd","sim_request":"later","roster_snapshot":"not_in_guild","dropped_members":3})",
       {"Export answered: odd", "Sim request answered: later",
        "Roster snapshot not stored, the character is not in that guild, 3 members dropped"}},
      {R"({"export":"unknown_character","sim_request":"unavailable","dropped_members":2})",
       {"Export not stored, the site has not seen this character yet",
        "Sim request not taken, server sims are switched off"}},
      {R"({"raid_answer":[{"status":"accepted"},{"status":"accepted"},{"status":"refused"},{"status":"later"},{}]})",
       {"Raid answers: 2 taken, 1 refused, 2 to send again"}},
      {R"({"export":5,"sim_request":null,"dropped_members":-1})", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Verdict(c.json).Outbox->Lines(), c.lines) << c.json;
  }
}

// ---------------------------------------------------------------------------------------------------
// Uploads

TEST_F(SyncTest, UploadsChangedFilesOnceAndRemembersTheOutbox) {
  const std::string a = Saved("A"), b = Saved("B"), missing = Saved("C");
  Write(a, Lua({{"Bob", "LW1:b"}, {"Aria", "LW1:a"}}, OutboxLua("s1")));
  Write(b, "LumivarWexalDB = { [\"outbox\"] = " + OutboxLua("s9") + " }\n");  // an outbox without exports
  // The file that does not exist comes first in the list, to show that it neither stops the pass
  // for the files after it nor causes a warning.
  auto sync = Make({missing, a, b});
  ASSERT_TRUE(sync->Poll(ctx_, kNow));

  ASSERT_EQ(api_.calls.size(), 1u);
  ASSERT_TRUE(api_.calls[0].outbox);
  EXPECT_EQ(api_.calls[0].exports[0].Name, "Aria");  // own character first
  EXPECT_EQ(Said("uploaded character exports"), 1u);
  EXPECT_EQ(Said("could not read the addon's saved variables"), 0u);
  EXPECT_EQ(sync->Status().SentCount, 2);
  EXPECT_EQ(sync->Status().SentAt, kNow);

  // Unchanged: nothing goes up. Changed with the same outbox: only the exports.
  ASSERT_TRUE(sync->Poll(ctx_, kNow));
  EXPECT_EQ(api_.calls.size(), 1u);
  // The new age gives the file a new stamp, so it goes up again, but the outbox still has the
  // saved_at "s1" that was already dealt with and stays behind.
  Write(a, Lua({{"Aria", "LW1:a2"}}, OutboxLua("s1")), 1000);
  ASSERT_TRUE(sync->Poll(ctx_, kNow));
  ASSERT_EQ(api_.calls.size(), 2u);
  EXPECT_FALSE(api_.calls[1].outbox);

  // A new process reads both records back: the outbox stays unsent, the status is kept.
  api_.calls.clear();
  // The new Sync does not know which file versions went up, so it sends this one again. The outbox
  // is held back by the record on disk, and the count of 1 comes from the last upload before the
  // restart.
  auto again = Make({a});
  EXPECT_EQ(again->Status().SentCount, 1);
  EXPECT_EQ(again->Status().SentAt, kNow);
  ASSERT_TRUE(again->Poll(ctx_, kNow));
  ASSERT_EQ(api_.calls.size(), 1u);
  EXPECT_FALSE(api_.calls[0].outbox);
  auto sent = state::LoadOutboxSent(dir_ / "state");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->at(a), "s1||");
}

TEST_F(SyncTest, OutboxSizeLimit) {
  // Tries the longest body that is still sent, 262144 bytes, and the first that is not, 262145.
  // Both rounds share one state folder, but each uses its own path, and the sent record is kept
  // per file.
  for (const size_t want : {kOutboxLimit, kOutboxLimit + 1}) {
    SCOPED_TRACE(want);
    api_.calls.clear();
    sink_->Clear();
    const std::string path = Saved(std::to_string(want));
    // Pad the outbox until its body is exactly `want` bytes long.
    size_t pad = want - 200;
    // The first round writes a guess and measures it, and the second writes the corrected padding,
    // which should hit the length since each added letter adds one byte. If 261944 letters gave a
    // body of 262100 bytes, 44 more would be added to reach 262144.
    for (int i = 0; i < 3; ++i) {
      Write(path, Lua({{"Aria", "LW1:a"}}, OutboxLua("s", ", [\"pad\"] = \"" + std::string(pad, 'p') + "\"")), 100 + i);
      Cache c;
      auto s = c.Saved(path);
      ASSERT_TRUE(s && s->Saved->Outbox);
      const size_t got = s->Saved->Outbox->Body.size();
      if (got == want) break;
      pad = pad + want - got;
    }
    auto sync = Make({path});
    ASSERT_TRUE(sync->Poll(ctx_, kNow));
    ASSERT_EQ(api_.calls.size(), 1u);
    const bool fits = want == kOutboxLimit;
    EXPECT_EQ(api_.calls[0].outbox.has_value(), fits);
    EXPECT_EQ(Said("Outbox too large to send; the character exports went up alone"), fits ? 0u : 1u);
    // Either way the outbox needs no more sending.
    Write(path, Lua({{"Aria", "LW1:b"}}, OutboxLua("s", ", [\"pad\"] = \"" + std::string(pad, 'p') + "\"")), 10);
    // The file changed but its outbox did not. The oversized one was marked as done too, so it is
    // not tried again and its warning is not repeated.
    ASSERT_TRUE(sync->Poll(ctx_, kNow));
    ASSERT_EQ(api_.calls.size(), 2u);
    EXPECT_FALSE(api_.calls[1].outbox);
    EXPECT_EQ(Said("Outbox too large to send; the character exports went up alone"), fits ? 0u : 1u);
  }
}

TEST_F(SyncTest, RefusalsOfTheOutboxAndOfTheList) {
  const std::string path = Saved();
  Write(path, Lua({{"Aria", "LW1:a"}, {"Bob", "LW1:b"}}, OutboxLua("s1")));
  auto sync = Make({path});

  // The outbox refused: marked sent, the exports go up again without it.
  api_.replies.push_back(base::Fail(Refused("outbox")));
  ASSERT_TRUE(sync->Poll(ctx_, kNow));
  ASSERT_EQ(api_.calls.size(), 2u);
  EXPECT_TRUE(api_.calls[0].outbox);
  EXPECT_FALSE(api_.calls[1].outbox);
  EXPECT_EQ(api_.calls[1].exports.size(), 2u);
  EXPECT_EQ(Said("The site could not read the outbox, so it will not be sent again"), 1u);

  // The list refused: no error, the reason recorded, not sent again until the file changes.
  Write(path, Lua({{"Aria", "LW1:a2"}}, OutboxLua("s1")), 500);
  api_.replies.push_back(base::Fail(Refused("characters", "too many characters")));
  ASSERT_TRUE(sync->Poll(ctx_, kNow));
  EXPECT_EQ(sync->Status().Refusal, "too many characters");
  EXPECT_EQ(sync->Status().RefusedAt, kNow);
  // Still the count of the earlier successful upload: a refused list does not overwrite what last
  // went up.
  EXPECT_EQ(sync->Status().SentCount, 2);
  EXPECT_EQ(Said("The site refused the character list, so it will be sent again only after the next logout"), 1u);
  ASSERT_TRUE(sync->Poll(ctx_, kNow));
  // Two calls from the refused outbox and one from the refused list. The unchanged file adds none,
  // because a refusal settles this version of the file.
  EXPECT_EQ(api_.calls.size(), 3u);

  // Any other failure is the pass's error, and the file goes up whole next time.
  Write(path, Lua({{"Aria", "LW1:a3"}}), 400);
  api_.replies.push_back(base::Fail(base::Error("connection refused")));
  auto failed = sync->Poll(ctx_, kNow);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("connection refused"), std::string::npos);
  // The failed upload did not settle the file, so the same unchanged version is sent again. That
  // makes call four the failure and call five the success, which also clears the earlier refusal
  // from the status and from the record on disk.
  ASSERT_TRUE(sync->Poll(ctx_, kNow));
  EXPECT_EQ(api_.calls.size(), 5u);
  EXPECT_EQ(sync->Status().Refusal, "");
  EXPECT_TRUE(sync->Status().RefusedAt.IsZero());
  auto last = state::LoadLastSync(dir_ / "state");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, (state::LastSync{.Count = 1, .At = kNow}));
}

TEST_F(SyncTest, AnsweredRaidAnswersLeaveTheFileWhenItsFolderIsQuiet) {
  const std::string path = Saved();
  const std::string answers =
      ", [\"raid_answer\"] = { { [\"character\"] = \"Aria\", [\"raid_id\"] = 1, [\"answered_at\"] = 10 },"
      " { [\"character\"] = \"Aria\", [\"raid_id\"] = 2, [\"answered_at\"] = 20 },"
      " { [\"character\"] = \"Aria\", [\"raid_id\"] = 3, [\"answered_at\"] = 30 } }";
  Write(path, Lua({{"Aria", "LW1:a"}}, OutboxLua("s1", answers)));
  const std::string other = (fs::path(path).parent_path() / "Other.lua").string();
  Write(other, "x = 1\n", 2);  // another addon's file saved 2 seconds ago
  // One answer of each kind. Accepted and refused are both final, so those entries may leave the
  // file; "later" must stay so that the addon's answer can be sent again.
  api_.replies.push_back(Verdict(R"({"status":"accepted","sim_request":"premium_required","raid_answer":[
      {"character":"Aria","raid_id":1,"answered_at":10,"status":"accepted"},
      {"character":"Aria","raid_id":2,"answered_at":20,"status":"refused","reason":"closed"},
      {"character":"Aria","raid_id":3,"answered_at":30,"status":"later"}]})"));
  auto sync = Make({path});
  ASSERT_TRUE(sync->Poll(ctx_, kNow));
  EXPECT_EQ(Said("Raid answers: 1 taken, 1 refused, 1 to send again"), 1u);
  EXPECT_EQ(Said("Sim request needs a premium account"), 1u);
  EXPECT_EQ(sync->Status().SimRequestState, "needs_premium");
  // Not quiet: neither the clearing nor the inbox write happen.
  EXPECT_EQ(base::testing::ReadFile(path).find("raid_id\"] = 1,") != std::string::npos, true);
  EXPECT_FALSE(fs::exists(InboxPath(path)));

  // Exactly three seconds old already counts as quiet, since the folder is left alone just while a
  // change is less than three seconds old.
  Date(other, 3);
  // The file itself has not changed, so nothing is uploaded here. The removals and the inbox write
  // were kept from the pass before and are carried out now.
  ASSERT_TRUE(sync->Poll(ctx_, kNow));
  const std::string after = base::testing::ReadFile(path);
  EXPECT_EQ(after.find("[\"raid_id\"] = 1,"), std::string::npos) << after;
  EXPECT_EQ(after.find("[\"raid_id\"] = 2,"), std::string::npos) << after;
  EXPECT_NE(after.find("[\"raid_id\"] = 3,"), std::string::npos) << after;
  EXPECT_EQ(Said("took answered raid answers out of the addon's file"), 1u);
  EXPECT_TRUE(fs::exists(InboxPath(path)));
  // The companion's own rewrite neither goes up again nor sends its outbox.
  ASSERT_TRUE(sync->Poll(ctx_, kNow));
  EXPECT_EQ(api_.calls.size(), 1u);
}

// ---------------------------------------------------------------------------------------------------
// The inbox

TEST_F(SyncTest, InboxFetchRenderAndWrite) {
  const std::string path = Saved();
  // Neither this file nor its folder exists, yet the inbox is still owed to it.
  const std::string nowhere = (dir_ / "gone" / "SavedVariables" / "LumivarWexal.lua").string();
  Inbox in{.Format = 2, .GeneratedAt = "g1", .Messages = {Message{.Type = "note", .Character = "Aria"}}};
  // Entries the parser could not use are kept apart from the messages. They are logged once, even
  // though the second fetch brings the same one again.
  in.Skipped = {{.Position = 2, .Type = "upgrade", .Why = "bad"}};
  api_.inbox = in;
  auto sync = Make({path, nowhere});
  ASSERT_TRUE(sync->Poll(ctx_, kNow));
  EXPECT_EQ(api_.fetches, 1);
  const std::string written = base::testing::ReadFile(InboxPath(path));
  EXPECT_EQ(written, RenderInbox(in, kNow));
  EXPECT_EQ(base::testing::ReadFile(InboxPath(nowhere)), written);  // the folder is made
  EXPECT_EQ(Said("wrote the addon inbox"), 2u);

  // Within the interval nothing is fetched; after it, a moved "generated_at" alone renders nothing new.
  ASSERT_TRUE(sync->Poll(ctx_, kNow.Add(9 * base::kMinute)));
  EXPECT_EQ(api_.fetches, 1);
  in.GeneratedAt = "g2";
  api_.inbox = in;
  // Ten minutes after the first fetch to the dot, which is already due; the nine minutes before
  // were not.
  ASSERT_TRUE(sync->Poll(ctx_, kNow.Add(10 * base::kMinute)));
  EXPECT_EQ(api_.fetches, 2);
  EXPECT_EQ(base::testing::ReadFile(InboxPath(path)), written);
  EXPECT_EQ(Said("wrote the addon inbox"), 2u);
  EXPECT_EQ(Said("skipped an inbox message the addon could not read"), 1u);

  // An unknown format is warned about once per format and leaves the file alone.
  api_.inbox = Inbox{.Format = 3};
  ASSERT_TRUE(sync->Poll(ctx_, kNow.Add(20 * base::kMinute)));
  ASSERT_TRUE(sync->Poll(ctx_, kNow.Add(30 * base::kMinute)));
  EXPECT_EQ(api_.fetches, 4);
  EXPECT_EQ(Said("the site sent an inbox format this companion does not know; the addon keeps the inbox it has until the companion is updated"), 1u);
  EXPECT_EQ(base::testing::ReadFile(InboxPath(path)), written);

  // A fresh upload makes a fetch due at once once its folder is quiet.
  Write(path, Lua({{"Aria", "LW1:a"}}));
  api_.inbox = Inbox{.Format = 2};
  // Only one minute after the last fetch, so the interval cannot be the cause; the upload in this
  // pass is. The empty inbox then replaces the old text.
  ASSERT_TRUE(sync->Poll(ctx_, kNow.Add(31 * base::kMinute)));
  EXPECT_EQ(api_.fetches, 5);
  EXPECT_NE(base::testing::ReadFile(InboxPath(path)), written);
}

TEST_F(SyncTest, AcknowledgementsSetWhatTheSiteSaw) {
  // The unreadable time makes the whole broken ack be passed over, so its "done" is not taken. The
  // late ack names no state and leaves "running" from the early one in place, while its time,
  // being the newest, wins.
  Message early{.Type = "ack"}, late{.Type = "ack"}, broken{.Type = "ack"};
  early.ExportSeenAt = "2024-05-01T10:00:00Z";
  early.SimRequestState = "running";
  late.ExportSeenAt = "2024-05-01T10:05:00Z";
  broken.ExportSeenAt = "soon";
  broken.SimRequestState = "done";
  api_.inbox = Inbox{.Format = 0, .Messages = {early, broken, late}};
  // With no files to sync the inbox is still fetched, and its acknowledgements still reach the
  // status.
  auto sync = Make({});
  ASSERT_TRUE(sync->Poll(ctx_, kNow));
  EXPECT_EQ(sync->Status().SeenAt, *base::Time::ParseRFC3339("2024-05-01T10:05:00Z"));
  EXPECT_EQ(sync->Status().SimRequestState, "running");
  EXPECT_EQ(Said("an ack carried a time that cannot be read"), 1u);
}

TEST_F(SyncTest, CheckNowFetchesAtOnce) {
  const std::string path = Saved();
  auto sync = Make({path});
  api_.inbox = base::Fail(base::Error("offline"));
  EXPECT_FALSE(sync->CheckNow(ctx_, kNow));
  EXPECT_TRUE(sync->Status().Checked.At.IsZero());
  EXPECT_FALSE(fs::exists(InboxPath(path)));

  api_.inbox = Inbox{.Format = 2};
  // The failed check did not move the time of the last fetch, so this pass finds one due. The
  // three fetches at the end are the failed one, this one and the check a minute later.
  ASSERT_TRUE(sync->Poll(ctx_, kNow));  // fetched by the pass
  auto at = sync->CheckNow(ctx_, kNow.Add(base::kMinute));  // within the interval, fetched anyway
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, kNow.Add(base::kMinute));
  EXPECT_EQ(sync->Status().Checked.At, *at);
  EXPECT_EQ(api_.fetches, 3);
}

TEST_F(SyncTest, BrokenRecordsStartOver) {
  fs::create_directories(dir_ / "state" / "addon");
  // Two ways for a record to be unusable: "null" is valid JSON but holds no record, and "{" is cut
  // short. Each gives its own warning and an empty start.
  std::ofstream(dir_ / "state" / "addon" / "outbox-sent.json") << "null";
  std::ofstream(dir_ / "state" / "addon" / "last-sync.json") << "{";
  auto sync = Make({});
  EXPECT_EQ(sync->Status(), addon::Status{});
  EXPECT_EQ(Said("could not read which outboxes the site has answered; starting over"), 1u);
  EXPECT_EQ(Said("could not read when the characters last went up; starting over"), 1u);
}

// Through the real site client against the fake service.
TEST_F(SyncTest, ThroughTheSiteClient) {
  client::fake::Server site;
  site.SetInbox(R"({"format":2,"generated_at":"g","messages":[{"type":"note","character":"Aria"}]})");
  // The client's token callback reads this variable by reference, so it has to stay alive as long
  // as the client.
  std::string token = "lwd_device";
  auto c = client::Client::New({.BaseURL = site.URL(),
                                .Token = [&token] { return token; },
                                .Retry = {.MaxAttempts = 1},
                                .Log = base::log::Logger()});
  ASSERT_TRUE(c);
  const std::string path = Saved();
  Write(path, Lua({{"Aria", "LW1:a"}}, OutboxLua("s1")));
  auto sync = Sync::New({.Paths = [path] { return std::vector<std::string>{path}; },
                         .API = c->get(),
                         .StateDir = dir_ / "state",
                         .Now = [] { return kNow; }});
  ASSERT_TRUE(sync->Poll(ctx_, kNow));
  ASSERT_EQ(site.Exports().size(), 1u);
  EXPECT_NE(site.Exports()[0].find(R"("outbox":{)"), std::string::npos);
  EXPECT_NE(base::testing::ReadFile(InboxPath(path)).find("Aria"), std::string::npos);

  // A refused token comes back as the pass's error for the loop to act on.
  site.RevokeToken(token);
  Write(path, Lua({{"Aria", "LW1:b"}}), 20);
  auto refused = sync->Poll(ctx_, kNow);
  ASSERT_FALSE(refused);
  // Poll joins the errors of a pass, and the refusal must still be recognisable inside the joined
  // error.
  EXPECT_TRUE(client::Unauthorized(refused.error()));
}

}  // namespace
}  // namespace addon
