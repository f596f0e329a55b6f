// The site client against the loopback fake service: upload rate of a 64 MiB body beside the curl
// command-line tool sending the same file to the same fake in the same run, and small-request round
// trips per second.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "companion/internal/client/client.h"
#include "companion/internal/client/fake/fake.h"

namespace {

constexpr size_t kBody = 64u << 20;
constexpr const char* kPath = "/v1/bench/upload";

client::fake::Server& Site() {
  static client::fake::Server* site = [] {
    auto* s = new client::fake::Server();
    s->KeepBodies(false);
    s->Script("PUT", kPath, {.Status = 204}, -1);
    return s;
  }();
  return *site;
}

const std::string& Body() {
  static const std::string body = [] {
    std::string b(kBody, '\0');
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < b.size(); ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b[i] = static_cast<char>(x);
    }
    return b;
  }();
  return body;
}

std::unique_ptr<client::Client> NewClient() {
  auto c = client::Client::New({.BaseURL = Site().URL(),
                                .Token = [] { return std::string("lwd_bench"); },
                                .Log = base::log::Logger()});
  return std::move(*c);
}

void BM_UploadClient(benchmark::State& state) {
  auto c = NewClient();
  const std::string& body = Body();
  for (auto _ : state) {
    auto r = c->Do(base::Context(), {.Method = "PUT", .Path = kPath, .Body = body,
                                     .ContentType = "application/octet-stream"});
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_UploadClient)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The curl tool with the same body from a file (process start included, as a script would run it).
void BM_UploadCurlTool(benchmark::State& state) {
  const std::string file = (std::filesystem::temp_directory_path() /
                            ("lw-client-bench-" + std::to_string(::getpid()) + ".bin")).string();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(Body().data(), static_cast<std::streamsize>(Body().size()));
  }
  const std::string cmd = "curl -sS -o /dev/null -X PUT -H 'Expect:' -H 'Content-Type: application/octet-stream' "
                          "-H 'Authorization: Bearer lwd_bench' --data-binary @" + file + " '" + Site().URL() +
                          kPath + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  std::filesystem::remove(file);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_UploadCurlTool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// One heartbeat (a small POST answered 204) per iteration, on a reused connection.
void BM_SmallRoundTrip(benchmark::State& state) {
  auto c = NewClient();
  auto rep = c->CreateReport(base::Context(), {.Visibility = "public"});
  if (!rep) {
    state.SkipWithError(rep.error().message().c_str());
    return;
  }
  Site().KeepBodies(false);
  for (auto _ : state) {
    auto r = c->Heartbeat(base::Context(), rep->ID);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  Site().ClearRequests();
}
BENCHMARK(BM_SmallRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
