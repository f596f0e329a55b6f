// The combat-log reader behind lumivarwexal-logread: reads one log and prints what the engine found.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/time.h"

namespace logs::cmd::logread {

struct Options {
  std::string path;  // the log; "-" is standard input; empty: the bundled sample log
  size_t chunk_bytes = 4 << 20;
  bool progress = true;  // a progress line on standard error for long files
  // The clock a log without years in its stamps starts from; the zero time: the file's modification
  // time (now, for standard input).
  base::Time base;
};

// Parses the command line (argv[0] is the program). Returns false with a message in *error when the
// arguments are wrong.
bool ParseArgs(const std::vector<std::string>& args, Options* options, std::string* error);

// The log that is read when no path is given: the sample log at its source path, else beside the program.
std::string DefaultLogPath(const std::string& argv0);

// Reads the log and prints the report on `out`; problems go to `err`. Returns the exit status.
int Run(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace logs::cmd::logread
