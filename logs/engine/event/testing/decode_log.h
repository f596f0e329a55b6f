// Test support: a whole log through the lexer, the layout choice and the decoder, the way a session
// settles its layout, for tests of the components a session drives after the decoder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "logs/engine/event/event.h"
#include "logs/engine/lexer/lexer.h"

namespace logs::engine::event::testing {

struct DecodedLog {
  std::string layout;       // the layout in use at the end
  int64_t clock_jumps = 0;
  int64_t rollovers = 0;
  int64_t end_offset = 0;   // where the stream ends (the lexer's next offset)
  bool lexed = false;       // the lexer took every byte
};

// `restart` is true for a header after the first one; the decoder has then already switched to the
// layout that header names, if it names a built-in one.
using OnEvent = std::function<void(const lexer::Line& line, Event&& event, bool restart)>;

// The first header that names a built-in layout settles it; without one, a layout inferred from the
// first 2000 lines (or from all of them at the end). The clock starts at `base`.
DecodedLog DecodeLog(std::string_view bytes, base::Time base, const OnEvent& on_event);

// 2024-01-01T00:00:00Z, a base for logs whose stamps carry no year.
inline constexpr base::Time kBase2024 = base::Time::FromUnixNanos(1704067200LL * 1'000'000'000LL);

}  // namespace logs::engine::event::testing
