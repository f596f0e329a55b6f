#include <algorithm>
#include <optional>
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

struct Key {
  int64_t time;
  int64_t line;
};

Key keyOf(const event::Event& e) { return {e.Time.UnixNanos(), e.Line}; }

bool before(const Key& a, const Key& b) { return a.time != b.time ? a.time < b.time : a.line < b.line; }

}  // namespace

struct Builder::State {
  std::string bytes;  // what the writer has given out so far
  std::unique_ptr<internal::Writer> writer;
  std::vector<event::Event> waiting;  // events whose rows are not written yet; in order when `sorted`
  bool sorted = true;
  std::vector<Row> rows;  // the batch being written, reused
  bool sent_any = false;
  Key sent{};  // the key of the last row written
  size_t count = 0;
  bool abandoned = false;
  std::optional<base::Error> error;

  // Writes the rows of the first `n` waiting events, after putting the waiting events in order.
  void send(size_t n) {
    if (!sorted) {
      // Stable: events equal in time and line keep the order they came in, as Write keeps it.
      std::stable_sort(waiting.begin(), waiting.end(),
                       [](const event::Event& a, const event::Event& b) { return before(keyOf(a), keyOf(b)); });
      sorted = true;
    }
    if (!open()) return;
    if (rows.size() < n) rows.resize(n);
    for (size_t i = 0; i < n; ++i) internal::FillRow(rows[i], waiting[i]);
    if (auto s = internal::WriteRows<Row>(*writer, internal::RowFields(), std::span<const Row>(rows.data(), n));
        !s) {
      fail(base::Wrap(s.error(), "parquet: write rows"));
      return;
    }
    sent = keyOf(waiting[n - 1]);
    sent_any = true;
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n));
  }

  bool open() {
    if (writer) return true;
    internal::WriterOptions options;
    options.created_by = std::string(kCreatedBy);
    auto w = internal::Writer::Open(
        [this](std::string_view b) {
          bytes.append(b);
          return base::Ok();
        },
        internal::SchemaOf<Row>(internal::RowFields()), std::move(options));
    if (!w) {
      fail(base::Wrap(w.error(), "parquet: open"));
      return false;
    }
    writer = std::move(*w);
    return true;
  }

  void fail(base::Error e) {
    if (!error) error = std::move(e);
    // Nothing more is written once the writer failed; the events are let go.
    waiting = {};
    rows = {};
    writer.reset();
  }
};

Builder::Builder() : state_(std::make_unique<State>()) {}
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

void Builder::Add(const event::Event& e) {
  State& s = *state_;
  ++s.count;
  if (s.abandoned || s.error) return;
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
  State& s = *state_;
  if (s.abandoned) {
    state_ = std::make_unique<State>();
    return base::Fail("parquet: the events came too far out of order to be written as they came");
  }
  while (!s.error && !s.waiting.empty()) s.send(std::min(kBatch, s.waiting.size()));
  if (!s.error && s.open()) {
    if (auto st = s.writer->Close(); !st) s.fail(base::Wrap(st.error(), "parquet: close"));
  }
  std::optional<base::Error> error = std::move(s.error);
  std::string bytes = std::move(s.bytes);
  state_ = std::make_unique<State>();
  if (error) return std::unexpected(std::move(*error));
  return bytes;
}

}  // namespace logs::engine::parquet
