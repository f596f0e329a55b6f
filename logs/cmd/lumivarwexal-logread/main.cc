// lumivarwexal-logread: reads a combat log with the engine and prints what it found.
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <iostream>
#include <string>
#include <vector>

#include "logs/cmd/lumivarwexal-logread/logread.h"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // With documents, the reader's threads each take memory from a heap of their own and hand large
  // blocks (batches of lines, pages, documents) to one another. Fixed thresholds keep such blocks in
  // mappings of their own, given back when they are let go, and heaps give back free room above 1 MiB,
  // so a fight's memory is not held on to by a heap after the fight, and the peak stays near what is
  // in use.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
  namespace logread = logs::cmd::logread;
  std::vector<std::string> args(argv, argv + argc);
  logread::Options options;
  std::string error;
  switch (logread::ParseArgs(args, &options, &error)) {
    case logread::Action::kHelp:
      std::cout << logread::Help() << std::flush;
      return std::cout ? 0 : 1;
    case logread::Action::kVersion:
      std::cout << logread::Version() << "\n" << std::flush;
      return std::cout ? 0 : 1;
    case logread::Action::kError:
      std::cerr << "lumivarwexal-logread: " << error << "\n" << logread::kUsage << "\n";
      return 2;
    case logread::Action::kRun:
      break;
  }
  if (options.path.empty()) options.path = logread::DefaultLogPath(args[0]);
  options.progress = ::isatty(STDERR_FILENO) == 1;
  return logread::Run(options, std::cout, std::cerr);
}
