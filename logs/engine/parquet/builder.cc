#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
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

  void write(std::span<const event::Event> events) {
    if (!open()) return;
    if (rows.size() < events.size()) rows.resize(events.size());
    for (size_t i = 0; i < events.size(); ++i) internal::FillRow(rows[i], events[i]);
    auto s = internal::WriteRows<Row>(*writer, internal::RowFields(),
                                      std::span<const Row>(rows.data(), events.size()));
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
    std::vector<event::Event> waiting;  // in order when `sorted`
    bool sorted = true;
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
  bool alone = false;  // set when no thread could be started
  std::thread thread;

  ~State() { join(); }

  // Decodes a batch's lines (and keeps them), puts the events among those waiting, in log order, and
  // writes every row whose place is certain.
  void take(const Batch& batch) {
    Order& o = order;
    if (batch.empty()) return;
    if (!keep && out_of_order.load(std::memory_order_relaxed)) return;
    if (o.waiting.capacity() == 0) o.waiting.reserve(kWindow);
    if (!o.decoder) o.decoder.emplace(layout ? *layout : layout::RetailV16(), batch.lines[0].clock);
    event::Decoder& d = *o.decoder;
    for (const Batch::Line& k : batch.lines) {
      d.SetTime(k.clock);
      d.SetSeen(k.seen);
      const std::string_view raw = std::string_view(batch.text).substr(k.begin, k.len);
      event::Event e = d.Decode(lexer::ParseLine(raw, k.offset, k.number));
      if (keep) kept.Add(lexer::Line{.Offset = k.offset, .Number = k.number, .Raw = raw}, e, k.clock, k.seen);
      if (out_of_order.load(std::memory_order_relaxed)) {
        if (!keep) return;
        continue;
      }
      const Key key = keyOf(e);
      if (o.sent_any && before(key, o.sent)) {
        out_of_order.store(true, std::memory_order_relaxed);
        o.waiting = {};
        continue;
      }
      if (!o.waiting.empty() && before(key, keyOf(o.waiting.back()))) o.sorted = false;
      o.waiting.push_back(std::move(e));
      if (o.waiting.size() >= kWindow) send(kBatch);
    }
  }

  // Writes the rows of the first `n` waiting events, after putting the waiting events in order.
  void send(size_t n) {
    Order& o = order;
    sortWaiting();
    writing.write(std::span<const event::Event>(o.waiting.data(), n));
    o.sent = keyOf(o.waiting[n - 1]);
    o.sent_any = true;
    o.waiting.erase(o.waiting.begin(), o.waiting.begin() + static_cast<std::ptrdiff_t>(n));
  }

  void sortWaiting() {
    Order& o = order;
    if (o.sorted) return;
    // Stable: events equal in time and line keep the order they came in, as Write keeps it.
    std::stable_sort(o.waiting.begin(), o.waiting.end(),
                     [](const event::Event& a, const event::Event& b) { return before(keyOf(a), keyOf(b)); });
    o.sorted = true;
  }

  // Writes the events still waiting and closes the document, on the writing side.
  void close() {
    if (out_of_order.load(std::memory_order_relaxed)) return;
    Order& o = order;
    Writing& w = writing;
    if (!o.waiting.empty()) {
      sortWaiting();
      w.write(o.waiting);
      o.waiting = {};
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
    done.clear();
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
  const size_t count = s.count;
  state_ = std::make_unique<State>();
  state_->abandoned = true;
  state_->count = count;
  state_->keep = keep_;
  return kept;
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
  if (s->abandoned) return outOfOrder();
  if (s->ended && s->thread.joinable()) {
    s->join();  // the thread has closed the document
  } else {
    s->drain(/*close_too=*/true);
  }
  if (kept != nullptr) *kept = std::move(s->kept);
  if (s->out_of_order.load(std::memory_order_relaxed)) return outOfOrder();
  Writing& w = s->writing;
  if (w.error) return std::unexpected(std::move(*w.error));
  return std::move(w.bytes);
}

}  // namespace logs::engine::parquet
