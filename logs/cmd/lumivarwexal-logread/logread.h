// The combat-log reader behind lumivarwexal-logread: reads one log through an engine session and prints
// one line per closed fight (the fight's JSON) and, last, the session's health.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/time.h"

namespace logs::cmd::logread {

struct Options {
  std::string path;        // the log; "-" is standard input; empty: the bundled sample log
  bool summaries = false;  // --summaries: each fight's summary JSON on the line after it
  bool kinds = false;      // --kinds: the count of events per kind, before the health line
  bool keep_events = false;  // --keep-events: keep every closed fight's events (memory grows with fights)
  std::string parquet_dir;   // --parquet DIR: each closed fight's events document, as DIR/<index>.parquet
  size_t chunk_bytes = 4 << 20;
  bool progress = true;  // a progress line on standard error for long files
  // The clock a log without years in its stamps starts from; the zero time: the file's modification
  // time (now, for standard input).
  base::Time base;
};

inline constexpr const char* kUsage =
    "usage: lumivarwexal-logread [--summaries] [--kinds] [--keep-events] [--parquet DIR] [FILE|-]";

// Parses the command line (argv[0] is the program). Returns false with a message in *error when the
// arguments are wrong.
bool ParseArgs(const std::vector<std::string>& args, Options* options, std::string* error);

// The log that is read when no path is given: the sample log at its source path, else found from the
// program's own folder upwards.
std::string DefaultLogPath(const std::string& argv0);

// Reads the log and prints the report on `out`; problems go to `err`. Returns the exit status.
int Run(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace logs::cmd::logread
