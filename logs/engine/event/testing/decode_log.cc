/*
 * Decodes a whole log in one call, passing each event to the callback in line order. Lines are
 * held back until a layout is settled, by a header, by 2000 held lines or by the end of input; the
 * decoder is then created and the held lines replayed through it. Its presence marks that switch,
 * and later lines go straight through.
 */
#include "logs/engine/event/testing/decode_log.h"

#include <optional>
#include <utility>
#include <vector>

#include "logs/engine/layout/layout.h"

namespace logs::engine::event::testing {

DecodedLog DecodeLog(std::string_view bytes, base::Time base, const OnEvent& on_event) {
  DecodedLog out;
  std::optional<Decoder> dec;
  std::vector<lexer::Line> sample;
  bool header_seen = false;

  auto handle = [&](const lexer::Line& line) {
    Event ev = dec->Decode(line);
    bool restart = false;
    if (ev.Kind == Kind::kHeader) {
      if (header_seen) {
        restart = true;
        if (auto h = layout::ParseHeader(line)) {
          if (auto l = layout::Lookup(*h)) dec->SetLayout(*l);
        }
      }
      header_seen = true;
    }
    on_event(line, std::move(ev), restart);
  };
  auto settle = [&](const layout::Layout& l) {
    dec.emplace(l, base);
    for (const auto& s : sample) handle(s);
    sample.clear();
  };
  auto on_line = [&](lexer::Line&& line) -> base::Status {
    if (dec) {
      handle(line);
      return base::Ok();
    }
    if (auto h = layout::ParseHeader(line)) {
      if (auto l = layout::Lookup(*h)) {
        // Held lines came earlier, so they must be decoded before this header.
        settle(*l);
        handle(line);
        return base::Ok();
      }
    }
    sample.push_back(std::move(line));
    if (sample.size() == 2000) settle(layout::Infer(sample));
    return base::Ok();
  };

  lexer::Lexer lx;
  out.lexed = lx.Feed(bytes, 0, on_line).has_value();
  // Flush stands on the left of && so that it runs even after a failed Feed.
  out.lexed = lx.Flush(on_line).has_value() && out.lexed;
  if (!dec) settle(layout::Infer(sample));
  out.layout = dec->Layout().Name;
  out.clock_jumps = dec->ClockJumps();
  out.rollovers = dec->Rollovers();
  out.end_offset = lx.NextOffset();
  return out;
}

}  // namespace logs::engine::event::testing
