/*
 * Builds each log record as one line of JSON text and hands it to a sink. Copies of a Logger point
 * to one shared block with the sink, minimum level, clock and mutex, while each copy owns its
 * already encoded prefix of attributes. A record is put together outside the mutex, which is held
 * only to copy the clock and to write the line.
 */
#include "base/log.h"

#include <cstdio>

#include "base/json.h"

namespace base::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a value cast to Level that matches no enumerator, such as 2.
  return "INFO";
}

void Value::AppendJSON(std::string* out) const {
  std::visit(
      [out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          json::AppendString(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          // Needs its own branch, since std::to_string would turn true into 1.
          out->append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, double>) {
          json::AppendDouble(out, v);
        } else {
          out->append(std::to_string(v));
        }
      },
      v_);
}

void StderrSink::Write(std::string_view line) {
  // Joining the line and its end lets a single fwrite carry both, so other output to the stream
  // cannot fall between them.
  std::string buf(line);
  buf.push_back('\n');
  std::fwrite(buf.data(), 1, buf.size(), stderr);
  std::fflush(stderr);
}

void MemorySink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> MemorySink::WithMessage(std::string_view msg) const {
  // The message is encoded as Log encodes it, and the character after its closing quote is matched
  // too, so searching for "queue" does not find "queue the fight".
  std::string needle = ",\"msg\":";
  json::AppendString(&needle, msg);
  needle.push_back(',');
  std::string closing = needle;
  // A record without attributes ends right after its message, with a brace in place of the comma.
  closing.back() = '}';
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    if (l.find(needle) != std::string::npos || l.ends_with(closing)) out.push_back(l);
  }
  return out;
}

void MemorySink::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

Logger::Logger() : shared_(std::make_shared<Shared>()) {}

Logger::Logger(std::shared_ptr<Sink> sink, Level min) : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
  shared_->min = min;
}

Logger Logger::With(Attrs attrs) const {
  // The copy shares sink and clock; only its own prefix grows, so attributes from an earlier With
  // stay in front.
  Logger l = *this;
  for (const Attr& a : attrs) {
    l.prefix_.push_back(',');
    json::AppendString(&l.prefix_, a.key);
    l.prefix_.push_back(':');
    a.value.AppendJSON(&l.prefix_);
  }
  return l;
}

bool Logger::Enabled(Level level) const {
  // Read without the lock, which works because sink and min are set only during construction.
  return shared_->sink && static_cast<int>(level) >= static_cast<int>(shared_->min);
}

void Logger::SetClock(std::function<Time()> clock) {
  std::lock_guard lock(shared_->mu);
  shared_->clock = std::move(clock);
}

void Logger::Log(Level level, std::string_view msg, Attrs attrs) const {
  if (!Enabled(level)) return;
  std::function<Time()> clock;
  {
    std::lock_guard lock(shared_->mu);
    // Copied so that the clock runs unlocked; a clock that calls SetClock would otherwise lock the
    // same mutex twice.
    clock = shared_->clock;
  }
  const Time now = clock ? clock() : Now();
  std::string line = "{\"time\":";
  json::AppendString(&line, now.RFC3339());
  line.append(",\"level\":");
  json::AppendString(&line, LevelName(level));
  line.append(",\"msg\":");
  json::AppendString(&line, msg);
  // Starts with a comma whenever it is not empty, so it fits directly behind the message.
  line.append(prefix_);
  for (const Attr& a : attrs) {
    line.push_back(',');
    json::AppendString(&line, a.key);
    line.push_back(':');
    a.value.AppendJSON(&line);
  }
  line.push_back('}');
  // Keeps writes from all copies apart. A sink's Write must not log through the same logger, as
  // this mutex is not recursive.
  std::lock_guard lock(shared_->mu);
  shared_->sink->Write(line);
}

}  // namespace base::log
