// The pipeline in a process of its own, for the kill test: resumes from the folders it is given and
// ticks until it is killed.
//
//   pipeline_kill_child <logs> <queue> <state> <raw chunk> <read chunk> <ready fd>
//
// After its first tick it creates the file "polled" beside the state folder; once a report is open it
// writes one byte on the ready descriptor.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/log.h"
#include "base/time.h"
#include "companion/internal/client/client.h"
#include "companion/internal/pipeline/pipeline.h"
#include "companion/internal/queue/queue.h"
#include "companion/internal/watch/watch.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s logs queue state raw_chunk read_chunk ready_fd\n", argv[0]);
    return 2;
  }
  const int ready = std::atoi(argv[6]);
  auto q = queue::Open(argv[2]);
  if (!q) {
    std::fprintf(stderr, "%s\n", q.error().message().c_str());
    return 1;
  }
  auto api = client::Client::New({.BaseURL = "http://127.0.0.1:9"});
  if (!api) return 1;
  pipeline::Options o;
  o.StateDir = argv[3];
  o.Client = api->get();
  o.Queue = *q;
  o.Watch = watch::New({.Dir = argv[1], .NewReportIdle = std::chrono::minutes(30),
                        .CompleteIdle = std::chrono::minutes(15), .ReadChunk = std::atoll(argv[5])});
  o.Config.ReportVisibility = "public";
  o.Log = base::log::Logger();
  o.RawChunk = std::atoll(argv[4]);
  o.NewKey = [](base::Time) { return std::string("20260611-200000-0000beef"); };
  auto p = pipeline::Pipeline::New(std::move(o));
  if (!p) {
    std::fprintf(stderr, "%s\n", p.error().message().c_str());
    return 1;
  }
  (void)(*p)->Tick(base::Now());
  const std::string polled = (std::filesystem::path(argv[3]).parent_path() / "polled").string();
  if (FILE* f = std::fopen(polled.c_str(), "w")) std::fclose(f);
  // Ready once a report is open (at once when one was resumed): a kill before the first report's
  // start was saved would leave nothing to resume, and the next watcher would join the log at its end.
  for (int i = 0; i < 20000 && !(*p)->Open(); ++i) {
    (void)(*p)->Tick(base::Now());
    ::usleep(300);
  }
  if (::write(ready, "r", 1) != 1) return 1;
  for (;;) {
    (void)(*p)->Tick(base::Now());
    ::usleep(300);
  }
}
