// lumivarwexal-logread: reads a combat log with the engine and prints what it found.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "logs/cmd/lumivarwexal-logread/logread.h"

int main(int argc, char** argv) {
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
