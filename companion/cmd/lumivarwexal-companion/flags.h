// A command-line flag set that reads flags the way the companion has always taken them:
//   -name and --name are the same flag; "-name=value" gives a value in the same argument;
//   a bool flag alone means true, "-b=false" sets it false; other flags take "-s=v" or "-s v";
//   "--" ends the flags, and so does the first argument that is not a flag (it and the rest are left);
//   -help and -h (unless declared) print the usage and fail with kErrHelp.
// Every failure writes its message and then the usage to the output; the failure is returned, never
// turned into an exit.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace launcher {

// The failure of a request for help. Compare by identity.
extern const base::Error kErrHelp;  // "flag: help requested"

class FlagSet {
 public:
  FlagSet(std::string name, std::ostream* output) : name_(std::move(name)), output_(output) {}

  // Declares a flag; its target takes the default at once. Names are unique.
  void Bool(std::string name, bool* target, bool def, std::string usage);
  void String(std::string name, std::string* target, std::string def, std::string usage);

  base::Status Parse(const std::vector<std::string>& args);
  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:" and one entry per flag in name order.
  void PrintUsage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    bool* b = nullptr;         // a bool flag
    std::string* s = nullptr;  // a text flag
    std::string def;           // the default as text
  };
  const Flag* find(std::string_view name) const;
  base::Error fail(std::string message) const;

  std::string name_;
  std::ostream* output_;
  std::vector<Flag> flags_;  // in declaration order
  std::vector<std::string> rest_;
};

}  // namespace launcher
