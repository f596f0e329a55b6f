// The combat-log reader behind lumivarwexal-logread: reads one log through an engine session and prints
// one line per closed fight (the fight's JSON) and, last, the session's health.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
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
  std::optional<int64_t> year;  // --year YEAR: the year of the first stamp of a log whose stamps have none
  size_t chunk_bytes = 2 << 20;
  // A progress line on standard error; main turns it on only when standard error is a terminal.
  bool progress = false;
  // The clock a log without years in its stamps starts from; the zero time: worked out from the file's
  // modification time (now, for standard input) so that the first stamp is not after it.
  base::Time base;
};

inline constexpr const char* kUsage =
    "usage: lumivarwexal-logread [--summaries] [--kinds] [--keep-events] [--parquet DIR] [--year YEAR] "
    "[FILE|-]";

// What the command line asks for.
enum class Action {
  kRun,      // read the log
  kHelp,     // print Help() on standard output, exit 0
  kVersion,  // print Version() on standard output, exit 0
  kError,    // print the message and the usage on standard error, exit 2
};

// Parses the command line (argv[0] is the program); on kError the message is in *error.
Action ParseArgs(const std::vector<std::string>& args, Options* options, std::string* error);

// The --help text: every flag, and what each output line holds.
std::string Help();
// The --version line.
std::string Version();

// The log that is read when no path is given: the sample log at its source path, else found from the
// program's own folder upwards.
std::string DefaultLogPath(const std::string& argv0);

// Reads the log and prints the report on `out`; problems go to `err`. Returns the exit status: 0, or 1
// when the log cannot be read, the output cannot be written, or the input is not a combat log.
int Run(const Options& options, std::ostream& out, std::ostream& err);

// The clock a year-less log starts from: the modification time `mtime`, moved back a year when the log's
// first stamp would otherwise come after it; with `year`, that year. `first_stamp` is the first line's
// stamp text (empty when none is known).
base::Time YearlessBase(base::Time mtime, std::string_view first_stamp, std::optional<int64_t> year);

}  // namespace logs::cmd::logread
