/*
 * Runs the Node.js reader as a child process and turns its output into JSON values. Each document
 * goes to a temporary file, one command line names the files with their options, and the output is
 * parsed as one value per line, in document order. Failures to run or parse are recorded as test
 * failures and give an empty list, so callers check the size before indexing.
 */
#include "logs/engine/parquet/testing_reader.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace logs::engine::parquet::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kScript = LW_PARQUET_READER;

// Tries the directories of PATH from left to right; the first with an executable node wins.
std::optional<fs::path> findNode() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // The last entry has no colon after it; emptying rest ends the loop.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Single-quotes a word for the shell. A quote inside closes the string, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::optional<std::string> ReaderMissing() {
  if (!findNode()) return "node is not on the search path";
  if (!fs::exists(kScript)) return "no reader script at " + kScript.string();
  if (!fs::exists(kScript.parent_path() / "node_modules" / "hyparquet")) {
    return "its packages are not installed (run npm ci in " + kScript.parent_path().string() + ")";
  }
  return std::nullopt;
}

std::vector<nlohmann::json> ReadDocuments(const std::vector<std::string>& documents, std::string_view args) {
  return ReadDocuments(documents, std::vector<std::string>(documents.size(), std::string(args)));
}

std::vector<nlohmann::json> ReadDocuments(const std::vector<std::string>& documents,
                                          const std::vector<std::string>& args) {
  // With the process id, keeps file names apart between calls and between test processes.
  static int counter = 0;
  std::vector<fs::path> files;
  // Without a node found, the bare name lets the shell fail, which the exit status below reports.
  std::string command = quote(findNode().value_or("node").string()) + " " + quote(kScript.string());
  for (size_t i = 0; i < documents.size(); ++i) {
    const std::string& doc = documents[i];
    command += " --rows=all --columns=";  // options hold until changed: start each document afresh
    // Left unquoted, so one string can hold several options.
    if (i < args.size() && !args[i].empty()) command += " " + args[i];
    fs::path file = fs::temp_directory_path() / ("lw-parquet-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(counter++) + ".parquet");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the reader starts.
    std::ofstream(file, std::ios::binary).write(doc.data(), static_cast<std::streamsize>(doc.size()));
    command += " " + quote(file.string());
    files.push_back(file);
  }

  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
  } else {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
    // This is a wait status, not the exit code: exit code 1 shows as 256.
    int status = ::pclose(pipe);
    if (status != 0) {
      ADD_FAILURE() << "the reader failed (" << status << "): " << output.substr(0, 4000);
      output.clear();
    }
  }
  // Removed before parsing, whose failures return early.
  for (const fs::path& f : files) fs::remove(f);

  std::vector<nlohmann::json> out;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    if (end > start) {
      try {
        out.push_back(nlohmann::json::parse(output.substr(start, end - start)));
      } catch (const nlohmann::json::exception& e) {
        ADD_FAILURE() << "the reader printed no JSON: " << e.what() << ": " << output.substr(start, 400);
        return {};
      }
    }
    start = end + 1;
  }
  // Output cleared by a failed run is not reported a second time here.
  if (!output.empty() && out.size() != documents.size()) {
    ADD_FAILURE() << "the reader gave " << out.size() << " answers for " << documents.size() << " documents";
    return {};
  }
  return out;
}

nlohmann::json ReadDocument(const std::string& document, std::string_view args) {
  auto all = ReadDocuments({document}, args);
  // A null value stands for a failed read.
  return all.empty() ? nlohmann::json() : all.front();
}

}  // namespace logs::engine::parquet::testing
