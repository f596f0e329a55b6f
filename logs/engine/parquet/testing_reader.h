// For tests: reads a Parquet document with the independent reader in tools/parquet-reader (hyparquet on
// Node.js) and gives what it printed: "created_by", "num_rows", "schema", "row_groups" (each column
// chunk with "codec", "encodings" and its "pages" as their headers say) and "rows".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

#define SKIP_WITHOUT_PARQUET_READER()                                     \
  do {                                                                    \
    if (auto why = ::logs::engine::parquet::testing::ReaderMissing()) {   \
      GTEST_SKIP() << "independent Parquet reader unavailable: " << *why; \
    }                                                                     \
  } while (0)
