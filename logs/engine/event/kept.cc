// The kept-events list: lines packed into blocks, and decoded again on reading.
#include <deque>
#include <stdexcept>

#include "logs/engine/event/event.h"
#include "logs/engine/layout/layout.h"
#include "logs/engine/lexer/lexer.h"

namespace logs::engine::event {

struct KeptEvents::Data {
  struct Line {
    int64_t offset;
    int64_t number;
    base::Time time;   // the event's time, for readers that sort
    base::Time clock;  // the decoder's clock just before the line
    uint32_t block;    // which of `text` holds the line
    uint32_t begin;    // where in that block it starts
    uint32_t len;
    bool seen;  // the decoder's seen flag just before the line
  };
  // Filled block by block so the slack is at most one block, not the doubling of one big buffer.
  static constexpr size_t kBlock = 1 << 20;

  std::optional<layout::Layout> layout;
  std::vector<std::string> text;
  std::deque<Line> lines;  // grows without the slack of a doubling vector
};

KeptEvents::KeptEvents() = default;
KeptEvents::KeptEvents(const KeptEvents& other) : data_(other.data_) {}
KeptEvents::KeptEvents(KeptEvents&& other) noexcept = default;
KeptEvents& KeptEvents::operator=(const KeptEvents& other) {
  if (this != &other) {
    data_ = other.data_;
    replay_.reset();
  }
  return *this;
}
KeptEvents& KeptEvents::operator=(KeptEvents&& other) noexcept = default;
KeptEvents::~KeptEvents() = default;

KeptEvents::Data& KeptEvents::own() {
  if (!data_) {
    data_ = std::make_shared<Data>();
  } else if (data_.use_count() > 1) {
    data_ = std::make_shared<Data>(*data_);
  }
  return *data_;
}

void KeptEvents::SetLayout(const layout::Layout& layout) {
  own().layout = layout;
  replay_.reset();
}

void KeptEvents::Clear() {
  data_.reset();
  replay_.reset();
}

void KeptEvents::Add(const lexer::Line& line, const Event& decoded, base::Time clock, bool seen) {
  Data& d = own();
  const std::string_view raw = line.Raw;
  // A line longer than a block gets a block of its own; lengths past 32 bits cannot come from the
  // lexer, which drops such lines.
  const size_t len = std::min<size_t>(raw.size(), UINT32_MAX);
  if (d.text.empty() || d.text.back().size() + len > Data::kBlock) {
    d.text.emplace_back().reserve(std::max(Data::kBlock, len));
  }
  std::string& block = d.text.back();
  d.lines.push_back(Data::Line{line.Offset, line.Number, decoded.Time, clock,
                               static_cast<uint32_t>(d.text.size() - 1), static_cast<uint32_t>(block.size()),
                               static_cast<uint32_t>(len), seen});
  block.append(raw.substr(0, len));
}

size_t KeptEvents::size() const { return data_ ? data_->lines.size() : 0; }

Event KeptEvents::operator[](size_t i) const {
  if (i >= size()) throw std::out_of_range("KeptEvents: index past the end");
  const Data& d = *data_;
  const Data::Line& k = d.lines[i];
  if (!replay_) replay_ = std::make_unique<Decoder>(d.layout ? *d.layout : layout::RetailV16(), k.clock);
  replay_->SetTime(k.clock);
  replay_->SetSeen(k.seen);
  const std::string_view raw = std::string_view(d.text[k.block]).substr(k.begin, k.len);
  return replay_->Decode(lexer::ParseLine(raw, k.offset, k.number));
}

Event KeptEvents::at(size_t i) const { return (*this)[i]; }

base::Time KeptEvents::TimeAt(size_t i) const {
  if (i >= size()) throw std::out_of_range("KeptEvents: index past the end");
  return data_->lines[i].time;
}

int64_t KeptEvents::LineAt(size_t i) const {
  if (i >= size()) throw std::out_of_range("KeptEvents: index past the end");
  return data_->lines[i].number;
}

std::vector<Event> KeptEvents::Decode() const {
  std::vector<Event> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) out.push_back((*this)[i]);
  return out;
}

}  // namespace logs::engine::event
