// Internals of the layout component shared by its source files.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "logs/engine/layout/layout.h"

namespace logs::engine::layout {

// Accepted widths of every prefix and suffix pair of a layout, keyed by the joined event name. The entry
// also remembers the prefix length, so the cache answers Split with one lookup.
struct WidthCache {
  struct Entry {
    std::vector<int> widths;
    size_t prefix_len = 0;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries;

  const Entry* Find(std::string_view name) const {
    auto it = entries.find(name);
    return it == entries.end() ? nullptr : &it->second;
  }
};

namespace internal {

// The accepted widths of a pair computed from the tables (overrides first), ignoring the cache.
WidthList ComputeWidths(const Layout& lay, std::string_view prefix, std::string_view suffix);

// Parses a decimal whole number with an optional sign, as the timestamp and header fields are written.
// The error text is the number parser's own ("parsing \"x\": invalid syntax").
base::Result<int64_t> ParseInt(std::string_view text);

}  // namespace internal
}  // namespace logs::engine::layout
