// The client over libcurl against the fake service (and a raw socket for the exact request head), on
// 127.0.0.1 only, with short limits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "companion/internal/client/client.h"
#include "companion/internal/client/fake/fake.h"

namespace client {
namespace {

using namespace std::chrono_literals;

// Accepts one connection, keeps the request's head and body, answers `reply`.
class RawCapture {
 public:
  // The socket is bound and listening before the thread starts, so a client can connect as soon as
  // the constructor returns, even if accept has not run yet. A custom reply must be a complete
  // HTTP answer: its Content-Length has to match its body, as the default's 11 matches
  // {"ok":true}, or its status must be one that carries no body.
  explicit RawCapture(std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
                                          "{\"ok\":true}")
      : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Value initialisation leaves sin_port at zero, which makes the kernel pick a free port, so
    // tests running side by side do not collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    // bind does not write the chosen port back into the address; getsockname does, and URL()
    // depends on it.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      // The total size of the request in bytes, or npos while the end of the head has not been
      // seen.
      size_t need = std::string::npos;
      while (true) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        // A read may end anywhere, even inside the blank line, so the search runs over everything
        // gathered so far and not just over the new bytes.
        const size_t end = got.find("\r\n\r\n");
        if (end != std::string::npos && need == std::string::npos) {
          // The 4 covers the blank line's "\r\n\r\n" and the 16 below is the length of
          // "Content-Length: ". With a head of 200 bytes before the blank line and
          // "Content-Length: 11", need becomes 200 + 4 + 11 = 215. Without that header the request
          // ends with its head. The cl < end test keeps body text from being taken for a header.
          need = end + 4;
          const size_t cl = got.find("Content-Length: ");
          if (cl != std::string::npos && cl < end) need += std::stoul(got.substr(cl + 16));
        }
        // The body is read to its end before the answer goes out; closing a socket with unread
        // input can reset the connection and lose the reply.
        if (need != std::string::npos && got.size() >= need) break;
      }
      head_ = got.substr(0, got.find("\r\n\r\n"));
      (void)!::write(c, reply_.data(), reply_.size());
      ::close(c);
    });
  }
  ~RawCapture() {
    ::shutdown(fd_, SHUT_RDWR);
    // The join comes before the close, so the thread cannot use a descriptor that is already
    // closed or given to someone else. After Lines() the thread is already joined and this does
    // nothing.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The header lines after the request line, once the request was answered.
  std::vector<std::string> Lines() {
    // The thread writes head_ without a lock, and this join is what makes reading it valid. It
    // blocks until a request was handled, so call Lines() after the client call. A second call
    // skips the join and splits the same head again.
    if (thread_.joinable()) thread_.join();
    std::vector<std::string> out;
    // Element 0 is the request line and the headers follow from element 1. For "A\r\nB\r\nC", at
    // is 1 and next is 4, so substr(3, 1) gives "B"; then next is npos and the rest, "C", is the
    // last element.
    size_t at = head_.find("\r\n");
    out.push_back(head_.substr(0, at));
    while (at != std::string::npos) {
      const size_t next = head_.find("\r\n", at + 2);
      out.push_back(head_.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2));
      at = next;
    }
    return out;
  }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_;
};

// A client for one test whose retry pauses are recorded in sleeps and not waited for. The Sleep
// callback holds this, so a Wire must stay where it was built. Because sleeps is declared before
// c, it is destroyed after the client that writes to it.
struct Wire {
  std::vector<base::Duration> sleeps;
  std::unique_ptr<Client> c;
  explicit Wire(const std::string& url, client::Limits limits = {}, int attempts = 3) {
    auto made = Client::New({.BaseURL = url,
                             .Token = [] { return std::string("lwd_wire-token"); },
                             .Retry = {.MaxAttempts = attempts, .Base = 1ms, .Max = 1ms},
                             .Log = base::log::Logger(),
                             .Sleep = [this](const base::Context&, base::Duration d) {
                               sleeps.push_back(d);
                               return base::Ok();
                             },
                             .UserAgent = UserAgent("9.9"),
                             .Limits = limits});
    EXPECT_TRUE(made);
    c = std::move(*made);
  }
};

// Header names in the order they were sent. The loop starts at 1 to skip the request line, so the
// name at index i here belongs to lines[i + 1].
std::vector<std::string> Names(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (size_t i = 1; i < lines.size(); ++i) out.push_back(lines[i].substr(0, lines[i].find(':')));
  return out;
}

// Compares the whole list of header names, so an added, missing, repeated or reordered header
// fails the test, including any that libcurl would add by itself.
TEST(Wire, RequestHeadOfAnUpload) {
  RawCapture raw;
  Wire w(raw.URL());
  ASSERT_TRUE(w.c->PutRaw(base::Context(), "r1", 0, "abc123", "chunk-bytes"));
  const auto lines = raw.Lines();
  EXPECT_EQ(lines[0], "PUT /v1/reports/r1/raw?offset=0 HTTP/1.1");
  EXPECT_EQ(Names(lines), (std::vector<std::string>{"Host", "Content-Length", "Content-Type", "X-Raw-SHA256",
                                                    "Accept", "User-Agent", "Authorization"}));
  EXPECT_EQ(lines.back(), "Authorization: Bearer lwd_wire-token");
  // The 11 is the length of "chunk-bytes": the client sends the bytes as given and does not
  // compress them, although the content type says zstd. Compressing is up to the caller.
  EXPECT_EQ(lines[2], "Content-Length: 11");
  EXPECT_EQ(lines[3], "Content-Type: application/zstd");
  EXPECT_EQ(lines[5], "Accept: application/json");
}

// A POST without a body still has to state a length of 0, and the exact name list shows that no
// Content-Type comes with it.
TEST(Wire, HeartbeatIsAnEmptyPostWithoutContentType) {
  RawCapture raw("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  Wire w(raw.URL());
  ASSERT_TRUE(w.c->Heartbeat(base::Context(), "r1"));
  const auto lines = raw.Lines();
  EXPECT_EQ(lines[0], "POST /v1/reports/r1/heartbeat HTTP/1.1");
  EXPECT_EQ(Names(lines), (std::vector<std::string>{"Host", "Content-Length", "Accept", "User-Agent", "Authorization"}));
  EXPECT_EQ(lines[2], "Content-Length: 0");
}

// Wire configures a token for every client, so the missing Authorization header shows that this
// call leaves it out on purpose of the endpoint and not for lack of a token.
TEST(Wire, GetWithoutToken) {
  RawCapture raw;
  Wire w(raw.URL());
  ASSERT_TRUE(w.c->ConnectStatus(base::Context(), "c1"));
  const auto lines = raw.Lines();
  EXPECT_EQ(lines[0], "GET /v1/devices/connect/c1 HTTP/1.1");
  EXPECT_EQ(Names(lines), (std::vector<std::string>{"Host", "Accept", "User-Agent"}));
}

// libcurl by default folds "../" out of a path before sending it. The targets the fake received
// must equal the given paths byte for byte, with "%2F" still escaped. Both calls fail because the
// fake has nothing at these paths.
TEST(Wire, PathsAreSentAsTheyAre) {
  fake::Server site;
  Wire w(site.URL());
  EXPECT_FALSE(w.c->Do(base::Context(), {.Method = "GET", .Path = "/v1/reports/a%2Fb/x"}));
  EXPECT_FALSE(w.c->Do(base::Context(), {.Method = "GET", .Path = "/v1/reports/../devices/self"}));
  const auto reqs = site.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Target, "/v1/reports/a%2Fb/x");
  EXPECT_EQ(reqs[1].Target, "/v1/reports/../devices/self");
  for (const auto& r : reqs) {
    // Exactly one of each: a second value would mean that the client and libcurl both set the
    // header.
    EXPECT_EQ(r.Header("Authorization").size(), 1u);
    EXPECT_EQ(r.Header("Accept").size(), 1u);
    EXPECT_TRUE(r.Header("Expect").empty());
  }
}

// The body is 9 << 20 = 9,437,184 bytes. Cutting it must still leave an Error with the status, and
// the message keeps the first 2048 characters plus an ellipsis. One attempt is allowed, so the
// scripted 500 is the final result.
TEST(Wire, LongAnswerIsCutWithoutATransportFailure) {
  fake::Server site;
  site.Script("GET", "/v1/addon/inbox", {.Status = 500, .Body = std::string(9 << 20, 'x'), .ContentType = "text/plain"});
  Wire w(site.URL(), {}, 1);
  auto r = w.c->AddonInbox(base::Context());
  ASSERT_FALSE(r);
  const Error* e = AsError(r.error());
  ASSERT_NE(e, nullptr) << r.error().message();
  EXPECT_EQ(e->Status, 500);
  EXPECT_EQ(e->Message, std::string(2048, 'x') + "\u2026");
}

// The fake answers after 3 s and the client gives up after 200 ms. Three attempts are allowed, so
// the single recorded request proves that running into the limit ends the call.
TEST(Wire, TimeLimitIsAnExceededDeadlineAndNotRetried) {
  fake::Server site;
  site.Script("GET", "/v1/addon/inbox", {.Delay = 3s});
  Wire w(site.URL(), {.Timeout = 200ms});
  auto r = w.c->AddonInbox(base::Context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded)) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("GET /v1/addon/inbox: ")) << r.error().message();
  EXPECT_FALSE(Retryable(r.error()));
  EXPECT_EQ(site.Requests().size(), 1u);
}

TEST(Wire, HungServerEndsWithTheContext) {
  fake::Server site;
  // With -1 the script stays in force after its first use, so both requests of this test are held.
  site.Script("POST", "/v1/reports", {.Hold = true}, -1);
  Wire w(site.URL());
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 300ms);
    const auto start = std::chrono::steady_clock::now();
    auto r = w.c->CreateReport(ctx, {.Visibility = "public"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded)) << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    std::thread canceller([&, cancel = cancel] {
      // The timed-out request above still counts in Held(), so the second one is reached at 2. The
      // wait is bounded at 200 × 10 ms = 2 s, after which the cancel happens anyway and the test
      // cannot hang here.
      for (int i = 0; i < 200 && site.Held() < 2; ++i) std::this_thread::sleep_for(10ms);
      cancel();
    });
    auto r = w.c->CreateReport(ctx, {.Visibility = "public"});
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::kCanceled)) << r.error().message();
    EXPECT_FALSE(Retryable(r.error()));
  }
  // One request from each block: neither the deadline nor the cancel led to another attempt.
  EXPECT_EQ(site.Requests().size(), 2u);
  site.Release();
}

// Measures how long a cancelled call takes to return. If the cancel were noticed only at the next
// once-a-second progress call, a cancel about 250 ms into the wait would take some 750 ms, well
// over the 300 ms allowed.
TEST(Wire, CancelEndsAHeldRequestAtOnce) {
  fake::Server site;
  site.Script("POST", "/v1/reports", {.Hold = true}, -1);
  Wire w(site.URL(), {}, 1);
  // Twice: on a fresh connection and on the handle the first request gave back.
  for (int round = 1; round <= 2; ++round) {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    std::atomic<int64_t> cancelled_at{0};
    std::thread canceller([&, cancel = cancel] {
      for (int i = 0; i < 200 && site.Held() < round; ++i) std::this_thread::sleep_for(5ms);
      // Well into the wait on the socket, between two of libcurl's once-a-second progress calls.
      std::this_thread::sleep_for(250ms);
      // Stored before cancel() runs, so the measured time includes the cancel itself. The clock's
      // tick count is kept because it fits an atomic integer.
      cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
      cancel();
    });
    auto r = w.c->CreateReport(ctx, {.Visibility = "public"});
    // Taken before the join, so the time the canceller thread needs to finish is not counted.
    const auto returned = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::kCanceled)) << r.error().message();
    const auto took = returned - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(cancelled_at.load()));
    EXPECT_LT(took, 300ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    RecordProperty("cancel_us_" + std::to_string(round),
                   std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  }
  EXPECT_EQ(site.Held(), 2);
  site.Release();
}

// The same client port on both requests means the same TCP connection. The check against 0 keeps
// two unset ports from passing as equal.
TEST(Wire, ConnectionIsReused) {
  fake::Server site;
  Wire w(site.URL());
  ASSERT_TRUE(w.c->AddonInbox(base::Context()));
  ASSERT_TRUE(w.c->AddonInbox(base::Context()));
  const auto reqs = site.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_GT(reqs[0].RemotePort, 0);
  EXPECT_EQ(reqs[0].RemotePort, reqs[1].RemotePort);
}

// A fake stopped right after it was made (its accept loop may not have run yet) ends at once.
TEST(FakeServer, StopRightAfterStart) {
  // The loop runs on its own thread so that a hang becomes a failure after 20 s; a hang on the
  // test's thread could not be reported from here.
  std::promise<void> done;
  auto ended = done.get_future();
  std::thread t([&done] {
    for (int i = 0; i < 50; ++i) {
      fake::Server site;
      if (i % 2 == 0) site.Stop();  // the destructor stops the others
      // For i = 0, 10, 20, 30 and 40 this is the second call; for i = 5, 15, 25, 35 and 45 it is
      // the first, and the destructor follows it.
      if (i % 5 == 0) site.Stop();  // a second Stop does nothing
    }
    done.set_value();
  });
  if (ended.wait_for(20s) != std::future_status::ready) {
    std::fprintf(stderr, "a fake stopped right after start did not end\n");
    std::abort();  // the loop cannot be joined
  }
  t.join();
}

// A dropped GET is sent again after one pause. A dropped heartbeat is not: the count goes from 2
// to 3, one request only. Its error still reports as Retryable, which leaves the decision to the
// caller.
TEST(Wire, DroppedConnectionIsRetried) {
  fake::Server site;
  site.Script("GET", "/v1/addon/inbox", {.Drop = true});
  Wire w(site.URL());
  auto r = w.c->AddonInbox(base::Context());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Format, 1);
  EXPECT_EQ(site.Requests().size(), 2u);
  EXPECT_EQ(w.sleeps.size(), 1u);

  site.Script("POST", "/v1/reports/r1/heartbeat", {.Drop = true});
  auto h = w.c->Heartbeat(base::Context(), "r1");
  ASSERT_FALSE(h);
  EXPECT_TRUE(Retryable(h.error()));
  EXPECT_EQ(site.Requests().size(), 3u);
}

// Following the redirect would repeat the request at an address the service's answer chose. The
// 307 has to come back as an ordinary status error after one request.
TEST(Wire, RedirectsAreNotFollowed) {
  fake::Server site;
  site.Script("GET", "/v1/addon/inbox", {.Status = 307, .Headers = {{"Location", "http://127.0.0.2:9/steal"}}});
  Wire w(site.URL());
  auto r = w.c->AddonInbox(base::Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(AsError(r.error())->Status, 307);
  EXPECT_EQ(site.Requests().size(), 1u);
}

// The service's 7 s is used as the pause although the retry settings cap their own at 1 ms; the
// recorded sleep makes this instant. Only the second attempt is stored, and an empty addon list is
// sent as [] and not as null.
TEST(Wire, RetryAfterFromTheService) {
  fake::Server site;
  site.Script("PUT", "/v1/devices/self/addons", {.Status = 503, .RetryAfter = "7"});
  Wire w(site.URL());
  ASSERT_TRUE(w.c->ReportAddons(base::Context(), {}));
  EXPECT_EQ(w.sleeps, (std::vector<base::Duration>{7s}));
  EXPECT_EQ(site.AddonReports(), (std::vector<std::string>{R"({"addons":[]})"}));
}

std::string Zstd(std::string_view data) {
  // ZSTD_compressBound gives the worst-case size, so the output cannot run out of room; the string
  // is then shortened to the bytes really written.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

// Follows one report from creation to completion and looks at what the fake holds after each kind
// of upload. The steps build on each other: the fake's first report is "r1", and the later lookups
// use that id.
TEST(Wire, ReportRoundTripWithTheFake) {
  fake::Server site;
  Wire w(site.URL());
  const base::Context ctx;
  auto rep = w.c->CreateReport(ctx, {.Title = "Raid", .Visibility = "public", .Zone = "Nerub-ar"});
  ASSERT_TRUE(rep) << rep.error().message();
  EXPECT_EQ(rep->ID, "r1");
  ASSERT_TRUE(w.c->UpdateReport(ctx, rep->ID, {.LoggingCharacter = character::Character{"eu", "normal", "Mo"}}));

  // Metrics is left unset on purpose of the "[]\n" check below: the part is still sent, as an
  // empty list.
  FightBundle b{.Summary = R"({"fight_index":1})", .Events = "PAR1-not-really-PAR1", .Raw = {0, 10, SHA256("x")}};
  auto enc = b.Encode();
  ASSERT_TRUE(enc);
  auto first = w.c->PutFight(ctx, rep->ID, 1, enc->ContentType, enc->Bytes);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, StoredNow);
  EXPECT_EQ(*w.c->PutFight(ctx, rep->ID, 1, enc->ContentType, enc->Bytes), AlreadyHeld);
  // A local copy: held refers into it, so fights must live as long as held is used.
  const auto fights = site.Fights();
  const fake::Bundle& held = fights.at({"r1", 1});
  EXPECT_EQ(held.Order, (std::vector<std::string>{"summary", "events", "metrics", "raw_range"}));
  EXPECT_EQ(held.Parts.at("metrics"), "[]\n");
  EXPECT_EQ(held.Parts.at("events"), "PAR1-not-really-PAR1");
  EXPECT_EQ(held.Uploads, 2);

  const std::string chunk = "log line one\nlog line two\n";
  // The hash is taken over the plain chunk and the upload is its compressed form; the fake unpacks
  // it, as the comparison of Data with chunk shows. Sending the same offset and hash again gives
  // AlreadyHeld.
  EXPECT_EQ(*w.c->PutRaw(ctx, rep->ID, 0, SHA256(chunk), Zstd(chunk)), StoredNow);
  EXPECT_EQ(*w.c->PutRaw(ctx, rep->ID, 0, SHA256(chunk), Zstd(chunk)), AlreadyHeld);
  // Offset 100 is not held yet, so the refusal comes from the hash that does not belong to the
  // chunk and not from a clash with stored data.
  auto bad = w.c->PutRaw(ctx, rep->ID, 100, SHA256("other"), Zstd(chunk));
  ASSERT_FALSE(bad);
  EXPECT_EQ(AsError(bad.error())->Status, 400);
  EXPECT_TRUE(AsError(bad.error())->Refuses("sha256"));
  EXPECT_EQ(site.Raws().at({"r1", 0}).Data, chunk);

  ASSERT_TRUE(w.c->Heartbeat(ctx, rep->ID));
  ASSERT_TRUE(w.c->Complete(ctx, rep->ID, {.FinalOffset = 27, .EngineVersion = "0.6.5"}));
  const auto reports = site.Reports();
  EXPECT_EQ(reports.at("r1").Heartbeats, 1);
  EXPECT_TRUE(reports.at("r1").Completion.has_value());
  EXPECT_EQ(reports.at("r1").Updates.size(), 1u);
  EXPECT_EQ(AsError(w.c->Heartbeat(ctx, "r404").error())->Status, 404);
  EXPECT_NE(site.DumpJSON().find("\"heartbeats\": 1"), std::string::npos);
}

// The client keeps its fixed token throughout; the token that Claim returns is checked for its
// prefix but not used for later calls.
TEST(Wire, PairingAndSignInWithTheFake) {
  fake::Server site;
  site.AcceptCodes({"ABC123"});
  Wire w(site.URL());
  const base::Context ctx;
  auto bad = w.c->Claim(ctx, {.Code = "nope"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(AsError(bad.error())->Status, 400);
  auto dev = w.c->Claim(ctx, {.Code = "ABC123", .Name = "mac", .Platform = "darwin/amd64"});
  ASSERT_TRUE(dev) << dev.error().message();
  EXPECT_TRUE(dev->Token.starts_with(kDeviceTokenPrefix));

  auto c = w.c->Connect(ctx, {.Name = "mac", .Platform = "darwin/amd64"});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(w.c->ConnectStatus(ctx, c->ConnectID)->Status, "pending");
  site.ApproveConnect(c->ConnectID);
  // The approved answer is given once: the next query for the same id says "used", and an id the
  // fake does not know says "expired". Because asking changes the state, the result is kept in ok
  // and not fetched again for the second check.
  auto ok = w.c->ConnectStatus(ctx, c->ConnectID);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Status, "approved");
  EXPECT_EQ(w.c->ConnectStatus(ctx, c->ConnectID)->Status, "used");
  EXPECT_EQ(w.c->ConnectStatus(ctx, "c-unknown")->Status, "expired");
  EXPECT_TRUE(w.c->RevokeSelf(ctx));
  EXPECT_EQ(site.Revocations(), 1);
  EXPECT_TRUE(Unauthorized(w.c->AddonInbox(ctx)));  // the token was revoked
}

}  // namespace
}  // namespace client
