/*
 * Fills variables owned by the caller from command-line arguments. Declaring a flag sets its
 * target to the default and records where to write; Parse looks each name up among those records
 * and writes through the pointer. Flags therefore have to be declared before Parse, and their
 * targets have to outlive it. Failures other than a help request go through fail, which prints the
 * message and the usage and returns the same message as the error.
 */
#include "companion/cmd/lumivarwexal-companion/flags.h"

#include <algorithm>
#include <optional>
#include <ostream>

#include "base/text.h"

namespace launcher {

const base::Error kErrHelp("flag: help requested");

namespace {

// Only these exact spellings count: "yes", "tRUE" and the empty text of "-debug=" give nullopt.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_.push_back({.name = std::move(name), .usage = std::move(usage), .b = target, .def = def ? "true" : "false"});
}

void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  // `def` is moved only now, after the target has had its copy.
  flags_.push_back({.name = std::move(name), .usage = std::move(usage), .s = target, .def = std::move(def)});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

base::Error FlagSet::fail(std::string message) const {
  *output_ << message << "\n";
  PrintUsage();
  return base::Error(std::move(message));
}

void FlagSet::PrintUsage() const {
  std::ostream& out = *output_;
  out << "Usage of " << name_ << ":\n";
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    // Added before the length test below, so a one-letter text flag ("  -x string", 11 characters)
    // still gets its help on a new line.
    if (f->s) line += " string";
    // A one-letter bool flag keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f->usage) {
      line.push_back(c);
      if (c == '\n') line += "    \t";
    }
    if (f->b && f->def == "true") line += " (default true)";
    if (f->s && !f->def.empty()) line += " (default " + base::Quote(f->def) + ")";
    out << line << "\n";
  }
}

// Stops at the first failure: targets written by earlier arguments keep their new values, and
// rest_ stays empty.
base::Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" or an empty argument ends the flags too and is left in rest_.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return base::Fail(fail("bad flag syntax: " + arg));
    ++i;
    std::optional<std::string> value;
    // Splits at the first '=', so "--to=/a=b" gives the name "to" and the value "/a=b".
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Flag* flag = find(name);
    if (!flag) {
      if (name == "help" || name == "h") {
        PrintUsage();
        return base::Fail(kErrHelp);
      }
      return base::Fail(fail("flag provided but not defined: -" + name));
    }
    // A bool flag never takes the next argument: "-x false" sets x to true and leaves "false" as
    // the first non-flag.
    if (flag->b) {
      if (!value) {
        *flag->b = true;
        continue;
      }
      auto b = parseBool(*value);
      if (!b) return base::Fail(fail("invalid boolean value " + base::Quote(*value) + " for -" + name + ": parse error"));
      *flag->b = *b;
      continue;
    }
    // The next argument is taken whatever it looks like, even with a leading dash.
    if (!value) {
      if (i >= args.size()) return base::Fail(fail("flag needs an argument: -" + name));
      value = args[i++];
    }
    *flag->s = *value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return base::Ok();
}

}  // namespace launcher
