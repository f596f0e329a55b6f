#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "logs/engine/parquet/encoder.h"
#include "logs/engine/parquet/parquet.h"
#include "logs/engine/parquet/row_fields.h"

namespace logs::engine::parquet {
namespace {

// Rows go to the writer in batches of this many, the earliest of the events waiting, once kWindow
// events wait: an event can come up to kWindow - kBatch events after its place and still take it.
constexpr size_t kBatch = 256;
constexpr size_t kWindow = 2 * kBatch;
// Batches handed to the writing thread and not yet written; the caller waits beyond this.
constexpr size_t kInFlight = 4;

struct Key {
  int64_t time;
  int64_t line;
};

Key keyOf(const event::Event& e) { return {e.Time.UnixNanos(), e.Line}; }

bool before(const Key& a, const Key& b) { return a.time != b.time ? a.time < b.time : a.line < b.line; }

using Batch = std::vector<event::Event>;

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
    internal::WriterOptions options;
    options.created_by = std::string(kCreatedBy);
    options.compress_aside = true;
    auto w = internal::Writer::Open(
        [this](std::string_view b) {
          bytes.append(b);
          return base::Ok();
        },
        internal::SchemaOf<Row>(internal::RowFields()), std::move(options));
    if (!w) {
      error = base::Wrap(w.error(), "parquet: open");
      return false;
    }
    writer = std::move(*w);
    return true;
  }

  void write(const Batch& events) {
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

// Events wait on the caller's thread until their place is certain; batches of them are then written
// on a thread of the builder's own, so the rows are made beside the reading of the log. The events of
// a written batch come back to the caller's thread to be let go there: the bytes they share with the
// reader's buffers are only ever released by the thread that reuses those buffers.
struct Builder::State {
  std::vector<event::Event> waiting;  // in order when `sorted`
  bool sorted = true;
  bool sent_any = false;
  Key sent{};  // the key of the last event handed on
  size_t count = 0;
  bool abandoned = false;

  Writing writing;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Batch> todo;   // for the writing thread
  std::vector<Batch> done;  // written, their events still held
  bool stopping = false;
  bool alone = false;  // set when no thread could be started
  std::thread thread;

  ~State() { join(); }

  // Hands the first `n` waiting events on to be written, after putting the waiting events in order.
  void send(size_t n) {
    if (!sorted) {
      // Stable: events equal in time and line keep the order they came in, as Write keeps it.
      std::stable_sort(waiting.begin(), waiting.end(),
                       [](const event::Event& a, const event::Event& b) { return before(keyOf(a), keyOf(b)); });
      sorted = true;
    }
    Batch batch = spare();
    const auto end = waiting.begin() + static_cast<std::ptrdiff_t>(n);
    batch.assign(std::make_move_iterator(waiting.begin()), std::make_move_iterator(end));
    waiting.erase(waiting.begin(), end);
    sent = keyOf(batch.back());
    sent_any = true;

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
      writing.write(batch);
      return;
    }
    cv.wait(lock, [this] { return todo.size() < kInFlight; });
    todo.push_back(std::move(batch));
    cv.notify_all();
  }

  // An emptied batch for reuse; written batches' events are let go here, on the caller's thread.
  Batch spare() {
    std::vector<Batch> back;
    {
      std::lock_guard lock(mu);
      back.swap(done);
    }
    Batch b;
    for (Batch& d : back) {
      d.clear();
      if (b.capacity() == 0) b = std::move(d);
    }
    return b;
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [this] { return stopping || !todo.empty(); });
      if (todo.empty()) return;
      Batch batch = std::move(todo.front());
      todo.pop_front();
      lock.unlock();
      writing.write(batch);
      lock.lock();
      done.push_back(std::move(batch));
      cv.notify_all();
    }
  }

  // Waits until every batch handed on is written; the writer is the caller's again after it.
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

void Builder::Add(const event::Event& e) {
  State& s = *state_;
  ++s.count;
  if (s.abandoned) return;
  const Key k = keyOf(e);
  if (s.sent_any && before(k, s.sent)) return Abandon();
  if (!s.waiting.empty() && before(k, keyOf(s.waiting.back()))) s.sorted = false;
  if (s.waiting.capacity() == 0) s.waiting.reserve(kWindow);
  s.waiting.push_back(e);
  if (s.waiting.size() >= kWindow) s.send(kBatch);
}

void Builder::Abandon() {
  const size_t count = state_->count;
  state_ = std::make_unique<State>();
  state_->abandoned = true;
  state_->count = count;
}

bool Builder::Abandoned() const { return state_->abandoned; }

size_t Builder::size() const { return state_->count; }

base::Result<std::string> Builder::Finish() {
  std::unique_ptr<State> s = std::exchange(state_, std::make_unique<State>());
  if (s->abandoned) return base::Fail("parquet: the events came too far out of order to be written as they came");
  s->join();
  Writing& w = s->writing;
  if (!s->waiting.empty()) {
    if (!s->sorted) std::stable_sort(s->waiting.begin(), s->waiting.end(),
                     [](const event::Event& a, const event::Event& b) { return before(keyOf(a), keyOf(b)); });
    w.write(s->waiting);
  }
  if (w.open()) {
    if (auto st = w.writer->Close(); !st) w.error = base::Wrap(st.error(), "parquet: close");
  }
  if (w.error) return std::unexpected(std::move(*w.error));
  return std::move(w.bytes);
}

}  // namespace logs::engine::parquet
