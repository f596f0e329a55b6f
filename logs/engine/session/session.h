// The log session: the engine's facade for one report's stretch of a combat log.
//
// A Session is fed byte ranges of the log and hands back the events it decoded and the fights that
// closed. Inside it drives the lexer, the choice of layout, the event decoder, the unit registry, the
// fight segmenter and the summary accumulator of the open fight, and counts how well the log was read.
// It can write its whole reading state as one JSON document (State) and be rebuilt from it (Restore),
// rewound to the start of the fight that was open.
//
//   session::Session s(options);
//   auto out = s.Feed(bytes, offset);   // out->Closed: the fights that finished
//   ...
//   auto last = s.Close();
//
// Not safe for concurrent use: calls come from one task at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "logs/engine/event/event.h"
#include "logs/engine/fight/fight.h"
#include "logs/engine/layout/layout.h"
#include "logs/engine/lexer/lexer.h"
#include "logs/engine/parquet/parquet.h"
#include "logs/engine/summary/summary.h"
#include "logs/engine/units/units.h"

namespace logs::engine::session {

inline constexpr std::string_view kEngineVersion = "0.6.5";

// Lines kept while no header has named a layout; at this many the layout is settled from them.
inline constexpr size_t kSampleLines = 2000;
// How long the log must be quiet before an encounter in its trailing window is closed.
inline constexpr base::Duration kQuietAfter = std::chrono::seconds(10);

struct Options {
  std::string ReportID;    // set into the metric rows
  layout::Layout Layout;   // the layout to use from the start; an empty Name means none given
  bool Infer = false;      // guess a layout from sample lines; when off, fall back to retail-v16
  base::Time Base;         // the clock the decoder starts from
  bool KeepEvents = false; // hand every closed fight's events out with it
  // With KeepEvents: make every fight's events document while the fight is read, handed out as
  // Closed::Document, instead of decoding the kept events again to write it.
  bool Documents = false;
  units::Options Units;
  fight::Options Fight;
  summary::Options Summary;  // the session sets its registry and mechanics table
  // When set, every decoded event is handed to it the moment it is decoded, in log order, instead of
  // being collected into Output::Events (which then stays empty). The event lives only for the call;
  // copy it to keep it. For callers that look at each event once, this spares a list of every
  // event of a chunk.
  std::function<void(const event::Event&)> OnEvent;
};

// One finished fight.
struct Closed {
  fight::Fight Fight;
  summary::Summary Summary;
  std::vector<summary::MetricRow> Metrics;
  // Every event the accumulator took for the fight, in log order; empty unless KeepEvents. The events
  // are kept as their lines and decoded again as they are read.
  event::KeptEvents Events;
  // The events document of those events (parquet::Write's bytes), when Options::Documents is on and it
  // could be made while the fight was read; otherwise write it from Events.
  std::optional<std::string> Document;
};

// What Feed, Quiet and Close return.
struct Output {
  std::vector<event::Event> Events;       // every line decoded during the call, in log order
  std::vector<session::Closed> Closed;    // the fights that closed during the call
  int64_t Consumed = 0;                   // Feed: new bytes of the stream taken in
};

// The "unknown_events" table keeps at most this many names, each cut to this many bytes; lines of
// further names are counted in "lines" only.
inline constexpr size_t kUnknownNames = 256;
inline constexpr size_t kUnknownNameBytes = 64;

// Counters of how well the log was read. JSON keys in the order of the fields.
struct Health {
  std::string EngineVersion{kEngineVersion};  // "engine_version"
  std::string Layout;                         // "layout"
  bool LayoutVerified = false;                // "layout_verified"
  bool LayoutInferred = false;                // "layout_inferred"
  bool AdvancedLogging = false;               // "advanced_logging"
  bool MissingHeader = false;                 // "missing_header"
  int64_t Lines = 0;                          // "lines"
  int64_t ParseErrors = 0;                    // "parse_errors"
  std::map<std::string, int64_t, std::less<>> UnknownEvents;  // "unknown_events"
  int64_t DroppedLines = 0;                   // "dropped_lines"
  int64_t ClockJumps = 0;                     // "clock_jumps"
  int64_t YearRollovers = 0;                  // "year_rollovers"
  int64_t HeaderRestarts = 0;                 // "header_restarts"

  bool operator==(const Health&) const = default;
};

void WriteJSON(base::json::Writer& w, const Health& health);
std::string ToJSON(const Health& health, int indent = 0);
base::Result<Health> HealthFromValue(const nlohmann::ordered_json& json);

// The open fight and its summary so far (Snapshot).
struct Live {
  fight::Fight Fight;
  summary::Summary Summary;
};

class Session {
 public:
  explicit Session(Options options);
  static Session New(Options options) { return Session(std::move(options)); }
  // A session rebuilt from a saved state document, with `options` for everything the state does not hold.
  static base::Result<Session> Restore(std::string_view state, Options options);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // Takes a chunk at its offset in the stream. The only error is the lexer's (a chunk past the end).
  base::Result<Output> Feed(std::string_view chunk, int64_t offset);
  // Closes an encounter whose end was logged once the log has been quiet for `idle` >= 10 s.
  Output Quiet(base::Duration idle);
  // The open fight (marked in progress) and its summary so far; nullopt between fights.
  std::optional<Live> Snapshot();
  // Ends the stream: reads an unterminated last line, settles a layout and closes the open fight.
  base::Result<Output> Close();

  // Hands a used output back: its event list is emptied and its storage filled again by the next call,
  // so a caller that reads chunk after chunk does not have a fresh list of events made for every one.
  void Recycle(Output&& used);

  // The state document (compact JSON).
  base::Result<std::string> State() const;

  // Bytes of the stream taken in so far.
  int64_t Offset() const;
  const units::Registry& Units() const;
  session::Health Health() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  explicit Session(std::unique_ptr<Impl> impl);
};

// The offset from which the log must be fed again after restoring this state.
base::Result<int64_t> ReplayOffset(std::string_view state);

}  // namespace logs::engine::session
