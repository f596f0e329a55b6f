// The client of the service's HTTP API: how a request is formed and sent, how the service's JSON
// envelope is read, how failures become values, how calls are retried, and every endpoint with the
// records and upload formats that travel on them.
//
//   auto c = client::New({.BaseURL = "https://api.example", .Token = token_fn,
//                         .UserAgent = client::UserAgent("1.2.0")});
//   auto report = c->CreateReport(ctx, {.Visibility = "public"});
//   if (!report && client::Unauthorized(report.error())) ... the device was signed out ...
//
// A Client is not changed after New and may be used by several tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "companion/internal/addon/exchange.h"
#include "companion/internal/character/character.h"
#include "logs/engine/fight/fight.h"
#include "logs/engine/session/session.h"
#include "logs/engine/summary/summary.h"

namespace client {

// ---------------------------------------------------------------------------------------------------
// Failures

// A failure answered by the service, or the local "this device is not paired" refusal. It travels
// inside a base::Error (find it with AsError, or as the addon sync's views addon::Reasoned and
// addon::Refusal with err.As<...>()).
struct Error {
  int Status = 0;
  std::string Message;
  std::map<std::string, std::string> Fields;  // the service's complaints about single request fields
  std::string RequestID;
  base::Duration RetryAfter{0};  // the answer's Retry-After (at most 5 minutes), 0 when absent

  // "api: 404 gone (request r-1)", or without the request id "api: 404 gone".
  std::string Text() const;
  // True for 408, 429 and every status of 500 or more.
  bool Retryable() const;
  // True for a 400 answer with a non-empty message for `field`.
  bool Refuses(std::string_view field) const;
  // The service's message.
  std::string Reason() const { return Message; }
};

// The base::Error that carries `e` (its message is e.Text()).
base::Error MakeError(Error e);
// The service's answer in the error's chain, or null.
const Error* AsError(const base::Error& err);

// Whether a call that failed with `err` may be tried again: never for a cancelled context or an
// exceeded deadline anywhere in the chain (a request's own time limit counts as one), an answered
// Error's own verdict, true for every other failure (sending, reading, decoding).
bool Retryable(const base::Error& err);
template <typename T>
bool Retryable(const base::Result<T>& r) {
  return !r.has_value() && Retryable(r.error());
}
// Whether the service no longer accepts the device's token: an Error with status 401 or 403 in the chain
// (the local "this device is not paired" failure included).
bool Unauthorized(const base::Error& err);
template <typename T>
bool Unauthorized(const base::Result<T>& r) {
  return !r.has_value() && Unauthorized(r.error());
}

inline constexpr std::string_view kNotPaired = "this device is not paired";

// ---------------------------------------------------------------------------------------------------
// Transport

// One request as the transport sends it.
struct HTTPRequest {
  std::string Method;
  std::string URL;
  std::string Path;  // without base address and query, for messages
  std::vector<std::pair<std::string, std::string>> Headers;  // in sending order, each name once
  std::optional<std::string_view> Body;  // absent: no body; borrowed for the length of Send
  base::Duration Timeout{0};             // total limit of the request, 0 for none
  int64_t LowSpeedLimit = 0;             // bytes per second; with LowSpeedTime, aborts a crawling transfer
  base::Duration LowSpeedTime{0};
};

// What came back: the status, the Retry-After header's text and at most the first 8 MiB of the body.
struct HTTPResponse {
  int Status = 0;
  std::string RetryAfter;
  std::string Body;
};

inline constexpr size_t kMaxAnswer = 8u << 20;

// Sends one request. A failure to send or to read (no connection, a time limit, a reset) is an error;
// a time limit is reported as an exceeded deadline, cancellation as the context's own reason.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<HTTPResponse> Send(const base::Context& ctx, const HTTPRequest& request) = 0;
};

// The libcurl transport: reuses its handles and their connections, follows no redirects, sends paths as
// they are and adds none of curl's default headers.
std::shared_ptr<Transport> NewCurlTransport();

// ---------------------------------------------------------------------------------------------------
// Client

// The retry policy: MaxAttempts requests at most, waits drawn from [0, min(Base * 2^(n-1), Max)).
struct Retry {
  int MaxAttempts = 0;
  base::Duration Base{0};
  base::Duration Max{0};

  // The wait after attempt n (n below 1 taken as 1) with a random fraction in [0, 1).
  base::Duration Delay(int attempt, double fraction) const;
};
Retry DefaultRetry();  // 5 attempts, 1 second, 30 seconds

// The longest wait a Retry-After can impose.
inline constexpr base::Duration kMaxRetryAfter = std::chrono::minutes(5);

// Time limits of a request. A request with a body of at most UploadAbove bytes gets Timeout; a larger
// upload gets Timeout plus the time the body takes at UploadRate, and is aborted once it runs below
// LowSpeedLimit bytes per second for LowSpeedTime.
struct Limits {
  base::Duration Timeout = std::chrono::seconds(120);
  size_t UploadAbove = 64 << 10;
  int64_t UploadRate = 32 << 10;
  int64_t LowSpeedLimit = 4 << 10;
  base::Duration LowSpeedTime = std::chrono::seconds(60);
};

struct Options {
  std::string BaseURL;
  std::shared_ptr<Transport> HTTP;          // default: NewCurlTransport()
  std::function<std::string()> Token;       // the current device token, "" when none; default none
  client::Retry Retry;                            // MaxAttempts 0: DefaultRetry()
  std::optional<base::log::Logger> Log;     // where retries are logged; default: standard error
  std::function<base::Status(const base::Context&, base::Duration)> Sleep;  // default: ctx.Sleep
  std::function<double()> Frac;             // default: uniform in [0, 1)
  std::string UserAgent;                    // empty: no User-Agent
  client::Limits Limits;
};

// "lumivarwexal-companion/" followed by the version.
std::string UserAgent(std::string_view version);

// The fixed prefix of every device token the service issues.
inline constexpr std::string_view kDeviceTokenPrefix = "lwd_";

// One request as an endpoint describes it.
struct RequestSpec {
  std::string Method;
  std::string Path;  // appended to the base path, beginning with "/"
  std::map<std::string, std::vector<std::string>> Query;
  std::optional<std::string_view> Body;  // borrowed for the length of the call
  std::string ContentType;
  std::vector<std::pair<std::string, std::string>> Headers;
  bool NoAuth = false;
  // Takes the answer's "data" (raw JSON) when the answer is ok and has data.
  std::function<base::Status(std::string_view data)> Out;
};

// ---- request records ----

struct Claim {
  std::string Code;
  std::string Name;
  std::string Platform;
};
struct ConnectRequest {
  std::string Name;
  std::string Platform;
};
struct InstalledAddon {
  std::string Folder;
  std::string Version;
  bool operator==(const InstalledAddon&) const = default;
};
struct CreateReport {
  std::string Title;       // left out when empty
  std::string Visibility;
  std::string Zone;        // left out when empty
  std::optional<character::Character> LoggingCharacter;
};
struct UpdateReport {
  std::optional<character::Character> LoggingCharacter;
};
struct Live {
  const logs::engine::summary::Summary* Summary = nullptr;  // its JSON is sent
  int64_t ElapsedMS = 0;
  base::Time UpdatedAt;
};
struct Complete {
  int64_t FinalOffset = 0;
  std::string EngineVersion;
  logs::engine::session::Health Health;
};
struct RawRange {
  int64_t StartOffset = 0;
  int64_t EndOffset = 0;
  std::string SHA256;  // "" when the bytes could not be read again
};

// ---- answer records ----

struct Device {
  std::string DeviceID;
  std::string Token;
  std::string AccountLabel;
};
struct Connect {
  std::string ConnectID;
  std::string UserCode;
  std::string URL;
  int64_t ExpiresIn = 0;  // seconds
  int64_t Interval = 0;   // seconds between polls, at least 1
};
struct ConnectState {
  std::string Status;
  std::string DeviceID;
  std::string Token;
  std::string AccountLabel;
};
struct Report {
  std::string ID;
  base::Time CreatedAt;
};

// The result of PutFight and PutRaw.
enum class Stored : int {
  StoredNow = 0,    // accepted now (any success but 200)
  AlreadyHeld = 1,  // answered 200: the service held the item already
};
inline constexpr Stored StoredNow = Stored::StoredNow;
inline constexpr Stored AlreadyHeld = Stored::AlreadyHeld;

// ---- fight bundles ----

// One player of a fight in a bundle's "metrics" part.
struct MetricsRow {
  std::string PlayerGUID;
  std::string Name;
  std::string Class;
  std::string Spec;
  std::string Role;
  int64_t ItemLevel = 0;
  double MetricDPS = 0;
  double MetricHPS = 0;
  int64_t DamageTaken = 0;
  int64_t ActiveMS = 0;
  int64_t Deaths = 0;
  int64_t EncounterID = 0;
  int64_t Difficulty = 0;
  int64_t Size = 0;
  int64_t DurationMS = 0;
  bool Kill = false;
};

// One row per roster row of the summary, in roster order, for every kind of fight.
std::vector<MetricsRow> MetricsRowsOf(const logs::engine::fight::Fight& fight,
                                      const logs::engine::summary::Summary& summary);
// The JSON array of the rows ([] when empty), without a line end.
std::string MetricsJSON(const std::vector<MetricsRow>& rows);

inline constexpr std::string_view kBundleBoundary = "lumivarwexal-fight-bundle";

// One closed fight ready for upload.
struct FightBundle {
  std::string Summary;  // the fight summary's JSON (Summary::JSON)
  std::string Events;   // the Parquet events document
  std::vector<MetricsRow> Metrics;
  RawRange Raw;

  struct Encoded {
    std::string ContentType;  // "multipart/form-data; boundary=lumivarwexal-fight-bundle"
    std::string Bytes;
  };
  // The multipart/form-data document with the parts summary, events, metrics and raw_range. Fails
  // rather than write a document whose content holds the boundary's delimiter line.
  base::Result<Encoded> Encode() const;
};

// Lower-case hexadecimal SHA-256, 64 characters.
std::string SHA256(std::string_view bytes);

// Ids placed in a path: refused when empty, "." or ".." or holding "/"; otherwise escaped as one
// path segment.
base::Result<std::string> PathSegment(std::string_view what, std::string_view id);

class Client : public addon::API {
 public:
  // Fails with "client: base URL is empty" or "client: base URL: ..." for an address that is no URL.
  static base::Result<std::unique_ptr<Client>> New(Options options);

  // Pairs the device with a pairing code.
  base::Result<Device> Claim(const base::Context& ctx, const client::Claim& claim);
  // Starts a browser sign-in.
  base::Result<client::Connect> Connect(const base::Context& ctx, const ConnectRequest& request);
  // The state of a browser sign-in: "expired" for a 404 answer, "used" for a 410, else the service's.
  base::Result<ConnectState> ConnectStatus(const base::Context& ctx, std::string_view connect_id);
  // Signs the device out; a 401 (also the local "not paired") counts as done.
  base::Status RevokeSelf(const base::Context& ctx);
  base::Status ReportAddons(const base::Context& ctx, const std::vector<InstalledAddon>& addons);

  base::Result<addon::Inbox> AddonInbox(const base::Context& ctx) override;
  // Sends nothing and gives an empty result for an empty list of exports.
  base::Result<addon::ExportsResult> PostAddonExports(const base::Context& ctx,
                                                      const std::vector<addon::Export>& exports,
                                                      const std::optional<addon::Outbox>& outbox) override;

  base::Result<client::Report> CreateReport(const base::Context& ctx, const client::CreateReport& report);
  base::Status UpdateReport(const base::Context& ctx, std::string_view report_id,
                            const client::UpdateReport& update);
  base::Result<Stored> PutFight(const base::Context& ctx, std::string_view report_id, int64_t fight_index,
                                std::string_view content_type, std::string_view bundle);
  base::Status PutLive(const base::Context& ctx, std::string_view report_id, int64_t fight_index,
                       const client::Live& live);
  // One attempt, no retries.
  base::Status Heartbeat(const base::Context& ctx, std::string_view report_id);
  // `sha256` is the digest of the uncompressed chunk; `chunk` one Zstandard frame.
  base::Result<Stored> PutRaw(const base::Context& ctx, std::string_view report_id, int64_t offset,
                              std::string_view sha256, std::string_view chunk);
  base::Status Complete(const base::Context& ctx, std::string_view report_id, const client::Complete& complete);

  // One call with retries; gives the final status.
  base::Result<int> Do(const base::Context& ctx, const RequestSpec& spec);
  // One request without retry.
  base::Result<int> Attempt(const base::Context& ctx, const RequestSpec& spec);

 private:
  explicit Client(Options options, std::string base);
  Options o_;
  std::string base_;
  base::log::Logger log_;
};

// The body encodings, for tests and the fake service.
std::string ClaimJSON(const client::Claim& c);
std::string CreateReportJSON(const client::CreateReport& r);
std::string UpdateReportJSON(const client::UpdateReport& u);
std::string LiveJSON(const client::Live& l);
std::string CompleteJSON(const client::Complete& c);
std::string RawRangeJSON(const RawRange& r);

// A duration as short text: "1.52s", "800ms", "2m0s".
std::string DurationText(base::Duration d);

}  // namespace client
