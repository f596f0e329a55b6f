// For tests: reads a Parquet document with the independent reader in tools/parquet-reader (hyparquet on
// Node.js) and gives what it printed: "created_by", "num_rows", "schema", "row_groups" (each column
// chunk with "codec", "encodings" and its "pages" as their headers say) and "rows".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/testdata.h"

namespace logs::engine::parquet::testing {

// Why the reader cannot run on this machine (no node on the search path, or its packages not
// installed), or nullopt when it can.
std::optional<std::string> ReaderMissing();

// Reads each document (passing `args`, such as "--rows=none" or "--columns=a,b", to the reader). A
// failure to run or parse is a test failure and gives an empty list.
std::vector<nlohmann::json> ReadDocuments(const std::vector<std::string>& documents,
                                          std::string_view args = "");
// The same with arguments of each document's own ("--rows=0,5,9").
std::vector<nlohmann::json> ReadDocuments(const std::vector<std::string>& documents,
                                          const std::vector<std::string>& args);
nlohmann::json ReadDocument(const std::string& document, std::string_view args = "");

}  // namespace logs::engine::parquet::testing

// Skips the test when the reader cannot run, or fails it in CI (CI=true), where the reader is part of
// the install.
#define SKIP_WITHOUT_PARQUET_READER()                                                    \
  do {                                                                                   \
    if (auto why = ::logs::engine::parquet::testing::ReaderMissing()) {                  \
      LW_SKIP_UNLESS_CI("independent Parquet reader unavailable: " + *why);              \
    }                                                                                    \
  } while (0)
