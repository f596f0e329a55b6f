#include "logs/engine/session/session.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_read.h"
#include "base/text.h"
#include "logs/engine/mechanics/mechanics.h"

namespace logs::engine::session {
namespace {

using Json = nlohmann::ordered_json;

// The decoder's clock as it was just before a line.
struct Clock {
  base::Time time;
  bool seen = false;
};

}  // namespace

// ---- Health ----

void WriteJSON(base::json::Writer& w, const Health& h) {
  w.BeginObject();
  w.Key("engine_version").String(h.EngineVersion);
  w.Key("layout").String(h.Layout);
  w.Key("layout_verified").Bool(h.LayoutVerified);
  w.Key("layout_inferred").Bool(h.LayoutInferred);
  w.Key("advanced_logging").Bool(h.AdvancedLogging);
  w.Key("missing_header").Bool(h.MissingHeader);
  w.Key("lines").Int(h.Lines);
  w.Key("parse_errors").Int(h.ParseErrors);
  w.Key("unknown_events").BeginObject();
  for (const auto& [name, n] : h.UnknownEvents) w.Key(name).Int(n);
  w.EndObject();
  w.Key("dropped_lines").Int(h.DroppedLines);
  w.Key("clock_jumps").Int(h.ClockJumps);
  w.Key("year_rollovers").Int(h.YearRollovers);
  w.Key("header_restarts").Int(h.HeaderRestarts);
  w.EndObject();
}

std::string ToJSON(const Health& h, int indent) {
  std::string out;
  base::json::Writer w(&out, indent);
  WriteJSON(w, h);
  return out;
}

namespace {

base::Status readCount(const Json& j, const char* key, int64_t* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_number_integer()) return base::Fail("\"{}\" is not a whole number", key);
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
    return base::Fail("\"{}\" is out of range", key);
  }
  *out = it->get<int64_t>();
  if (*out < 0) return base::Fail("\"{}\" is negative", key);
  return base::Ok();
}

base::Status readFlag(const Json& j, const char* key, bool* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_boolean()) return base::Fail("\"{}\" is not a boolean", key);
  *out = it->get<bool>();
  return base::Ok();
}

base::Status readText(const Json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Fail("\"{}\" is not a string", key);
  *out = it->get<std::string>();
  return base::Ok();
}

#define LW_TRY(expr)                     \
  if (auto st_ = (expr); !st_) {         \
    return std::unexpected(st_.error()); \
  }

base::Result<Health> healthFrom(const Json& j) {
  if (!j.is_object()) return base::Fail("not an object");
  Health h;
  LW_TRY(readText(j, "engine_version", &h.EngineVersion));
  LW_TRY(readText(j, "layout", &h.Layout));
  LW_TRY(readFlag(j, "layout_verified", &h.LayoutVerified));
  LW_TRY(readFlag(j, "layout_inferred", &h.LayoutInferred));
  LW_TRY(readFlag(j, "advanced_logging", &h.AdvancedLogging));
  LW_TRY(readFlag(j, "missing_header", &h.MissingHeader));
  LW_TRY(readCount(j, "lines", &h.Lines));
  LW_TRY(readCount(j, "parse_errors", &h.ParseErrors));
  if (auto it = j.find("unknown_events"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail("\"unknown_events\" is not an object");
    if (it->size() > kUnknownNames) {
      return base::Fail("\"unknown_events\" holds {} names, more than the {} kept", it->size(), kUnknownNames);
    }
    for (const auto& [name, v] : it->items()) {
      Json one = {{"n", v}};
      int64_t n = 0;
      if (auto st = readCount(one, "n", &n); !st) return base::Fail("\"unknown_events\" of {}: {}", name, st.error().message());
      h.UnknownEvents[name] = n;
    }
  }
  LW_TRY(readCount(j, "dropped_lines", &h.DroppedLines));
  LW_TRY(readCount(j, "clock_jumps", &h.ClockJumps));
  LW_TRY(readCount(j, "year_rollovers", &h.YearRollovers));
  LW_TRY(readCount(j, "header_restarts", &h.HeaderRestarts));
  // Every parse error and unknown event is a decoded line.
  int64_t sum = h.ParseErrors;
  for (const auto& [name, n] : h.UnknownEvents) {
    if (__builtin_add_overflow(sum, n, &sum)) return base::Fail("\"unknown_events\" overflow");
  }
  if (sum > h.Lines) return base::Fail("parse errors and unknown events ({}) exceed \"lines\" ({})", sum, h.Lines);
  return h;
}

}  // namespace

base::Result<Health> HealthFromValue(const nlohmann::ordered_json& json) {
  try {
    auto h = healthFrom(json);
    if (!h) return base::Fail(base::Wrap(h.error(), "session: health"));
    return h;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail("session: health: {}", e.what());
  }
}

// ---- Session ----

struct Session::Impl {
  Options options;
  lexer::Lexer lexer;
  std::optional<event::Decoder> decoder;
  // Kept on the heap so the accumulator's pointer to it survives moves of the session.
  std::unique_ptr<units::Registry> registry;
  fight::Segmenter segmenter;
  std::optional<summary::Accumulator> accumulator;
  // The open fight's events, kept as their lines rather than as events: an event is several times the
  // size of its line, and the decoder turns the same line from the same clock into the same event.
  event::KeptEvents kept;
  // The open fight's events document, made as its events come (Options::Documents). `layouts` counts
  // the layouts set so far; `doc_layout` is the count the document's first event was decoded under: a
  // document whose events were not all decoded under the layout the fight closes with is given up, as
  // the kept events are decoded again under that one.
  parquet::Builder doc;
  // While the open fight's document is made, its builder keeps the fight's lines, beside this thread;
  // once it gives up on a layout change, it hands them over and they are kept here.
  bool doc_keeps = false;
  uint64_t layouts = 0;
  uint64_t doc_layout = 0;
  std::vector<lexer::Line> sample;
  bool inferring = false;
  bool header_seen = false;
  Clock before_fight;
  session::Health health_before_fight;  // without its unknown-events table; see healthBeforeFight
  std::map<std::string_view, int64_t> unknown_in_fight;  // names counted since the open fight started (keys view health's table)
  session::Health health;
  Output out;  // what the call under way hands back
  std::vector<event::Event> spare;  // storage of a handed-back event list, for the next call

  explicit Impl(Options opts)
      : options(std::move(opts)),
        registry(std::make_unique<units::Registry>(options.Units)),
        segmenter(fight::Normalized(options.Fight)) {
    options.Fight = fight::Normalized(options.Fight);
  }

  void settle(const layout::Layout& lay) {
    health.Layout = lay.Name;
    health.LayoutVerified = lay.Verified;
    health.LayoutInferred = lay.Name == layout::kInferred;
    health.AdvancedLogging = lay.Advanced > 0;
    ++layouts;
    if (decoder) {
      decoder->SetLayout(lay);
    } else {
      decoder.emplace(lay, options.Base);
    }
    inferring = false;
  }

  // A line met while no layout is settled yet.
  [[gnu::noinline]] void onLine(lexer::Line&& line) {
    if (!inferring) {
      handle(line);
      return;
    }
    auto header = layout::ParseHeader(line);
    if (!header) {
      sample.push_back(std::move(line));
      if (sample.size() >= kSampleLines) flushSample();
      return;
    }
    if (auto lay = layout::Lookup(*header)) {
      settle(*lay);
      drainSample();
      handle(line);
      return;
    }
    if (options.Infer) {
      sample.push_back(std::move(line));
      if (sample.size() >= kSampleLines) flushSample();
      return;
    }
    settle(layout::RetailV16());
    drainSample();
    handle(line);
  }

  void drainSample() {
    std::vector<lexer::Line> lines = std::move(sample);
    sample.clear();
    for (const lexer::Line& l : lines) handle(l);
  }

  void flushSample() {
    health.MissingHeader = true;
    settle(options.Infer ? layout::Infer(sample) : layout::RetailV16());
    drainSample();
  }

  void handle(const lexer::Line& line) {
    ++health.Lines;
    const Clock clock{decoder->Time(), decoder->Seen()};
    const uint64_t layout_used = layouts;
    event::Event ev = decoder->Decode(line);
    // Headers, unknown names and parse errors (the kinds that sort first) are rare.
    static_assert(event::Kind::kUnknown < event::Kind::kHeader && event::Kind::kParseError < event::Kind::kHeader);
    if (ev.Kind <= event::Kind::kHeader) [[unlikely]] noteRare(ev, line);

    // Each GUID of the line is hashed and looked up in the registry once; the segmenter's tables and
    // the registry's own updates reuse the keys and ids.
    const units::EventKeys keys = registry->Keys(ev);
    fight::Fed fed = segmenter.Feed(ev, keys);
    if (fed.Closed || fed.Dropped || fed.Started) [[unlikely]] {
      changeFight(ev, line, keys, fed, clock, layout_used);
    } else {
      registry->Observe(ev, keys);
      if (fed.Took != nullptr && accumulator) take(ev, line, clock, layout_used);
    }
    if (options.OnEvent) {
      options.OnEvent(ev);
    } else {
      out.Events.push_back(std::move(ev));
    }
  }

  // A header, an unknown event or a parse error.
  [[gnu::noinline]] void noteRare(const event::Event& ev, const lexer::Line& line) {
    if (ev.Kind == event::Kind::kHeader) {
      if (header_seen) {
        ++health.HeaderRestarts;
        // The log starts over: the open fight ends where this header begins, and only the players are
        // remembered across the restart.
        closeOpen(line.Offset);
        *registry = registry->Restarted();
        if (auto h = layout::ParseHeader(line)) {
          if (auto lay = layout::Lookup(*h)) settle(*lay);
        }
      }
      header_seen = true;
    } else if (ev.Kind == event::Kind::kUnknown) {
      countUnknown(ev.Name);
    } else if (ev.Kind == event::Kind::kParseError) {
      ++health.ParseErrors;
    }
  }

  // The rest of a line with which a fight started, closed or was dropped.
  [[gnu::noinline]] void changeFight(const event::Event& ev, const lexer::Line& line, const units::EventKeys& keys,
                                     fight::Fed& fed, const Clock& clock, uint64_t layout_used) {
    // The registry as the fight's first line found it: a state saved during the fight carries these
    // units, so owners and flags learned later in the fight do not reach its earlier lines on replay.
    if (fed.Took != nullptr && fed.Started) registry->Checkpoint();
    registry->Observe(ev, keys);
    if (fed.Closed) {
      // An encounter closed at its own end event keeps that event.
      if (fed.TookClosed && accumulator) take(ev, line, clock, layout_used);
      finish(*fed.Closed);
    }
    if (fed.Dropped) dropFight();
    if (fed.Took != nullptr) {
      if (fed.Started) {
        before_fight = clock;
        // The unknown-events table is not copied per fight: the names counted since are kept instead.
        auto unknown = std::move(health.UnknownEvents);
        health_before_fight = health;
        health.UnknownEvents = std::move(unknown);
        unknown_in_fight.clear();
        --health_before_fight.Lines;
        startAccumulator(*fed.Took);
      }
      if (accumulator) take(ev, line, clock, layout_used);
    }
  }

  // The table keeps the first kUnknownNames names, each cut to kUnknownNameBytes and made valid UTF-8
  // (as the state writes it); lines of names past that are counted in the line totals only.
  void countUnknown(std::string_view name) {
    std::string fixed;
    if (name.size() > kUnknownNameBytes || !base::ValidUTF8(name)) {
      fixed = base::ToValidUTF8(base::CutUTF8(name, kUnknownNameBytes));
      name = base::CutUTF8(fixed, kUnknownNameBytes);
    }
    auto it = health.UnknownEvents.find(name);
    if (it == health.UnknownEvents.end()) {
      if (health.UnknownEvents.size() >= kUnknownNames) return;
      it = health.UnknownEvents.emplace(std::string(name), 0).first;
    }
    ++it->second;
    ++unknown_in_fight[it->first];
  }

  // The health as it was before the open fight's first line.
  session::Health healthBeforeFight() const {
    session::Health h = health_before_fight;
    h.UnknownEvents = health.UnknownEvents;
    for (const auto& [name, n] : unknown_in_fight) {
      auto it = h.UnknownEvents.find(name);
      if (it == h.UnknownEvents.end()) continue;
      it->second -= n;
      if (it->second <= 0) h.UnknownEvents.erase(it);
    }
    return h;
  }

  void take(const event::Event& ev, const lexer::Line& line, const Clock& clock, uint64_t layout_used) {
    accumulator->Add(ev, registry->LastObserved());
    if (!options.KeepEvents) return;
    if (doc_keeps) {
      if (doc.size() == 0) {
        doc_layout = layout_used;
        doc.SetLayout(decoder->Layout());
      }
      if (layout_used == doc_layout) {
        doc.Add(line, clock.time, clock.seen);
        return;
      }
      giveUpDocument();
    }
    kept.Add(line, ev, clock.time, clock.seen);
  }

  void startAccumulator(const fight::Fight& f) {
    summary::Options opts = options.Summary;
    opts.Registry = registry.get();
    opts.Mechanics = nullptr;
    if (f.Kind == fight::Kind::kEncounter) {
      if (auto table = mechanics::Load(f.EncounterID)) {
        opts.Mechanics = std::make_shared<const mechanics::Table>(std::move(*table));
      }
    }
    accumulator.emplace(std::move(opts));
    accumulator->Start(f.Start);
    clearKept();
  }

  void clearKept() {
    kept.Clear();
    if (options.Documents) {
      // The builder keeps the room it made for the last fight's document for this one's.
      doc.Clear();
      doc_keeps = options.KeepEvents;
      if (doc_keeps) doc.KeepEvents();
    }
  }

  // The open fight's lines are kept here from now on, after those its builder kept.
  void giveUpDocument() {
    kept = doc.Abandon();
    doc_keeps = false;
  }

  void dropFight() {
    accumulator.reset();
    clearKept();
  }

  void finish(const fight::Fight& f) {
    if (!accumulator) return;
    if (doc_keeps) {
      if (doc.size() > 0 && doc_layout != layouts) giveUpDocument();
      // The rest of the document is made beside the summary.
      doc.End();
    }
    Closed c;
    c.Fight = f;
    c.Summary = accumulator->Snapshot(kEngineVersion, f);
    c.Metrics = accumulator->Metrics(options.ReportID, kEngineVersion, f, c.Summary);
    if (options.KeepEvents) {
      // A document that could not be made here is written from the kept events by the caller.
      if (doc_keeps) {
        if (auto bytes = doc.Finish(&kept)) c.Document = std::move(*bytes);
      }
      kept.SetLayout(decoder->Layout());
      c.Events = std::move(kept);
      kept.Clear();
    }
    out.Closed.push_back(std::move(c));
    dropFight();
  }

  void closeOpen(int64_t end_offset) {
    if (auto f = segmenter.Flush(end_offset)) finish(*f);
    dropFight();
  }

  Output takeOutput() {
    Output o = std::move(out);
    out = Output{};
    return o;
  }

  lexer::Handler handler() {
    return [this](lexer::Line&& line) {
      if (!inferring) [[likely]] {
        handle(line);
      } else {
        onLine(std::move(line));
      }
      return base::Ok();
    };
  }
};

Session::Session(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->health.EngineVersion = std::string(kEngineVersion);
  if (impl_->options.Layout.Name.empty()) {
    impl_->inferring = true;
  } else {
    impl_->settle(impl_->options.Layout);
  }
}

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

base::Result<Output> Session::Feed(std::string_view chunk, int64_t offset) {
  Impl& s = *impl_;
  const int64_t before = s.lexer.NextOffset();
  // Room for the call's events up front (lines run well above 100 bytes), so the list is not moved
  // while it grows; pages not used are never touched.
  if (s.out.Events.empty() && s.spare.capacity() > s.out.Events.capacity()) {
    s.out.Events = std::move(s.spare);
    s.spare = {};
  }
  if (!s.options.OnEvent) s.out.Events.reserve(std::min<size_t>(chunk.size() / 100 + 16, size_t(1) << 20));
  auto st = s.lexer.Feed(chunk, offset, s.handler());
  if (!st) {
    s.out = Output{};
    return std::unexpected(st.error());
  }
  Output o = s.takeOutput();
  o.Consumed = s.lexer.NextOffset() - before;
  return o;
}

Output Session::Quiet(base::Duration idle) {
  Impl& s = *impl_;
  if (idle < kQuietAfter || !s.segmenter.Ending()) return Output{};
  if (auto f = s.segmenter.CloseEnding(s.lexer.Number() + 1, s.lexer.Offset())) {
    s.finish(*f);
  } else {
    s.dropFight();
  }
  return s.takeOutput();
}

std::optional<Live> Session::Snapshot() {
  Impl& s = *impl_;
  if (!s.accumulator) return std::nullopt;
  auto open = s.segmenter.Open();
  if (!open) return std::nullopt;
  Live live;
  live.Summary = s.accumulator->Snapshot(kEngineVersion, *open);
  live.Fight = std::move(*open);
  return live;
}

base::Result<Output> Session::Close() {
  Impl& s = *impl_;
  if (auto st = s.lexer.Flush(s.handler()); !st) {
    s.out = Output{};
    return std::unexpected(st.error());
  }
  if (s.inferring) s.flushSample();
  s.closeOpen(s.lexer.NextOffset());
  s.health.DroppedLines = static_cast<int64_t>(std::min<uint64_t>(s.lexer.Dropped(), INT64_MAX));
  return s.takeOutput();
}

void Session::Recycle(Output&& used) {
  Impl& s = *impl_;
  if (used.Events.capacity() <= s.spare.capacity()) return;
  used.Events.clear();
  s.spare = std::move(used.Events);
}

int64_t Session::Offset() const { return impl_->lexer.NextOffset(); }

const units::Registry& Session::Units() const { return *impl_->registry; }

Health Session::Health() const {
  session::Health h = impl_->health;
  h.DroppedLines = static_cast<int64_t>(std::min<uint64_t>(impl_->lexer.Dropped(), INT64_MAX));
  if (impl_->decoder) {
    h.ClockJumps = impl_->decoder->ClockJumps();
    h.YearRollovers = impl_->decoder->Rollovers();
  }
  return h;
}

// ---- State and resume ----

base::Result<std::string> Session::State() const {
  const Impl& s = *impl_;
  if (s.inferring || !s.decoder) {
    return base::Fail(
        "session: no layout has been settled yet, so there is nothing resumable: the stream has presented no "
        "header and fewer than the lines inference needs. Feed more input or Close the session first");
  }
  lexer::State lex = s.lexer.State();
  fight::State fights = s.segmenter.State();
  units::State units;
  Clock clock{s.decoder->Time(), s.decoder->Seen()};
  session::Health before_fight;
  const session::Health* health = &s.health;
  int64_t replay = s.lexer.NextOffset();
  if (fights.Open) {
    // Rewind to just before the open fight's first line: reading from there hands its lines to the
    // restored session again, with the same numbers, and nothing is counted twice.
    const fight::Fight& open = *fights.Open;
    replay = open.StartOffset;
    lex = lexer::State{std::nullopt, open.StartOffset, std::max<int64_t>(0, open.StartLine - 1)};
    clock = s.before_fight;
    before_fight = s.healthBeforeFight();
    health = &before_fight;
    fights.Open.reset();
    units = s.registry->CheckpointState();
  } else {
    units = s.registry->State();
  }
  std::string out;
  try {
    base::json::Writer w(&out);
    w.BeginObject();
    w.Key("version").String(kEngineVersion);
    w.Key("layout_name").String(s.decoder->Layout().Name);
    w.Key("layout").Raw(layout::ToJSON(s.decoder->Layout()));
    w.Key("lexer").Raw(lexer::ToJSON(lex));
    w.Key("units");
    units::WriteJSON(w, units);
    w.Key("fight");
    fight::WriteJSON(w, fights);
    w.Key("clock").String(clock.time.RFC3339());
    w.Key("clock_seen").Bool(clock.seen);
    w.Key("health");
    WriteJSON(w, *health);
    w.Key("header_seen").Bool(s.header_seen);
    w.Key("replay_offset").Int(replay);
    w.EndObject();
  } catch (const std::exception& e) {
    return base::Fail("session: marshal state: {}", e.what());
  }
  return out;
}

namespace {

// The parts of a state document, decoded and checked against each other.
struct Saved {
  std::string version;
  std::string layout_name;
  std::optional<layout::Layout> layout;
  lexer::State lexer;
  units::State units;
  fight::State fight;
  base::Time clock;
  bool clock_seen = false;
  Health health;
  bool header_seen = false;
  int64_t replay_offset = 0;
};

base::Result<Json> parseDoc(std::string_view state) {
  try {
    Json j = base::json::Parse(state);
    if (!j.is_object()) return base::Fail("session: unmarshal state: not a JSON object");
    return j;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail("session: unmarshal state: {}", e.what());
  }
}

base::Result<int64_t> replayOf(const Json& j) {
  int64_t replay = 0;
  auto it = j.find("replay_offset");
  if (it == j.end()) return base::Fail("session: invalid state: no \"replay_offset\"");
  Json one = {{"replay_offset", *it}};
  if (auto st = readCount(one, "replay_offset", &replay); !st) {
    return base::Fail(base::Wrap(st.error(), "session: invalid state"));
  }
  return replay;
}

base::Result<Saved> decode(std::string_view state) {
  auto doc = parseDoc(state);
  if (!doc) return std::unexpected(doc.error());
  const Json& j = *doc;
  Saved s;
  try {
    if (auto st = readText(j, "version", &s.version); !st) {
      return base::Fail(base::Wrap(st.error(), "session: unmarshal state"));
    }
    if (s.version != kEngineVersion) {
      return base::Fail("session: state was written by engine {}, this is {}", base::Quote(s.version),
                        base::Quote(kEngineVersion));
    }
    auto invalid = [](const base::Error& e) { return base::Fail(base::Wrap(e, "session: invalid state")); };
    if (auto st = readText(j, "layout_name", &s.layout_name); !st) return invalid(st.error());
    if (auto it = j.find("layout"); it != j.end() && !it->is_null()) {
      auto lay = layout::LayoutFromJSONValue(*it);
      if (!lay) return invalid(lay.error());
      s.layout = std::move(*lay);
    }
    auto lx = lexer::StateFromJSONValue(j.value("lexer", Json::object()));
    if (!lx) return invalid(lx.error());
    s.lexer = std::move(*lx);
    auto un = units::StateFromValue(j.value("units", Json::object()));
    if (!un) return invalid(un.error());
    s.units = std::move(*un);
    auto fi = fight::StateFromValue(j.value("fight", Json::object()));
    if (!fi) return invalid(fi.error());
    s.fight = std::move(*fi);
    std::string clock = "0001-01-01T00:00:00Z";
    if (auto st = readText(j, "clock", &clock); !st) return invalid(st.error());
    auto t = base::Time::ParseRFC3339(clock);
    if (!t) return invalid(t.error());
    s.clock = *t;
    if (auto st = readFlag(j, "clock_seen", &s.clock_seen); !st) return invalid(st.error());
    auto h = HealthFromValue(j.value("health", Json::object()));
    if (!h) return invalid(h.error());
    s.health = std::move(*h);
    if (auto st = readFlag(j, "header_seen", &s.header_seen); !st) return invalid(st.error());
    auto replay = replayOf(j);
    if (!replay) return std::unexpected(replay.error());
    s.replay_offset = *replay;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail("session: unmarshal state: {}", e.what());
  }

  // The pieces must describe one consistent point of the stream.
  const int64_t lexer_end = s.lexer.Offset + int64_t(s.lexer.Pending ? s.lexer.Pending->size() : 0);
  if (s.replay_offset != lexer_end) {
    return base::Fail("session: invalid state: replay offset {} is not where the lexer stands ({})", s.replay_offset,
                      lexer_end);
  }
  if (s.health.Lines > s.lexer.Number) {
    return base::Fail("session: invalid state: {} lines decoded but only {} numbered", s.health.Lines, s.lexer.Number);
  }
  if (s.fight.Next < 0) return base::Fail("session: invalid state: fight number {} is negative", s.fight.Next);
  if (s.fight.Open) return base::Fail("session: invalid state: it holds an open fight");
  return s;
}

}  // namespace

base::Result<int64_t> ReplayOffset(std::string_view state) {
  auto doc = parseDoc(state);
  if (!doc) return std::unexpected(doc.error());
  return replayOf(*doc);
}

base::Result<Session> Session::Restore(std::string_view state, Options options) {
  auto saved = decode(state);
  if (!saved) return std::unexpected(saved.error());
  Saved& sv = *saved;

  // The registered layout of that name, or that layout as a header with advanced logging off adjusts
  // it. A saved copy that is neither does not describe this engine's layout and is refused.
  std::optional<layout::Layout> lay = layout::ByName(sv.layout_name);
  if (lay && sv.layout && !(*sv.layout == *lay)) {
    layout::Layout adjusted = layout::WithAdvanced(*lay, 0);
    if (!(*sv.layout == adjusted)) {
      return base::Fail("session: invalid state: the saved layout is not the registered layout {}",
                        base::Quote(sv.layout_name));
    }
    lay = std::move(adjusted);
  }
  if (!lay && sv.layout && !sv.layout->Name.empty()) {
    // Any other layout a session saves was inferred: it holds the five prefixes inference starts from
    // and those it learned from the built-in layouts. A copy with others was not written by this engine
    // (and the cost of reading with a layout grows with its prefixes).
    const bool inferred_prefixes = std::all_of(sv.layout->Prefixes.begin(), sv.layout->Prefixes.end(),
                                               [](const auto& p) { return layout::InferredPrefix(p.first, p.second); });
    if (!inferred_prefixes) {
      return base::Fail("session: invalid state: the saved layout {} has prefixes no inferred layout has",
                        base::Quote(sv.layout->Name));
    }
    lay = std::move(sv.layout);
  }
  if (!lay && !options.Layout.Name.empty()) lay = options.Layout;
  if (!lay) {
    return base::Fail("session: state names layout {}, which is not registered", base::Quote(sv.layout_name));
  }

  auto impl = std::make_unique<Impl>(std::move(options));
  Impl& s = *impl;
  s.lexer = lexer::Lexer::Restore(sv.lexer);
  s.registry = std::make_unique<units::Registry>(units::Registry::Restore(s.options.Units, sv.units));
  s.segmenter = fight::Segmenter::Restore(s.options.Fight, sv.fight);
  s.health = std::move(sv.health);
  // These three count what this session sees; after a restore they start again from 0.
  s.health.DroppedLines = 0;
  s.health.ClockJumps = 0;
  s.health.YearRollovers = 0;
  s.health.EngineVersion = std::string(kEngineVersion);
  s.header_seen = sv.header_seen;
  s.settle(*lay);
  s.decoder->SetTime(sv.clock);
  s.decoder->SetSeen(sv.clock_seen);
  return Session(std::move(impl));
}

}  // namespace logs::engine::session
