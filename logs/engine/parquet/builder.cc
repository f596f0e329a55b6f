#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "logs/engine/layout/layout.h"
#include "logs/engine/lexer/lexer.h"
#include "logs/engine/parquet/encoder.h"
#include "logs/engine/parquet/encoding.h"
#include "logs/engine/parquet/parquet.h"
#include "logs/engine/parquet/row_fields.h"

namespace logs::engine::parquet {
namespace {

// Rows go to the writer in batches of this many, the earliest of the events waiting, once kWindow
// events wait: an event can come up to kWindow - kBatch events after its place and still take it.
constexpr size_t kBatch = 256;
constexpr size_t kWindow = 2 * kBatch;
// Lines are handed to the writing thread this many at a time, and up to kInFlight such batches wait
// for it before the caller waits, so that the thread's pauses (a page of every column at once) do
// not hold the caller up.
constexpr size_t kHand = 1024;
constexpr size_t kInFlight = 6;
// A batch of long lines is handed on sooner, once its text reaches this size: the copies in flight
// stay within a few of these whatever the lines.
constexpr size_t kHandBytes = size_t{512} << 10;

struct Key {
  int64_t time;
  int64_t line;
};

Key keyOf(const event::Event& e) { return {e.Time.UnixNanos(), e.Line}; }

bool before(const Key& a, const Key& b) { return a.time != b.time ? a.time < b.time : a.line < b.line; }

// The events waiting for their rows: a ring of kWindow slots, each event decoded straight into its
// slot and left there. Rows go out kBatch at a time once the ring is full, so the batch sent is
// always one run of slots. Events come in row order but for the rare one: the ring is put in order
// (Sort) only when one came out of it.
class Waiting {
 public:
  Waiting() = default;
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  ~Waiting() {
    clear();
    if (slots_ != nullptr) std::allocator<event::Event>().deallocate(slots_, kWindow);
  }

  // Takes the slots of an empty ring, for their room.
  void takeRoom(Waiting& other) {
    clear();
    other.clear();
    std::swap(slots_, other.slots_);
  }

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == kWindow; }
  event::Event& back() { return at(count_ - 1); }

  // Decodes `line` into the slot after the last event (there must be room).
  event::Event& decode(event::Decoder& d, const lexer::Line& line) {
    if (slots_ == nullptr) slots_ = std::allocator<event::Event>().allocate(kWindow);
    event::Event* slot = slots_ + (head_ + count_) % kWindow;
    ::new (static_cast<void*>(slot)) event::Event(d.Decode(line));
    ++count_;
    return *slot;
  }
  void popBack() {
    std::destroy_at(&back());
    --count_;
  }
  // Notes whether the last event came before the one ahead of it.
  void checkBack() {
    if (count_ > 1 && before(keyOf(at(count_ - 1)), keyOf(at(count_ - 2)))) sorted_ = false;
  }
  // Puts the events in row order; events equal in time and line keep the order they came in, as
  // Write keeps it.
  void sort() {
    if (sorted_) return;
    std::vector<event::Event> events;
    events.reserve(count_);
    for (size_t i = 0; i < count_; ++i) events.push_back(std::move(at(i)));
    clear();
    std::stable_sort(events.begin(), events.end(),
                     [](const event::Event& a, const event::Event& b) { return before(keyOf(a), keyOf(b)); });
    for (event::Event& e : events) ::new (static_cast<void*>(slots_ + count_++)) event::Event(std::move(e));
  }

  // The first kBatch events, in order, when the ring is full.
  std::span<const event::Event> firstBatch() const { return {slots_ + head_, kBatch}; }
  void dropFirstBatch() {
    std::destroy_n(slots_ + head_, kBatch);
    head_ = (head_ + kBatch) % kWindow;
    count_ -= kBatch;
  }
  // Every event, in order, as the run up to the ring's end and the run after it.
  std::pair<std::span<const event::Event>, std::span<const event::Event>> all() const {
    const size_t first = std::min(count_, kWindow - head_);
    return {{slots_ + head_, first}, {slots_, count_ - first}};
  }
  void clear() {
    while (count_ > 0) popBack();
    head_ = 0;
    sorted_ = true;
  }

 private:
  static_assert(kWindow == 2 * kBatch, "a full ring's first batch is one run of slots");
  event::Event& at(size_t i) { return slots_[(head_ + i) % kWindow]; }

  event::Event* slots_ = nullptr;  // made on the first event
  size_t head_ = 0;
  size_t count_ = 0;
  bool sorted_ = true;
};

// Lines as the builder copies them, with the decoder's clock and seen flag just before each: the
// writing thread decodes them again, the same as the first time.
struct Batch {
  struct Line {
    int64_t offset;
    int64_t number;
    base::Time clock;
    uint32_t begin;
    uint32_t len;
    bool seen;
  };
  std::string text;
  std::vector<Line> lines;

  size_t size() const { return lines.size(); }
  bool empty() const { return lines.empty(); }
  void clear() {
    text.clear();
    lines.clear();
  }
  void add(const lexer::Line& line, base::Time clock, bool seen) {
    // The lexer drops lines too long for 32 bits.
    const std::string_view raw = line.Raw.substr(0, UINT32_MAX);
    lines.push_back(Line{line.Offset, line.Number, clock, static_cast<uint32_t>(text.size()),
                         static_cast<uint32_t>(raw.size()), seen});
    text.append(raw);
  }
};

// The writer and what it has given out. Used by the writing thread while that runs, and by the
// caller's thread before it starts and after it has been joined.
struct Writing {
  std::string bytes;
  std::unique_ptr<internal::Writer> writer;
  std::vector<Row> rows;  // reused from batch to batch
  std::optional<base::Error> error;

  bool open() {
    if (error) return false;
    if (writer) return true;
    auto w = internal::OpenEventsWriter(
        [this](std::string_view b) {
          internal::AppendGrowing(bytes, b);
          return base::Ok();
        },
        /*compress_aside=*/true,
        // Room for the footer too, which is a few hundred bytes a column.
        [this](size_t size) { bytes.reserve(size + (size_t{64} << 10)); });
    if (!w) {
      error = w.error();
      return false;
    }
    writer = std::move(*w);
    return true;
  }

  // The rows of `events` and then of `more`, in one write.
  void write(std::span<const event::Event> events, std::span<const event::Event> more = {}) {
    if (!open()) return;
    const size_t n = events.size() + more.size();
    if (rows.size() < n) rows.resize(n);
    for (size_t i = 0; i < events.size(); ++i) internal::FillRow(rows[i], events[i]);
    for (size_t i = 0; i < more.size(); ++i) internal::FillRow(rows[events.size() + i], more[i]);
    auto s = internal::WriteRows<Row>(*writer, internal::RowFields(), std::span<const Row>(rows.data(), n));
    if (!s) {
      error = base::Wrap(s.error(), "parquet: write rows");
      writer.reset();
    }
  }
};

}  // namespace

// The caller's thread only copies each line into a batch; full batches go to a thread of the
// builder's own, which decodes the lines again, keeps them (with KeepEvents), puts the events in order
// and writes their rows, beside the reading of the log; after End it closes the document there too.
// The events live and die on the thread that decoded them.
struct Builder::State {
  // The caller's side.
  Batch filling;
  size_t count = 0;
  bool abandoned = false;
  bool ended = false;  // End was called: the writing side closes the document
  bool keep = false;   // the lines are kept as well (KeepEvents)
  std::optional<layout::Layout> layout;  // set before the first batch is handed on

  // The writing side: the writing thread's while it runs, the caller's before and after.
  struct Order {
    std::optional<event::Decoder> decoder;
    Waiting waiting;
    bool sent_any = false;
    Key sent{};  // the key of the last row written
  } order;
  Writing writing;
  event::KeptEvents kept;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Batch> todo;   // for the writing thread
  std::vector<Batch> done;  // taken, for their room
  std::vector<Batch> spares;  // the caller's: taken batches waiting to be filled again
  bool stopping = false;
  bool closing = false;  // with `stopping`: the writing thread closes the document before it ends
  // Set by the writing side when an event came too late, and by Abandon: no more rows are made.
  std::atomic<bool> out_of_order{false};
  // Set by Clear: the lines still handed on are not even kept.
  std::atomic<bool> dropped{false};
  bool alone = false;  // set when no thread could be started
  std::thread thread;

  ~State() { join(); }

  // Decodes a batch's lines (and keeps them), puts the events among those waiting, in log order, and
  // writes every row whose place is certain.
  void take(const Batch& batch) {
    Order& o = order;
    if (batch.empty()) return;
    if (!keep && out_of_order.load(std::memory_order_relaxed)) return;
    if (dropped.load(std::memory_order_relaxed)) return;
    if (!o.decoder) o.decoder.emplace(layout ? *layout : layout::RetailV16(), batch.lines[0].clock);
    event::Decoder& d = *o.decoder;
    lexer::Line line;  // refilled for each line, so its field list keeps its room
    for (const Batch::Line& k : batch.lines) {
      d.SetTime(k.clock);
      d.SetSeen(k.seen);
      const std::string_view raw = std::string_view(batch.text).substr(k.begin, k.len);
      lexer::ParseLineInto(raw, k.offset, k.number, &line);
      if (out_of_order.load(std::memory_order_relaxed)) {
        if (!keep) return;
        kept.Add(lexer::Line{.Offset = k.offset, .Number = k.number, .Raw = raw}, d.Decode(line), k.clock, k.seen);
        continue;
      }
      const event::Event& e = o.waiting.decode(d, line);
      if (keep) kept.Add(lexer::Line{.Offset = k.offset, .Number = k.number, .Raw = raw}, e, k.clock, k.seen);
      if (o.sent_any && before(keyOf(e), o.sent)) {
        out_of_order.store(true, std::memory_order_relaxed);
        o.waiting.clear();
        continue;
      }
      o.waiting.checkBack();
      if (o.waiting.full()) send();
    }
  }

  // Writes the rows of the first kBatch waiting events.
  void send() {
    Order& o = order;
    o.waiting.sort();
    const std::span<const event::Event> batch = o.waiting.firstBatch();
    writing.write(batch);
    o.sent = keyOf(batch.back());
    o.sent_any = true;
    o.waiting.dropFirstBatch();
  }

  // Writes the events still waiting and closes the document, on the writing side.
  void close() {
    if (out_of_order.load(std::memory_order_relaxed)) return;
    Order& o = order;
    Writing& w = writing;
    if (!o.waiting.empty()) {
      o.waiting.sort();
      const auto [first, rest] = o.waiting.all();
      w.write(first, rest);
      o.waiting.clear();
    }
    if (w.open()) {
      if (auto st = w.writer->Close(); !st) w.error = base::Wrap(st.error(), "parquet: close");
      w.writer.reset();
    }
  }

  // Hands a full batch on to the writing thread.
  void hand(Batch batch) {
    std::unique_lock lock(mu);
    if (!thread.joinable() && !alone) {
      try {
        thread = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        alone = true;  // no thread to be had: the rows are made here instead
      }
    }
    if (alone) {
      lock.unlock();
      take(batch);
      return;
    }
    cv.wait(lock, [this] { return todo.size() < kInFlight; });
    todo.push_back(std::move(batch));
    cv.notify_all();
  }

  // An emptied batch, with the room of one taken before. Every batch taken is kept for a later
  // call, so their room is made once per document rather than once per hand-off.
  Batch spare() {
    {
      std::lock_guard lock(mu);
      for (Batch& d : done) spares.push_back(std::move(d));
      done.clear();
    }
    if (spares.empty()) return Batch{};
    Batch b = std::move(spares.back());
    spares.pop_back();
    b.clear();
    return b;
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [this] { return stopping || !todo.empty(); });
      if (todo.empty()) break;
      Batch batch = std::move(todo.front());
      todo.pop_front();
      lock.unlock();
      take(batch);
      lock.lock();
      done.push_back(std::move(batch));
      cv.notify_all();
    }
    if (!closing) return;
    lock.unlock();
    close();
  }

  // Every line given is taken once this returns, by the writing thread (which then closes the
  // document when `close_too`) or here when none runs. The writing side is the caller's again after.
  void drain(bool close_too) {
    if (!thread.joinable()) {
      take(filling);
      filling.clear();
      if (close_too) close();
      return;
    }
    {
      std::lock_guard lock(mu);
      if (!filling.empty()) todo.push_back(std::exchange(filling, Batch{}));
      stopping = true;
      closing = close_too;
    }
    cv.notify_all();
    join();
  }

  // Waits until every batch handed on is taken; the writing side is the caller's again after it.
  void join() {
    if (!thread.joinable()) return;
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    thread.join();
    for (Batch& d : done) spares.push_back(std::move(d));
    done.clear();
  }

  // Hands the room made for this document (batches, the ring, rows) to the next one's state, once
  // every thread of this one is stopped.
  void giveRoom(State& next) {
    join();
    for (Batch& d : done) spares.push_back(std::move(d));
    done.clear();
    if (filling.lines.capacity() > 0) {
      filling.clear();
      next.filling = std::move(filling);
    }
    next.spares = std::move(spares);
    next.order.waiting.takeRoom(order.waiting);
    next.writing.rows = std::move(writing.rows);
  }
};

Builder::Builder() : state_(std::make_unique<State>()) {}
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

void Builder::SetLayout(const layout::Layout& layout) { state_->layout = layout; }

void Builder::KeepEvents() {
  keep_ = true;
  state_->keep = true;
}

void Builder::Add(const lexer::Line& line, base::Time clock, bool seen) {
  State& s = *state_;
  ++s.count;
  if (s.abandoned || s.ended) return;
  if (!s.keep && s.out_of_order.load(std::memory_order_relaxed)) {
    Abandon();
    return;
  }
  if (s.filling.lines.capacity() == 0) {
    s.filling.lines.reserve(kHand);
    s.filling.text.reserve(kHandBytes);
  }
  s.filling.add(line, clock, seen);
  if (s.filling.size() < kHand && s.filling.text.size() < kHandBytes) return;
  s.hand(std::exchange(s.filling, s.spare()));
}

event::KeptEvents Builder::Abandon() {
  event::KeptEvents kept;
  State& s = *state_;
  if (s.keep && !s.abandoned) {
    // No more rows: the lines given are only kept.
    s.out_of_order.store(true, std::memory_order_relaxed);
    s.drain(/*close_too=*/false);
    kept = std::move(s.kept);
  }
  s.dropped.store(true, std::memory_order_relaxed);
  std::unique_ptr<State> old = std::exchange(state_, std::make_unique<State>());
  old->giveRoom(*state_);
  state_->abandoned = true;
  state_->count = old->count;
  state_->keep = keep_;
  return kept;
}

void Builder::Clear() {
  std::unique_ptr<State> old = std::exchange(state_, std::make_unique<State>());
  old->dropped.store(true, std::memory_order_relaxed);
  old->giveRoom(*state_);
  state_->keep = keep_;
}

bool Builder::Abandoned() const { return state_->abandoned || state_->out_of_order.load(std::memory_order_relaxed); }

size_t Builder::size() const { return state_->count; }

void Builder::End() {
  State& s = *state_;
  if (s.ended || s.abandoned) return;
  s.ended = true;
  if (!s.thread.joinable()) return;  // Finish makes the rest here
  {
    std::lock_guard lock(s.mu);
    if (!s.filling.empty()) s.todo.push_back(std::exchange(s.filling, Batch{}));
    s.stopping = true;
    s.closing = true;
  }
  s.cv.notify_all();
}

base::Result<std::string> Builder::Finish(event::KeptEvents* kept) {
  std::unique_ptr<State> s = std::exchange(state_, std::make_unique<State>());
  state_->keep = keep_;
  auto outOfOrder = [] {
    return base::Fail("parquet: the events came too far out of order to be written as they came");
  };
  if (s->abandoned) {
    s->giveRoom(*state_);
    return outOfOrder();
  }
  if (s->ended && s->thread.joinable()) {
    s->join();  // the thread has closed the document
  } else {
    s->drain(/*close_too=*/true);
  }
  s->giveRoom(*state_);
  if (kept != nullptr) *kept = std::move(s->kept);
  if (s->out_of_order.load(std::memory_order_relaxed)) return outOfOrder();
  Writing& w = s->writing;
  if (w.error) return std::unexpected(std::move(*w.error));
  return std::move(w.bytes);
}

}  // namespace logs::engine::parquet
