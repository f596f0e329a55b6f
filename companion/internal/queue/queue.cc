#include "companion/internal/queue/queue.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/dir.h"
#include "base/file.h"
#include "base/json.h"
#include "base/json_read.h"

namespace queue {

const base::Error ErrEmpty("queue: empty");

namespace fs = std::filesystem;

namespace internal {

struct Shared {
  fs::path folder;
  Options options;
  std::mutex mu;
  int64_t next = 1;    // 0 once every number is used up
  int64_t leased = 0;  // the item out on lease, 0 when none
};

}  // namespace internal

namespace {

using internal::Shared;

constexpr size_t kDigits = 20;
constexpr char kTempPattern[] = ".q-*";
constexpr char kBadDir[] = "bad";

std::string seqName(int64_t seq) { return fmt::format("{:020d}", seq); }
fs::path metaPath(const Shared& s, int64_t seq) { return s.folder / (seqName(seq) + ".json"); }
fs::path bodyPath(const Shared& s, int64_t seq) { return s.folder / (seqName(seq) + ".bin"); }

// The sequence number of a file named "<20 digits><suffix>", as this queue names its files; nullopt for
// any other name (so a stray "5.json" can never stand for item 5, whose files are named differently).
std::optional<int64_t> seqOf(std::string_view name, std::string_view suffix) {
  if (name.size() != kDigits + suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  int64_t v = 0;
  for (size_t i = 0; i < kDigits; ++i) {
    const char c = name[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (v < 1) return std::nullopt;
  return v;
}

base::Result<std::vector<base::file::DirEntry>> readFolder(const Shared& s) {
  auto entries = base::file::ReadDir(s.folder);
  if (!entries) return base::Fail(base::Wrap(entries.error(), "read the queue directory"));
  return entries;
}

// The items' sequence numbers in ascending order.
base::Result<std::vector<int64_t>> listItems(const Shared& s) {
  auto entries = readFolder(s);
  if (!entries) return base::Fail(entries.error());
  std::vector<int64_t> seqs;
  for (const auto& e : *entries) {
    if (e.dir) continue;
    if (auto seq = seqOf(e.name, ".json")) seqs.push_back(*seq);
  }
  // ReadDir sorts by name, and equal-length digit names sort as their numbers.
  return seqs;
}

base::file::WriteOptions writeOptions() {
  base::file::WriteOptions options;
  options.temp_pattern = kTempPattern;
  options.mode = 0600;
  return options;
}

base::Status writeFile(const fs::path& target, std::string_view bytes) {
  return base::file::WriteAtomic(target, bytes, writeOptions());
}

std::string itemJSON(const Item& item) {
  std::string out;
  out.reserve(256);
  base::json::Writer w(&out);
  w.BeginObject();
  w.Key("seq").Int(item.Seq);
  w.Key("kind").String(item.Kind);
  w.Key("report_key").String(item.ReportKey);
  if (item.FightIndex != 0) w.Key("fight_index").Int(item.FightIndex);
  if (item.Offset != 0) w.Key("offset").Int(item.Offset);
  if (!item.SHA256.empty()) w.Key("sha256").String(item.SHA256);
  if (!item.ContentType.empty()) w.Key("content_type").String(item.ContentType);
  w.Key("attempts").Int(item.Attempts);
  if (!item.LastError.empty()) w.Key("last_error").String(item.LastError);
  w.Key("enqueued_at").String(item.EnqueuedAt.RFC3339());
  w.EndObject();
  out.push_back('\n');
  return out;
}

#define QUEUE_TRY(expr)                                          \
  do {                                                           \
    if (auto st_ = (expr); !st_) return base::Fail(st_.error()); \
  } while (0)

base::Result<Item> parseItem(std::string_view text) {
  nlohmann::ordered_json v;
  try {
    v = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail("{}", e.what());
  }
  if (!v.is_object()) return base::Fail("queue: an item is not an object");
  constexpr base::json::FieldReader r("queue");
  Item item;
  QUEUE_TRY(r.Int(v, "seq", &item.Seq));
  QUEUE_TRY(r.String(v, "kind", &item.Kind));
  QUEUE_TRY(r.String(v, "report_key", &item.ReportKey));
  QUEUE_TRY(r.Int(v, "fight_index", &item.FightIndex));
  QUEUE_TRY(r.Int(v, "offset", &item.Offset));
  QUEUE_TRY(r.String(v, "sha256", &item.SHA256));
  QUEUE_TRY(r.String(v, "content_type", &item.ContentType));
  QUEUE_TRY(r.Int(v, "attempts", &item.Attempts));
  QUEUE_TRY(r.String(v, "last_error", &item.LastError));
  QUEUE_TRY(r.Time(v, "enqueued_at", &item.EnqueuedAt));
  return item;
}

// Moves a meta file that does not parse, and its body if there is one, into the "bad" subfolder under a
// name no later item can take, and logs it.
base::Status moveAside(const Shared& s, int64_t seq, const base::Error& cause) {
  const fs::path bad = s.folder / kBadDir;
  if (auto st = base::file::MakeDirs(bad, 0700); !st) return st;
  const std::string stem = seqName(seq) + "-" + base::crypto::RandomHex(4);
  const fs::path meta = metaPath(s, seq);
  const fs::path meta_to = bad / (stem + ".json");
  // The meta file goes first: should this stop half way, the body left behind is removed as a leftover at
  // the next Open, while a meta file left without its body would be deleted unseen.
  if (::rename(meta.c_str(), meta_to.c_str()) != 0) return base::Fail(base::file::SysError("rename", meta, errno));
  const fs::path body = bodyPath(s, seq);
  if (::rename(body.c_str(), (bad / (stem + ".bin")).c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::file::SysError("rename", body, errno));
  }
  s.options.Log.Error("queue item does not parse, moved aside",
                      {{"seq", seq}, {"path", meta.string()}, {"to", meta_to.string()}, {"err", cause}});
  if (auto st = base::file::SyncDir(bad); !st) return st;
  return base::file::SyncDir(s.folder);
}

// What one listed item turned out to be.
struct Inspected {
  enum State {
    kGood,        // a whole item: `item` (and `body` when asked for) are set
    kGone,        // not an item (any more): vanished, moved aside, or its meta file deleted
    kUnreadable,  // its meta file could not be read; `error` says why
    kBodyError,   // its body could not be read; `error` says why
  } state = kGone;
  Item item;
  std::string body;
  std::optional<base::Error> error;
};

// Reads one item, settling it on the way: a meta file that does not parse is moved aside, one whose body
// is gone is deleted. With `read_body` the body's bytes are read, else only its presence is checked.
Inspected inspect(const Shared& s, int64_t seq, bool read_body) {
  Inspected out;
  const fs::path meta = metaPath(s, seq);
  auto text = base::file::ReadFile(meta);
  if (!text) {
    if (text.error().Is(base::file::kNotExist)) return out;
    out.state = Inspected::kUnreadable;
    out.error = base::Wrapf(text.error(), "read queue item {}", seq);
    return out;
  }
  auto item = parseItem(*text);
  if (!item) {
    const base::Error cause = base::Wrapf(item.error(), "parse queue item {}", seq);
    if (auto st = moveAside(s, seq, cause); !st) {
      out.state = Inspected::kUnreadable;
      out.error = base::Join({cause, base::Wrapf(st.error(), "move queue item {} aside", seq)});
    }
    return out;
  }
  item->Seq = seq;  // the file's name is what every other operation goes by

  const fs::path body = bodyPath(s, seq);
  bool missing = false;
  if (read_body) {
    auto bytes = base::file::ReadFile(body);
    if (bytes) {
      out.body = std::move(*bytes);
    } else if (bytes.error().Is(base::file::kNotExist)) {
      missing = true;
    } else {
      out.state = Inspected::kBodyError;
      out.error = base::Wrapf(bytes.error(), "read queue body {}", seq);
      return out;
    }
  } else {
    struct stat st {};
    missing = ::stat(body.c_str(), &st) != 0 && errno == ENOENT;
  }
  if (missing) {
    (void)base::file::RemoveIfExists(meta);
    return out;
  }
  out.state = Inspected::kGood;
  out.item = std::move(*item);
  return out;
}

}  // namespace

// ---- Lease ----

Lease::Lease(std::shared_ptr<Shared> shared, queue::Item item, std::string body)
    : Item(std::move(item)), Body(std::move(body)), shared_(std::move(shared)) {}

Lease::Lease(Lease&& other) noexcept
    : Item(std::move(other.Item)), Body(std::move(other.Body)), shared_(std::move(other.shared_)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    Item = std::move(other.Item);
    Body = std::move(other.Body);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  if (shared_->leased == Item.Seq) shared_->leased = 0;
  shared_.reset();
}

base::Status Lease::Ack() {
  if (!shared_) return base::Fail("queue: the lease has already ended");
  const std::shared_ptr<Shared> s = std::move(shared_);
  std::lock_guard lock(s->mu);
  if (s->leased == Item.Seq) s->leased = 0;
  if (auto st = base::file::RemoveIfExists(metaPath(*s, Item.Seq)); !st) return st;
  return base::file::RemoveIfExists(bodyPath(*s, Item.Seq));
}

base::Status Lease::Drop() { return Ack(); }

base::Status Lease::Fail(const base::Error& cause) { return fail(&cause); }
base::Status Lease::Fail() { return fail(nullptr); }

base::Status Lease::fail(const base::Error* cause) {
  if (!shared_) return base::Fail("queue: the lease has already ended");
  const std::shared_ptr<Shared> s = std::move(shared_);
  std::lock_guard lock(s->mu);
  if (s->leased == Item.Seq) s->leased = 0;
  if (Item.Attempts < std::numeric_limits<int>::max()) ++Item.Attempts;
  if (cause != nullptr) Item.LastError = cause->message();
  return writeFile(metaPath(*s, Item.Seq), itemJSON(Item));
}

// ---- Queue ----

base::Result<Queue> Open(const fs::path& folder, Options options) {
  auto shared = std::make_shared<Shared>();
  shared->folder = folder;
  shared->options = std::move(options);
  if (!shared->options.Clock) shared->options.Clock = base::Now;
  if (auto st = base::file::MakeDirs(folder, 0700); !st) {
    return base::Fail(base::Wrap(st.error(), "create the queue directory"));
  }
  auto entries = readFolder(*shared);
  if (!entries) return base::Fail(entries.error());

  // Leftovers of writes that a crash cut short: temporary files, and bodies whose meta file was never
  // written (or whose removal stopped half way). A body whose meta file exists is never touched.
  std::set<int64_t> metas;
  for (const auto& e : *entries) {
    if (auto seq = seqOf(e.name, ".json"); seq && !e.dir) metas.insert(*seq);
  }
  for (const auto& e : *entries) {
    if (e.dir) continue;
    const bool temp = e.name.starts_with(".q-");
    const auto body = seqOf(e.name, ".bin");
    if (temp || (body && !metas.contains(*body))) (void)base::file::RemoveIfExists(folder / e.name);
  }

  int64_t highest = metas.empty() ? 0 : *metas.rbegin();
  shared->next = highest < std::numeric_limits<int64_t>::max() ? highest + 1 : 0;
  for (const int64_t seq : metas) (void)inspect(*shared, seq, false);
  return Queue(std::move(shared));
}

const fs::path& Queue::Folder() const { return shared_->folder; }

base::Result<int64_t> Queue::Enqueue(std::string_view body, Item item) {
  Shared& s = *shared_;
  std::lock_guard lock(s.mu);
  if (s.next == 0) return base::Fail("queue: no sequence number left");
  item.Seq = s.next;
  item.EnqueuedAt = s.options.Clock().UTC();
  const fs::path body_path = bodyPath(s, item.Seq);
  const fs::path meta_path = metaPath(s, item.Seq);
  // Both files are on disk before either is renamed, and the body is renamed first: a listed item never
  // lacks its body because of a crash. Until the folder flush that ends the write, the item does not
  // count; a body left without its meta file is a leftover that Open removes.
  const std::string meta = itemJSON(item);
  const base::file::FileWrite files[] = {{body_path, body}, {meta_path, meta}};
  if (auto st = base::file::WriteAtomicGroup(files, writeOptions()); !st) {
    // Neither name existed before (the number is new); a failure after a rename must not leave half an
    // item behind.
    (void)base::file::RemoveIfExists(meta_path);
    (void)base::file::RemoveIfExists(body_path);
    return base::Fail(st.error());
  }
  s.next = item.Seq < std::numeric_limits<int64_t>::max() ? item.Seq + 1 : 0;
  return item.Seq;
}

base::Result<Lease> Queue::Head() {
  Shared& s = *shared_;
  std::lock_guard lock(s.mu);
  if (s.leased != 0) return base::Fail(ErrEmpty);
  auto seqs = listItems(s);
  if (!seqs) return base::Fail(seqs.error());
  for (const int64_t seq : *seqs) {
    Inspected in = inspect(s, seq, true);
    if (in.state == Inspected::kGone) continue;
    if (in.state != Inspected::kGood) return base::Fail(*in.error);
    s.leased = seq;
    return Lease(shared_, std::move(in.item), std::move(in.body));
  }
  return base::Fail(ErrEmpty);
}

base::Result<int> Queue::Len() {
  Shared& s = *shared_;
  std::lock_guard lock(s.mu);
  auto seqs = listItems(s);
  if (!seqs) return base::Fail(seqs.error());
  int n = 0;
  for (const int64_t seq : *seqs) {
    // An item whose meta file cannot be read for now is still an item: Head stops at it.
    if (inspect(s, seq, false).state != Inspected::kGone) ++n;
  }
  return n;
}

base::Result<int> Queue::Waiting(std::string_view kind) {
  Shared& s = *shared_;
  std::lock_guard lock(s.mu);
  auto seqs = listItems(s);
  if (!seqs) return base::Fail(seqs.error());
  int n = 0;
  for (const int64_t seq : *seqs) {
    Inspected in = inspect(s, seq, false);
    if (in.state == Inspected::kGood && in.item.Kind == kind) ++n;
  }
  return n;
}

base::Result<Item> Queue::Peek() {
  Shared& s = *shared_;
  std::lock_guard lock(s.mu);
  auto seqs = listItems(s);
  if (!seqs) return base::Fail(seqs.error());
  for (const int64_t seq : *seqs) {
    Inspected in = inspect(s, seq, false);
    if (in.state == Inspected::kGone) continue;
    if (in.state == Inspected::kGood) return std::move(in.item);
    return base::Fail(ErrEmpty);
  }
  return base::Fail(ErrEmpty);
}

}  // namespace queue
