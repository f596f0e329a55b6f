// lumivarwexal-logread: reads a combat log with the engine and prints what it found.
#include <iostream>
#include <string>
#include <vector>

#include "logs/cmd/lumivarwexal-logread/logread.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  logs::cmd::logread::Options options;
  std::string error;
  if (!logs::cmd::logread::ParseArgs(args, &options, &error)) {
    std::cerr << "lumivarwexal-logread: " << error << "\n";
    return 2;
  }
  if (options.path.empty()) options.path = logs::cmd::logread::DefaultLogPath(args[0]);
  return logs::cmd::logread::Run(options, std::cout, std::cerr);
}
