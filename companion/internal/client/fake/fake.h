// A fake of the service's HTTP API for tests: a loopback server that answers like the service, can be
// scripted per route, records every request and keeps what the upload routes accepted.
//
//   client::fake::Server site;                       // listening on 127.0.0.1, a free port
//   site.Script("PUT", "/v1/reports/r1/raw", {.Status = 503, .RetryAfter = "1"});
//   ... a client with BaseURL site.URL() ...
//   EXPECT_EQ(site.Requests().size(), 2u);
//   EXPECT_EQ(site.Fights().at({"r1", 1}).Parts.at("metrics"), "[]\n");
//
// Without a script, routes behave as the service: reports are created with ids "r1", "r2", ..., a fight
// bundle or raw chunk is stored on first upload (201) and answered 200 ("already held") afterwards, a
// raw chunk whose X-Raw-SHA256 does not match its decompressed bytes is refused with 400, requests that
// need a device token are refused with 401 without a "Bearer" token or with a revoked one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace client::fake {

// One scripted answer of a route.
struct Reply {
  int Status = 200;
  std::string Body;         // sent as it is; empty with Status 200 sends {"ok":true}
  std::string ContentType = "application/json";
  std::string RetryAfter;   // the Retry-After header, when not empty
  std::vector<std::pair<std::string, std::string>> Headers;
  std::chrono::milliseconds Delay{0};  // waits before answering (ends early when the server stops)
  bool Hold = false;        // waits until Release (or the server stops) before answering
  bool Drop = false;        // closes the connection without an answer
};

// One request as the server received it.
struct Request {
  std::string Method;
  std::string Target;  // the request target as sent: path and query, escapes kept
  std::string Path;    // the target without the query, escapes kept
  std::map<std::string, std::string> Query;
  std::vector<std::pair<std::string, std::string>> Headers;  // names as sent
  std::string Body;
  int RemotePort = 0;  // the client's end of the connection it came on

  // Every value of the header `name` (case-insensitive).
  std::vector<std::string> Header(std::string_view name) const;
};

// One part of a multipart/form-data body.
struct Part {
  std::string Name;
  std::string FileName;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Content;
};

// Splits a multipart/form-data body at `boundary` (RFC 7578), independent of the companion's encoder.
base::Result<std::vector<Part>> ParseMultipart(std::string_view body, std::string_view boundary);
// The boundary parameter of a multipart content type, or "" when it has none.
std::string BoundaryOf(std::string_view content_type);

struct Bundle {
  std::string ContentType;
  std::vector<std::string> Order;            // part names in the order they came
  std::map<std::string, std::string> Parts;  // name -> content
  int Uploads = 0;                           // how many times it was sent
};

struct RawChunk {
  std::string SHA256;
  std::string Compressed;
  std::string Data;  // decompressed
  int Uploads = 0;
};

struct ReportRecord {
  std::string ID;
  std::string Created;               // the creation body
  std::vector<std::string> Updates;  // the bodies of each PATCH
  std::map<int64_t, std::string> Live;  // fight index -> last live snapshot body
  int Heartbeats = 0;
  std::optional<std::string> Completion;
};

class Server {
 public:
  // Starts listening on 127.0.0.1 at a free port; aborts the test program when it cannot.
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  int Port() const { return port_; }

  // Queues answers for requests whose method and path (escapes kept, no query) match; each answers one
  // request, in order. Script with Times < 0 answers every later request the same way.
  void Script(std::string_view method, std::string_view path, Reply reply, int times = 1);
  void ClearScripts();
  // Lets every held request (and those held later, until Hold is scripted again) answer.
  void Release();
  // How many requests are being held now.
  int Held() const;

  std::vector<Request> Requests() const;
  void ClearRequests();
  // Whether recorded requests keep their bodies (on by default; benchmarks turn it off).
  void KeepBodies(bool keep);

  // Pairing and sign-in.
  void AcceptCodes(std::set<std::string> codes);  // empty (default): any non-empty code pairs
  void ApproveConnect(std::string_view connect_id, std::string token = "");
  void RevokeToken(std::string_view token);
  std::vector<std::string> IssuedTokens() const;
  // The inbox the addon inbox route answers with (its data), by default {"format":1,...}.
  void SetInbox(std::string data_json);

  std::map<std::string, ReportRecord> Reports() const;
  std::map<std::pair<std::string, int64_t>, Bundle> Fights() const;
  std::map<std::pair<std::string, int64_t>, RawChunk> Raws() const;
  std::vector<std::string> Exports() const;  // bodies of every accepted exports upload
  std::vector<std::string> AddonReports() const;
  int Revocations() const;

  // What the server holds, as JSON (the fake program's dump).
  std::string DumpJSON() const;

  // Stops answering; requests still held end. Called by the destructor.
  void Stop();

 private:
  std::optional<Reply> scripted(const std::string& method, const std::string& path);
  Reply serveDefault(const Request& r);
  void wait(const Reply& reply);

  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  std::atomic<bool> loop_ended_{false};  // the accept loop returned
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool keep_bodies_ = true;
  uint64_t release_gen_ = 0;
  int held_ = 0;
  std::vector<std::pair<std::string, std::vector<std::pair<Reply, int>>>> scripts_;
  std::vector<Request> requests_;
  std::set<std::string> codes_;
  std::set<std::string> revoked_;
  std::vector<std::string> tokens_;
  struct ConnectRecord {
    std::string status = "pending";
    std::string token;
  };
  std::map<std::string, ConnectRecord> connects_;
  std::string inbox_ = R"({"format":1,"generated_at":"2024-05-01T20:00:00Z"})";
  std::map<std::string, ReportRecord> reports_;
  std::map<std::pair<std::string, int64_t>, Bundle> fights_;
  std::map<std::pair<std::string, int64_t>, RawChunk> raws_;
  std::vector<std::string> exports_;
  std::vector<std::string> addons_;
  int revocations_ = 0;
  uint64_t next_id_ = 1;
};

}  // namespace client::fake
