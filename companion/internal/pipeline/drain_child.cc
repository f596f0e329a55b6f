// The pipeline in a process of its own that also uploads, for the kill test of the send side: resumes
// from the folders it is given, then ticks and drains to the service at `url` until it is killed.
//
//   pipeline_drain_child <logs> <queue> <state> <url> <raw chunk> <read chunk> <ready fd>
//
// After its first tick it creates the file "polled" beside the state folder and writes one byte on the
// ready descriptor.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "companion/internal/client/client.h"
#include "companion/internal/pipeline/pipeline.h"
#include "companion/internal/queue/queue.h"
#include "companion/internal/watch/watch.h"

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s logs queue state url raw_chunk read_chunk ready_fd\n", argv[0]);
    return 2;
  }
  const int ready = std::atoi(argv[7]);
  auto q = queue::Open(argv[2]);
  if (!q) {
    std::fprintf(stderr, "%s\n", q.error().message().c_str());
    return 1;
  }
  auto api = client::Client::New({.BaseURL = argv[4],
                                  .Token = [] { return std::string("lwd_child"); },
                                  .Retry = {.MaxAttempts = 2, .Base = std::chrono::milliseconds(1),
                                            .Max = std::chrono::milliseconds(5)},
                                  .Log = base::log::Logger()});
  if (!api) return 1;
  pipeline::Options o;
  o.StateDir = argv[3];
  o.Client = api->get();
  o.Queue = *q;
  o.Watch = watch::New({.Dir = argv[1], .NewReportIdle = std::chrono::minutes(30),
                        .CompleteIdle = std::chrono::minutes(15), .ReadChunk = std::atoll(argv[6])});
  o.Config.ReportVisibility = "public";
  o.Log = base::log::Logger();
  o.RawChunk = std::atoll(argv[5]);
  o.NewKey = [](base::Time) { return std::string("20260611-200000-0000cafe"); };
  o.Token = [] { return std::string("lwd_child"); };
  auto p = pipeline::Pipeline::New(std::move(o));
  if (!p) {
    std::fprintf(stderr, "%s\n", p.error().message().c_str());
    return 1;
  }
  const base::Context ctx;
  (void)(*p)->Tick(base::Now());
  const std::string polled = (std::filesystem::path(argv[3]).parent_path() / "polled").string();
  if (FILE* f = std::fopen(polled.c_str(), "w")) std::fclose(f);
  if (::write(ready, "r", 1) != 1) return 1;
  for (;;) {
    (void)(*p)->Tick(base::Now());
    (void)(*p)->Drain(ctx);
    ::usleep(300);
  }
}
