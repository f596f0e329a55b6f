// Internals of the mechanics tables shared with the generated source and the tests.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"

namespace logs::engine::mechanics::internal {

// One built-in table file: its name inside the tables folder and its bytes.
struct File {
  std::string_view name;
  std::string_view data;
};

// The built-in table files, sorted by name (generated at build time from the tables folder).
std::span<const File> EmbeddedTables();

// Checks table files as the start-up check does: each must parse and be named by its encounter id.
base::Status CheckTables(std::span<const File> files);

}  // namespace logs::engine::mechanics::internal
