/*
 * Exercises the queue through its public calls on a scratch folder and checks both what those
 * calls return and which files lie on disk afterwards. Damage and crash leftovers are made by
 * writing files behind the queue's back, and I/O errors come from a fault hook that sees file
 * steps and can fail a chosen one. The fixture gives each test its own folder, a fixed clock and a
 * log sink kept in memory. The last test instead kills a child process in the middle of its
 * enqueues and compares what survives with items computed again from the run and index.
 */
#include "companion/internal/queue/queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/testing/kill.h"
#include "base/testing/testdata.h"
#include "companion/internal/queue/kill_item.h"

namespace queue {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Returns the whole file as raw bytes. A file that cannot be opened reads as an empty string, so a
// comparison with expected contents fails instead of throwing.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's contents directly, without the queue's temporary file, rename or lock. The
// temporary stream closes at the end of the statement, so the bytes are in the file before the
// next line runs.
void Put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Must match the queue's own naming: Name(3, ".bin") is 3 padded to 20 digits plus ".bin". The
// suffix may also be "-", which gives the prefix of a moved-aside file's name.
std::string Name(int64_t seq, const char* ext) { return fmt::format("{:020d}{}", seq, ext); }

// The names in a folder (folders end in "/"), sorted.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out.push_back(e.path().filename().string() + (e.is_directory() ? "/" : ""));
  }
  // Directory iteration has no defined order. Sorted bytewise, an item's ".bin" comes before its
  // ".json" and digits come before "bad/", which the expected lists below rely on.
  std::sort(out.begin(), out.end());
  return out;
}

// A raw chunk's record. The hash is filler of the right length, since the queue stores the field
// without checking it, and an offset of 0 will be missing from the JSON.
Item Raw(std::string key, int64_t offset) {
  Item item;
  item.Kind = kRaw;
  item.ReportKey = std::move(key);
  item.Offset = offset;
  item.SHA256 = std::string(64, 'a');
  return item;
}

// A fight bundle's record. Offset and SHA256 stay at their defaults, so neither key is written.
Item FightItem(std::string key, int index) {
  Item item;
  item.Kind = kFight;
  item.ReportKey = std::move(key);
  item.FightIndex = index;
  item.ContentType = "multipart/form-data; boundary=x";
  return item;
}

// GoogleTest builds a new fixture for each test, so folder and sink start fresh. Within one test
// they outlive any single Queue, which lets a test reopen the same folder or read log records
// later.
class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
  }
  void TearDown() override {
    // The hook is not tied to a queue or a fixture, and a failed ASSERT leaves the test body
    // before its own reset, so it is cleared here as well to keep it out of the next test.
    base::file::SetFaultHookForTesting(nullptr);
  }

  // Each call makes a separate queue with its own lock, lease and next number, all worked out from
  // the folder at that moment. The clock is fixed at 20:15:31.5+02:00, so a stored 18:15:31.5Z
  // shows that Enqueue converted it to UTC.
  Queue OpenQueue() {
    Options o;
    o.Log = base::log::Logger(sink_).With({{"component", "uploader"}});
    o.Clock = [] { return *base::Time::ParseRFC3339("2024-05-01T20:15:31.5+02:00"); };
    auto q = Open(dir_, std::move(o));
    // EXPECT and not ASSERT, because ASSERT returns void and cannot stand in a function that
    // returns a value.
    EXPECT_TRUE(q) << q.error().message();
    return std::move(*q);
  }

  // Writes an item's files the way Enqueue would, without a queue.
  void PutItem(int64_t seq, const Item& item, std::string_view body) {
    // Only kind and report key are taken from the item; offset, fight index, hash and content type
    // are not written. The meta file is put down before its body, the reverse of Enqueue, so call
    // this before a queue is opened on the folder.
    Put(dir_ / Name(seq, ".json"),
        fmt::format(R"({{"seq":{},"kind":"{}","report_key":"{}","attempts":0,"enqueued_at":"2024-05-01T18:00:00Z"}})"
                    "\n",
                    seq, item.Kind, item.ReportKey));
    Put(dir_ / Name(seq, ".bin"), body);
  }

  base::testing::ScratchDir scratch_{"queue"};
  fs::path dir_;
  std::shared_ptr<base::log::MemorySink> sink_ = std::make_shared<base::log::MemorySink>();
};

// ---- Numbering and files ----

TEST_F(QueueTest, NumbersAndStoredForm) {
  Queue q = OpenQueue();
  auto seq = q.Enqueue("body one", Raw("20240501-181531-0a1b2c3d", 0));
  ASSERT_TRUE(seq) << seq.error().message();
  EXPECT_EQ(*seq, 1);
  EXPECT_THAT(Names(dir_), ElementsAre(Name(1, ".bin"), Name(1, ".json")));
  EXPECT_EQ(Slurp(dir_ / Name(1, ".bin")), "body one");
  // Compact JSON, zero offset and fight index left out, the clock's time in UTC.
  EXPECT_EQ(Slurp(dir_ / Name(1, ".json")),
            R"({"seq":1,"kind":"raw","report_key":"20240501-181531-0a1b2c3d","sha256":")" + std::string(64, 'a') +
                R"(","attempts":0,"enqueued_at":"2024-05-01T18:15:31.5Z"})"
                "\n");
  for (const char* ext : {".bin", ".json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / Name(1, ext)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << ext;
  }
  EXPECT_EQ(*q.Enqueue("two", FightItem("k", 2)), 2);
  // The two keys are neighbours because offset and sha256, which would be written between them,
  // are zero and empty here.
  EXPECT_THAT(Slurp(dir_ / Name(2, ".json")), HasSubstr(R"("fight_index":2,"content_type":)"));
}

TEST_F(QueueTest, OpenContinuesAfterTheHighestMetaFile) {
  PutItem(3, Raw("k", 0), "three");
  PutItem(7, Raw("k", 0), "seven");
  Put(dir_ / Name(9, ".bin"), "stray body");  // no meta file: a leftover, and no number taken
  Put(dir_ / "5.json", "{}");                 // not a name this queue writes: ignored and kept
  Put(dir_ / "-0000000000000000001.json", "{}");
  // A directory with a valid meta name is not an item. If it counted, the next number would be 13
  // and not 8.
  fs::create_directories(dir_ / Name(12, ".json"));

  Queue q = OpenQueue();
  EXPECT_EQ(*q.Enqueue("x", Raw("k", 0)), 8);
  EXPECT_FALSE(fs::exists(dir_ / Name(9, ".bin")));
  EXPECT_TRUE(fs::exists(dir_ / "5.json"));
  // Items 3 and 7 and the new 8.
  EXPECT_EQ(*q.Len(), 3);

  // Numbering is derived from the folder alone, so once the folder is gone a new queue begins at 1
  // again.
  fs::remove_all(dir_);
  Queue fresh = OpenQueue();  // creates the folder
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*fresh.Enqueue("x", Raw("k", 0)), 1);
}

TEST_F(QueueTest, OpenFailures) {
  // A regular file stands where a parent directory is needed, so the folder cannot be created.
  Put(dir_ / "file", "");
  auto q = Open(dir_ / "file" / "queue");
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().message().starts_with("create the queue directory: ")) << q.error().message();
}

// ---- Leases ----

TEST_F(QueueTest, HeadAckDropInOrder) {
  Queue q = OpenQueue();
  auto empty = q.Head();
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrEmpty));
  EXPECT_EQ(empty.error().message(), "queue: empty");
  EXPECT_TRUE(q.Peek().error().Is(ErrEmpty));

  ASSERT_TRUE(q.Enqueue("a", Raw("k", 0)));
  ASSERT_TRUE(q.Enqueue("b", FightItem("k", 1)));
  ASSERT_TRUE(q.Enqueue("c", Raw("k", 4096)));

  auto first = q.Head();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Item.Seq, 1);
  EXPECT_EQ(first->Body, "a");
  EXPECT_EQ(first->Item.EnqueuedAt.RFC3339(), "2024-05-01T18:15:31.5Z");
  EXPECT_TRUE(q.Head().error().Is(ErrEmpty));  // one lease at a time
  EXPECT_EQ(q.Peek()->Seq, 1);                 // Peek ignores the lease
  ASSERT_TRUE(first->Ack());
  EXPECT_FALSE(first->Ack());  // a lease ends once
  EXPECT_FALSE(fs::exists(dir_ / Name(1, ".json")));
  EXPECT_FALSE(fs::exists(dir_ / Name(1, ".bin")));

  {
    auto second = q.Head();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Item.Seq, 2);
    // Dropped on the floor without an end: the item is given back unchanged.
  }
  auto again = q.Head();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Item.Seq, 2);
  EXPECT_EQ(again->Item.Attempts, 0);
  ASSERT_TRUE(again->Drop());

  auto third = q.Head();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Item.Offset, 4096);
  fs::remove(dir_ / Name(3, ".json"));
  fs::remove(dir_ / Name(3, ".bin"));
  EXPECT_TRUE(third->Ack());  // files already gone
  EXPECT_TRUE(q.Head().error().Is(ErrEmpty));
  EXPECT_EQ(*q.Len(), 0);
}

TEST_F(QueueTest, FailKeepsTheItemFirstWithOneMoreAttempt) {
  Queue q = OpenQueue();
  ASSERT_TRUE(q.Enqueue("chunk bytes", Raw("k", 10)));
  ASSERT_TRUE(q.Enqueue("later", Raw("k", 20)));

  auto lease = q.Head();
  ASSERT_TRUE(lease);
  ASSERT_TRUE(lease->Fail(base::Error("post raw chunk: 503 Service Unavailable")));
  // Fail has already ended the lease, so this Ack is refused and removes nothing; the Head below
  // still finds item 1.
  EXPECT_FALSE(lease->Ack());

  auto back = q.Head();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Item.Seq, 1);
  EXPECT_EQ(back->Item.Attempts, 1);
  EXPECT_EQ(back->Item.LastError, "post raw chunk: 503 Service Unavailable");
  // Fail rewrites the whole record, so the original enqueue time has to survive the round trip.
  EXPECT_EQ(back->Item.EnqueuedAt.RFC3339(), "2024-05-01T18:15:31.5Z");
  EXPECT_EQ(back->Body, "chunk bytes");
  EXPECT_THAT(Slurp(dir_ / Name(1, ".json")),
              HasSubstr(R"("attempts":1,"last_error":"post raw chunk: 503 Service Unavailable","enqueued_at")"));

  ASSERT_TRUE(back->Fail());  // no cause: the text stays
  auto third = q.Head();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Item.Attempts, 2);
  EXPECT_EQ(third->Item.LastError, "post raw chunk: 503 Service Unavailable");
  EXPECT_EQ(Slurp(dir_ / Name(1, ".bin")), "chunk bytes");
  ASSERT_TRUE(third->Ack());
  // The lease is a temporary that dies at the end of this statement, which gives the item back.
  EXPECT_EQ(q.Head()->Item.Offset, 20);
}

// ---- Crash states and damaged files ----

// What an interrupted write or a damaged disk leaves: Open clears the leftovers and moves the meta file
// that does not parse aside; Head, Peek, Len and Waiting then agree on the two whole items.
TEST_F(QueueTest, CrashStatesThroughOpen) {
  // This record also lacks enqueued_at, yet it must count as parsed: it is deleted for its missing
  // body and does not show up in "bad".
  Put(dir_ / Name(1, ".json"), R"({"seq":1,"kind":"raw","report_key":"k","attempts":0})"
                               "\n");  // meta without body
  PutItem(2, Raw("k", 0), "good raw");
  Put(dir_ / Name(3, ".json"), R"({"seq":3,"kind":"raw","rep)");  // torn meta, with its body
  Put(dir_ / Name(3, ".bin"), "body of the bad item");
  Put(dir_ / Name(4, ".bin"), "body without meta");
  Put(dir_ / ".q-123456", "half a write");
  PutItem(5, FightItem("k", 1), "good fight");
  Put(dir_ / Name(6, ".json"), R"({"seq":6,"kind":"raw","attempts":"many"})");  // wrong type, no body

  Queue q = OpenQueue();
  EXPECT_THAT(Names(dir_), ElementsAre(Name(2, ".bin"), Name(2, ".json"), Name(5, ".bin"), Name(5, ".json"), "bad/"));
  const auto bad = Names(dir_ / "bad");
  ASSERT_EQ(bad.size(), 3u);  // item 3's meta and body, item 6's meta
  // A moved pair shares one random stem, so item 3's body sorts directly before its meta file
  // whatever the random part is.
  EXPECT_TRUE(bad[0].starts_with(Name(3, "-")) && bad[0].ends_with(".bin")) << bad[0];
  EXPECT_TRUE(bad[1].starts_with(Name(3, "-")) && bad[1].ends_with(".json")) << bad[1];
  EXPECT_TRUE(bad[2].starts_with(Name(6, "-")) && bad[2].ends_with(".json")) << bad[2];
  EXPECT_EQ(Slurp(dir_ / "bad" / bad[0]), "body of the bad item");

  const auto errors = sink_->WithMessage("queue item does not parse, moved aside");
  // Items 3 and 6 are logged. Deleting item 1's meta file and clearing leftovers is silent.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], HasSubstr(R"("level":"ERROR")"));
  EXPECT_THAT(errors[0], HasSubstr(R"("component":"uploader","seq":3,"path":")" + (dir_ / Name(3, ".json")).string()));
  EXPECT_THAT(errors[0], HasSubstr(R"("err":"parse queue item 3: )"));

  EXPECT_EQ(*q.Len(), 2);
  EXPECT_EQ(*q.Waiting(kRaw), 1);
  EXPECT_EQ(*q.Waiting(kFight), 1);
  EXPECT_EQ(*q.Waiting(kComplete), 0);
  EXPECT_EQ(q.Peek()->Seq, 2);
  auto head = q.Head();
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->Body, "good raw");
  ASSERT_TRUE(head->Ack());
  EXPECT_EQ(q.Head()->Body, "good fight");
  EXPECT_EQ(*q.Enqueue("x", Raw("k", 0)), 7);  // numbering went past every meta file Open saw
}

// Files that go bad while the queue is open: whichever operation meets them first settles them the
// same way, and the others agree with it.
TEST_F(QueueTest, DamageAfterOpenSettledByWhicheverOperationComesFirst) {
  for (const std::string first : {"Head", "Peek", "Len", "Waiting"}) {
    SCOPED_TRACE(first);
    fs::remove_all(dir_);
    // The sink is shared by all four rounds, and the check at the end expects exactly one record
    // for this round.
    sink_->Clear();
    Queue q = OpenQueue();
    ASSERT_TRUE(q.Enqueue("one", Raw("k", 1)));
    ASSERT_TRUE(q.Enqueue("two", Raw("k", 2)));
    ASSERT_TRUE(q.Enqueue("three", FightItem("k", 3)));
    // Item 1 no longer parses and will be moved aside with its body; item 2 loses its body, so its
    // meta file will be deleted. Only item 3 stays whole.
    Put(dir_ / Name(1, ".json"), "\x01garbage");
    fs::remove(dir_ / Name(2, ".bin"));

    if (first == "Head") {
      auto lease = q.Head();
      ASSERT_TRUE(lease) << lease.error().message();
      EXPECT_EQ(lease->Body, "three");
    } else if (first == "Peek") {
      EXPECT_EQ(q.Peek()->Seq, 3);
    } else if (first == "Len") {
      EXPECT_EQ(*q.Len(), 1);
    } else {
      EXPECT_EQ(*q.Waiting(kRaw), 0);
    }
    EXPECT_EQ(*q.Len(), 1);
    EXPECT_EQ(*q.Waiting(kFight), 1);
    EXPECT_EQ(q.Peek()->Seq, 3);
    EXPECT_THAT(Names(dir_), ElementsAre(Name(3, ".bin"), Name(3, ".json"), "bad/"));
    // Once moved, the item is no longer listed, so the later calls do not report it again.
    EXPECT_EQ(sink_->WithMessage("queue item does not parse, moved aside").size(), 1u);
  }
}

TEST_F(QueueTest, UnreadableMetaFileStopsHeadButIsNotMovedAside) {
  Queue q = OpenQueue();
  ASSERT_TRUE(q.Enqueue("one", Raw("k", 1)));
  ASSERT_TRUE(q.Enqueue("two", FightItem("k", 2)));
  const fs::path meta = dir_ / Name(1, ".json");
  // Returning an errno value fails the step, nullopt lets it go on. Only reads of item 1's meta
  // file fail, so item 2 stays readable and shows that Head stops at item 1 without skipping
  // ahead.
  base::file::SetFaultHookForTesting([meta](std::string_view step, const fs::path& p) -> std::optional<int> {
    if (step == "read" && p == meta) return EIO;
    return std::nullopt;
  });
  auto head = q.Head();
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().message().starts_with("read queue item 1: ")) << head.error().message();
  EXPECT_EQ(*q.Len(), 2);
  // Item 1 counts in Len, but its kind is unknown while its record cannot be read, so no Waiting
  // count includes it.
  EXPECT_EQ(*q.Waiting(kRaw), 0);
  EXPECT_EQ(*q.Waiting(kFight), 1);
  EXPECT_TRUE(q.Peek().error().Is(ErrEmpty));
  base::file::SetFaultHookForTesting(nullptr);

  EXPECT_TRUE(fs::exists(meta));
  EXPECT_EQ(q.Head()->Body, "one");  // once the disk answers again, nothing was lost
}

TEST_F(QueueTest, EnqueueFlushesBothFilesBeforeRenamingThemBodyFirst) {
  Queue q = OpenQueue();
  std::vector<std::string> steps;
  base::file::SetFaultHookForTesting([&steps](std::string_view step, const fs::path& p) -> std::optional<int> {
    const std::string name = p.filename().string();
    // Temporary names differ from write to write, so they are folded into one fixed label.
    steps.push_back(std::string(step) + " " + (name.starts_with(".q-") ? ".q-*" : name));
    return std::nullopt;
  });
  ASSERT_TRUE(q.Enqueue("body", Raw("k", 1)));
  base::file::SetFaultHookForTesting(nullptr);
  const std::string folder = dir_.filename().string();
  EXPECT_THAT(steps, ElementsAre("create .q-*", "write .q-*", "create .q-*", "write .q-*", "sync .q-*", "sync .q-*",
                                 "rename " + Name(1, ".bin"), "rename " + Name(1, ".json"), "syncdir " + folder));
}

TEST_F(QueueTest, FailedEnqueueLeavesNoPartOfTheItem) {
  Queue q = OpenQueue();
  // Every step of both writes (body, then meta, then the folder flush), failed in turn.
  for (int call = 0; call < 9; ++call) {
    SCOPED_TRACE(call);
    // The hook is a copyable std::function and an atomic cannot be copied, so the counter is held
    // through a shared pointer.
    auto steps = std::make_shared<std::atomic<int>>(0);
    base::file::SetFaultHookForTesting([steps, call](std::string_view, const fs::path&) -> std::optional<int> {
      // fetch_add returns the count before adding, so exactly one step fails and any later ones
      // pass.
      if (steps->fetch_add(1) == call) return ENOSPC;
      return std::nullopt;
    });
    auto seq = q.Enqueue("body", Raw("k", 1));
    base::file::SetFaultHookForTesting(nullptr);
    ASSERT_FALSE(seq);
    EXPECT_THAT(seq.error().message(), HasSubstr("No space left on device"));
    EXPECT_THAT(Names(dir_), ElementsAre()) << seq.error().message();
  }
  EXPECT_EQ(*q.Enqueue("body", Raw("k", 1)), 1);  // the number was not used up
}

TEST_F(QueueTest, ThreadsEnqueueWhileOneDrains) {
  Queue q = OpenQueue();
  constexpr int kThreads = 4;
  constexpr int kEach = 8;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&q, t] {
      // The offset encodes who made the item: thread 2's item 5 has offset 205. This decodes
      // cleanly as long as kEach stays at 100 or less.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(q.Enqueue(fmt::format("{}-{}", t, i), Raw("k", t * 100 + i)));
    });
  }
  std::vector<int64_t> seqs;
  std::map<int, int> last_per_thread;
  // The limit on spins turns a lost item into a failed size check below instead of an endless
  // loop.
  for (int spins = 0; seqs.size() < kThreads * kEach && spins < 100000; ++spins) {
    auto lease = q.Head();
    if (!lease) {
      ASSERT_TRUE(lease.error().Is(ErrEmpty)) << lease.error().message();
      std::this_thread::yield();
      continue;
    }
    const int t = static_cast<int>(lease->Item.Offset / 100);
    const int i = static_cast<int>(lease->Item.Offset % 100);
    EXPECT_EQ(lease->Body, fmt::format("{}-{}", t, i));
    if (last_per_thread.contains(t)) {
      // A thread enqueues its items one after another, so they must come out in that order, though
      // other threads' items may lie between them.
      EXPECT_EQ(last_per_thread[t] + 1, i);
    }
    last_per_thread[t] = i;
    seqs.push_back(lease->Item.Seq);
    ASSERT_TRUE(lease->Ack());
  }
  for (auto& p : producers) p.join();
  ASSERT_EQ(seqs.size(), size_t{kThreads * kEach});
  // A number is taken and its files are put in place under one lock, so no item with a lower
  // number can appear after a higher one was handed out.
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
  EXPECT_EQ(*q.Len(), 0);
}

// A child enqueues in a loop and is killed at a random moment, 50 times. Each time Open hands out,
// oldest first, exactly the items whose Enqueue returned, perhaps the one in flight too, all whole.
TEST_F(QueueTest, KilledEnqueueLeavesWholeItemsOnly) {
  // The fixed seed repeats the same delays on each execution, but where the kill lands in the
  // child's work still depends on scheduling.
  std::mt19937 rng(20240501);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  int in_flight_found = 0;
  int leftovers_seen = 0;
  for (int run = 1; run <= 50; ++run) {
    SCOPED_TRACE(run);
    auto returned = base::testing::RunAndKill({LW_QUEUE_KILL_HELPER, dir_.string(), std::to_string(run)},
                                              std::chrono::microseconds(delay_us(rng)));
    ASSERT_TRUE(returned) << returned.error().message();
    // The previous run drained the folder, so the child's numbers start at 1 again and k = 0 must
    // hold 1.
    for (size_t k = 0; k < returned->size(); ++k) ASSERT_EQ((*returned)[k], int64_t(k + 1));

    // Leftovers are counted before OpenQueue, because opening removes them. The first 20
    // characters of a body's name are its number, which leads to its meta file.
    for (const auto& name : Names(dir_)) {
      if (name.starts_with(".q-") || (name.ends_with(".bin") && !fs::exists(dir_ / (name.substr(0, 20) + ".json")))) {
        ++leftovers_seen;
      }
    }
    Queue q = OpenQueue();
    for (const auto& name : Names(dir_)) {
      EXPECT_FALSE(name.starts_with(".q-")) << name;
      if (name.ends_with(".bin")) {
        EXPECT_TRUE(fs::exists(dir_ / (name.substr(0, 20) + ".json"))) << name;
      }
    }
    std::vector<int64_t> got;
    for (;;) {
      auto lease = q.Head();
      if (!lease) {
        ASSERT_TRUE(lease.error().Is(ErrEmpty)) << lease.error().message();
        break;
      }
      // Seq and the child's own index both start at 1 and rise together, so the count of items
      // drained so far gives the index for rebuilding the expected item.
      const int64_t i = static_cast<int64_t>(got.size()) + 1;
      EXPECT_EQ(lease->Item.Seq, i);
      Item want = testing::KillItem(run, i);
      want.Seq = i;
      // The child stamps items with the real clock, so the time cannot be predicted and is copied
      // over; every other field is compared.
      want.EnqueuedAt = lease->Item.EnqueuedAt;
      EXPECT_EQ(lease->Item, want);
      // A plain boolean check keeps a mismatch from printing two bodies of up to 299,999 bytes.
      // Run 1, item 1 has (1009 + 7919) % 300000 = 8928 bytes.
      EXPECT_TRUE(lease->Body == testing::KillBody(run, i)) << "item " << i << " is torn";
      got.push_back(lease->Item.Seq);
      ASSERT_TRUE(lease->Ack());
    }
    // The kill can land after an item is in place but before its number is reported, which gives
    // one item more than was returned. The child enqueues one at a time, so it cannot be two.
    EXPECT_TRUE(got.size() == returned->size() || got.size() == returned->size() + 1)
        << returned->size() << " returned, " << got.size() << " found";
    if (got.size() == returned->size() + 1) ++in_flight_found;
    // The sink is not cleared between runs, so this covers all runs so far: a kill must never
    // leave a meta file that does not parse.
    EXPECT_TRUE(sink_->WithMessage("queue item does not parse, moved aside").empty());
  }
  // Both counts depend on timing, so they are recorded in the test report and not checked.
  RecordProperty("in_flight_items_found_whole", in_flight_found);
  RecordProperty("leftovers_removed", leftovers_seen);
}

}  // namespace
}  // namespace queue
