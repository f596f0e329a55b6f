// The durable upload queue: raw chunks, fight bundles and completions waiting to be sent, oldest first.
//
// Every item is two files in the queue's folder, named by its sequence number as 20 zero-padded digits:
// "<seq>.bin" holds the body unchanged and "<seq>.json" the Item as compact JSON and a newline. Both are
// written to temporary files (".q-*") and flushed to disk, then renamed into place body first, then the
// folder is flushed; so a crash at any moment leaves either a whole item or none.
//
//   auto q = queue::Open(dir, {.Log = uploader_log});
//   auto seq = q->Enqueue(bytes, queue::Item{.Kind = queue::kRaw, .ReportKey = key, .Offset = off});
//   auto lease = q->Head();                 // ErrEmpty when there is nothing (or a lease is out)
//   if (lease) sent ? lease->Ack() : lease->Fail(err);
//
// Only one lease is out at a time. A lease ends by Ack or Drop (the item is removed) or Fail (it stays
// first with one more attempt); a Lease destroyed without either gives its item back unchanged. A Queue is
// a handle: copies share one folder, one lock and one lease, and every operation holds that lock for its
// whole run, so a queue may be used from several threads.
//
// A meta file that does not parse is moved, with its body, into the subfolder "bad" and an error is
// logged naming it; a meta file whose body is gone is deleted. Head, Peek, Len and Waiting all apply
// these rules, so they agree on which items exist.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace queue {

// What an item's body is. The queue treats every kind alike; these are the ones the companion makes.
using Kind = std::string;
inline constexpr char kRaw[] = "raw";            // one compressed raw chunk (a Zstandard frame)
inline constexpr char kFight[] = "fight";        // one fight bundle (a multipart document)
inline constexpr char kComplete[] = "complete";  // the report's completion record (JSON)

// One queued item's record. JSON keys in brackets; "omitted" keys are left out when zero or empty.
struct Item {
  int64_t Seq = 0;          // "seq": set by Enqueue, from 1 upward
  queue::Kind Kind;         // "kind"
  std::string ReportKey;    // "report_key"
  int FightIndex = 0;       // "fight_index", omitted: for "fight", the fight's index in the report
  int64_t Offset = 0;       // "offset", omitted: for "raw", where the chunk begins in the report
  std::string SHA256;       // "sha256", omitted: for "raw", hex SHA-256 of the chunk's log bytes
  std::string ContentType;  // "content_type", omitted: for "fight", the bundle's content type
  int Attempts = 0;         // "attempts": failed sends so far
  std::string LastError;    // "last_error", omitted: text of the last failure
  base::Time EnqueuedAt;    // "enqueued_at": set by Enqueue, in UTC

  bool operator==(const Item&) const = default;
};

// "queue: empty": Head and Peek have nothing to hand out. Compare by identity: err.Is(queue::ErrEmpty).
extern const base::Error ErrEmpty;

struct Options {
  // Where the queue reports items it moves aside. Records go out as they are; the companion passes
  // the drain's logger (component "uploader"). Drops everything by default.
  base::log::Logger Log;
  // Stamps EnqueuedAt; base::Now when empty.
  std::function<base::Time()> Clock;
};

namespace internal {
struct Shared;
}

// The oldest item, handed out for sending. Movable, not copyable; end it once with Ack, Drop or Fail.
class Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  // A lease that was not ended is given back: the item stays first, unchanged.
  ~Lease();

  queue::Item Item;
  std::string Body;  // the body file's bytes

  // Removes the item (a removal that finds the files already gone is no error). The lease ends even
  // when the removal fails.
  base::Status Ack();
  // The same as Ack, for items the caller gives up.
  base::Status Drop();
  // Keeps the item first with Attempts one higher and LastError set to the cause's text (without a
  // cause the previous text stays). The body is not touched.
  base::Status Fail(const base::Error& cause);
  base::Status Fail();

 private:
  friend class Queue;
  Lease(std::shared_ptr<internal::Shared> shared, queue::Item item, std::string body);
  base::Status fail(const base::Error* cause);
  void release();

  std::shared_ptr<internal::Shared> shared_;  // null once the lease has ended
};

class Queue {
 public:
  // Adds an item with this body. The caller fills Kind, ReportKey and its kind's fields; the queue sets
  // Seq and EnqueuedAt. Returns the item's sequence number once both files are on disk. A failure leaves
  // no part of the item behind, and the next Enqueue reuses the number.
  base::Result<int64_t> Enqueue(std::string_view body, Item item);

  // Leases the oldest item with its body; ErrEmpty when there is none or a lease is already out.
  base::Result<Lease> Head();

  // The number of items.
  base::Result<int> Len();
  // The number of items whose kind is exactly `kind`.
  base::Result<int> Waiting(std::string_view kind);
  // The oldest item's record without its body, whether or not it is leased; ErrEmpty when there is
  // none (or its meta file cannot be read).
  base::Result<Item> Peek();

  const std::filesystem::path& Folder() const;

 private:
  friend base::Result<Queue> Open(const std::filesystem::path& folder, Options options);
  explicit Queue(std::shared_ptr<internal::Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<internal::Shared> shared_;
};

// Opens the queue in `folder`, creating it and its parents with mode 0700 ("create the queue directory:
// ..."). Removes what interrupted writes left behind (".q-*" temporary files and body files without a
// meta file), settles the items as described above, and continues numbering after the highest item.
base::Result<Queue> Open(const std::filesystem::path& folder, Options options = {});

}  // namespace queue
