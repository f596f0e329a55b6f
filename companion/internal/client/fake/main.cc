// lumivarwexal-fakesite: the fake service on a loopback port, for scripts and end-to-end tests.
//
//   lumivarwexal-fakesite [--dump FILE]
//
// Prints its address ("http://127.0.0.1:PORT") on the first line of standard output and serves until
// it gets SIGINT or SIGTERM; then, with --dump, writes what it holds as JSON to FILE. The same document
// is served at any time on GET /_fake/state.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "companion/internal/client/fake/fake.h"

int main(int argc, char** argv) {
  std::string dump;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dump") == 0 && i + 1 < argc) {
      dump = argv[++i];
    } else {
      std::fprintf(stderr, "usage: lumivarwexal-fakesite [--dump FILE]\n");
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's threads start, so they inherit it

  client::fake::Server site;
  std::printf("%s\n", site.URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  site.Stop();
  if (!dump.empty()) {
    std::ofstream out(dump, std::ios::binary | std::ios::trunc);
    out << site.DumpJSON() << "\n";
    if (!out) {
      std::fprintf(stderr, "lumivarwexal-fakesite: cannot write %s\n", dump.c_str());
      return 1;
    }
  }
  return 0;
}
