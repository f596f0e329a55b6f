// Structured logging: one JSON object per line with "time", "level" and "msg", then the record's
// attributes in order.
//
//   base::log::Logger log = base::log::Logger(sink).With({{"component", "pipeline"}});
//   log.Info("report started", {{"report", key}, {"offset", offset}});
//   -> {"time":"2024-05-01T20:15:31.123+02:00","level":"INFO","msg":"report started","component":"pipeline",...}
//
// A Logger is a cheap value; copies share the sink. The sink decides where lines go (a file, standard
// error, a list in a test); every line reaches it whole, under one lock.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace base::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
std::string_view LevelName(Level level);  // "DEBUG", "INFO", "WARN", "ERROR"

// One attribute value. Errors are written as their message, times as RFC 3339 text, durations as whole
// nanoseconds.
class Value {
 public:
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(bool b) : v_(b) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Value(T n) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(n);
    } else {
      v_ = static_cast<uint64_t>(n);
    }
  }
  Value(double d) : v_(d) {}
  Value(const Error& e) : v_(e.message()) {}
  Value(const Time& t) : v_(t.RFC3339()) {}
  Value(Duration d) : v_(static_cast<int64_t>(d.count())) {}

  void AppendJSON(std::string* out) const;

 private:
  std::variant<std::string, bool, int64_t, uint64_t, double> v_;
};

struct Attr {
  std::string key;
  Value value;
};
using Attrs = std::initializer_list<Attr>;

// Where finished lines go. Write gets one line without its line end.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes each line to standard error.
class StderrSink : public Sink {
 public:
  void Write(std::string_view line) override;
};

// Keeps every line; for tests.
class MemorySink : public Sink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  // Lines whose "msg" equals `msg`.
  std::vector<std::string> WithMessage(std::string_view msg) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class Logger {
 public:
  // A logger that drops everything.
  Logger();
  explicit Logger(std::shared_ptr<Sink> sink, Level min = Level::kInfo);

  // A logger that adds `attrs` (before the record's own) to every record.
  Logger With(Attrs attrs) const;

  bool Enabled(Level level) const;
  void Log(Level level, std::string_view msg, Attrs attrs = {}) const;
  void Debug(std::string_view msg, Attrs attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, Attrs attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, Attrs attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, Attrs attrs = {}) const { Log(Level::kError, msg, attrs); }

  // The clock that stamps records; base::Now unless replaced (tests).
  void SetClock(std::function<Time()> clock);

 private:
  struct Shared {
    std::shared_ptr<Sink> sink;
    Level min = Level::kInfo;
    std::function<Time()> clock;
    std::mutex mu;
  };
  std::shared_ptr<Shared> shared_;
  std::string prefix_;  // the With attributes, already encoded as ',"k":v' pairs
};

}  // namespace base::log
