// The client over a scripted transport: envelopes, failures, retries and waits, and the endpoints'
// own outcomes, without sockets.
#include <deque>

#include <gtest/gtest.h>

#include "base/log.h"
#include "companion/internal/client/client.h"

namespace client {
namespace {

using namespace std::chrono_literals;

// One request as the client handed it to the transport, kept so that a test can look at it once
// the call has returned. Body is an owned copy, and nullopt stays distinct from an empty body:
// Heartbeat is expected to send none at all, while an empty UpdateReport sends "{}".
struct Sent {
  std::string Method, URL, Path;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::optional<std::string> Body;
  base::Duration Timeout{0};
  int64_t LowSpeedLimit = 0;
};

// Plays the queued answers and records the requests. The last queued answer is not removed, so a
// single entry serves every attempt of a retried call, and also later calls until a test assigns a
// new queue. With nothing queued, the answer is a plain 200 envelope.
class ScriptedTransport : public Transport {
 public:
  std::deque<base::Result<HTTPResponse>> answers;
  std::vector<Sent> sent;

  base::Result<HTTPResponse> Send(const base::Context&, const HTTPRequest& r) override {
    // Recorded before an answer is picked, so attempts that end in a scripted failure count in
    // sent.size() too.
    sent.push_back({r.Method, r.URL, r.Path, r.Headers,
                    r.Body ? std::optional<std::string>(std::string(*r.Body)) : std::nullopt, r.Timeout,
                    r.LowSpeedLimit});
    if (answers.empty()) return HTTPResponse{.Status = 200, .Body = R"({"ok":true})"};
    auto a = answers.front();
    // Keeping the final entry is what lets one scripted 503 exhaust all five attempts; popping it
    // would let the second attempt succeed with the default 200.
    if (answers.size() > 1) answers.pop_front();
    return a;
  }
};

HTTPResponse Answer(int status, std::string body, std::string retry_after = "") {
  return HTTPResponse{.Status = status, .RetryAfter = std::move(retry_after), .Body = std::move(body)};
}

// A client wired to the scripted transport, with recorded sleeps, captured logs and a fixed jitter
// fraction of 0.5, so waits are exact and take no real time. The options hold lambdas that capture
// `this`, so a Harness must stay where it was built. The client is declared last and therefore
// destroyed first, while the members those lambdas use still exist.
struct Harness {
  std::shared_ptr<ScriptedTransport> http = std::make_shared<ScriptedTransport>();
  std::vector<base::Duration> sleeps;
  std::shared_ptr<base::log::MemorySink> logs = std::make_shared<base::log::MemorySink>();
  // Read through the Token callback at call time, so a test can change it after construction and
  // the next request sees the new value.
  std::string token = "lwd_token-1";
  std::unique_ptr<Client> c;

  // A test that passes its own `sleep` replaces the recording one, and `sleeps` then stays empty.
  explicit Harness(Retry retry = {}, std::function<base::Status(const base::Context&, base::Duration)> sleep = {}) {
    // The two trailing slashes are deliberate: they must be dropped before the path is joined,
    // giving ".../base/v1/x" while the "/base" prefix survives.
    Options o{.BaseURL = "https://api.example.test/base//",
              .HTTP = http,
              .Token = [this] { return token; },
              .Retry = retry,
              .Log = base::log::Logger(logs),
              .Sleep = sleep ? sleep
                             : [this](const base::Context&, base::Duration d) {
                                 sleeps.push_back(d);
                                 return base::Ok();
                               },
              .Frac = [] { return 0.5; },
              .UserAgent = UserAgent("1.2.3")};
    auto made = Client::New(std::move(o));
    EXPECT_TRUE(made);
    c = std::move(*made);
  }
};

TEST(ClientNew, BaseURL) {
  EXPECT_EQ(Client::New({}).error().message(), "client: base URL is empty");
  EXPECT_TRUE(Client::New({.BaseURL = "not a url"}).error().message().starts_with("client: base URL: "));
  Harness h;
  ASSERT_TRUE(h.c->Do(base::Context(), {.Method = "GET", .Path = "/v1/x"}));
  EXPECT_EQ(h.http->sent.at(0).URL, "https://api.example.test/base/v1/x");
}

// Status and body of the answer -> outcome of a call with the default policy.
TEST(ClientDo, OutcomeTable) {
  // Longer than the 2048 characters of a non-envelope body that an error message quotes, so the
  // 502 row shows the cut and the ellipsis after it.
  const std::string html(3000, 'x');
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool ok;
    // 0 marks a failure that is not an Error at all, such as an unreadable answer with a 2xx
    // status.
    int want_status;  // the call's status, or the Error's
    bool retryable;
    int attempts;
    std::string message;  // the failure's text (prefix for long ones)
  };
  // The envelope outranks the status: a 500 that says ok succeeds, and a 200 with an error object
  // fails without a retry. A 204 succeeds whatever its body holds. Without an envelope, a 2xx is a
  // retryable plain error, while other statuses become an Error, retried here for 408, 429, 500
  // and 502 but not for 302 or the remaining 4xx rows.
  const Case cases[] = {
      {"204 with a body", 204, "not json", true, 204, false, 1, ""},
      {"200 ok", 200, R"({"ok":true,"data":{"a":1}})", true, 200, false, 1, ""},
      {"500 whose envelope says ok", 500, R"({"ok":true})", true, 500, false, 1, ""},
      {"200 ok false with error", 200, R"({"ok":false,"error":{"message":"nope"},"request_id":"q1"})", false, 200,
       false, 1, "api: 200 nope (request q1)"},
      {"200 ok false without error", 200, R"({"ok":false})", true, 200, false, 1, ""},
      {"200 html page", 200, "<html>proxy</html>", false, 0, true, 5,
       "GET /v1/x: status 200: the answer is not an API envelope: <html>proxy</html>"},
      {"201 empty", 201, "", false, 0, true, 5, "GET /v1/x: status 201: the answer is not an API envelope: empty response"},
      {"502 html", 502, html, false, 502, true, 5, "api: 502 " + std::string(2048, 'x') + "\u2026"},
      {"500 empty", 500, "  \n", false, 500, true, 5, "api: 500 empty response"},
      {"429", 429, R"({"ok":false,"error":{"message":"slow down"}})", false, 429, true, 5, "api: 429 slow down"},
      {"408", 408, "", false, 408, true, 5, "api: 408 empty response"},
      {"400", 400, R"({"ok":false,"error":{"message":"bad","fields":{"outbox":"too big"}}})", false, 400, false, 1,
       "api: 400 bad"},
      {"401", 401, "", false, 401, false, 1, "api: 401 empty response"},
      {"403", 403, "", false, 403, false, 1, "api: 403 empty response"},
      {"404", 404, "", false, 404, false, 1, "api: 404 empty response"},
      {"410", 410, "", false, 410, false, 1, "api: 410 empty response"},
      {"302 to elsewhere", 302, "", false, 302, false, 1, "api: 302 empty response"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h;
    h.http->answers = {Answer(tc.status, tc.body)};
    std::string data;
    auto r = h.c->Do(base::Context(), {.Method = "GET", .Path = "/v1/x", .Out = [&](std::string_view d) {
                                         data = std::string(d);
                                         return base::Ok();
                                       }});
    // The single scripted answer repeats, so the number of requests equals the number of attempts:
    // 5 when the failure is retryable, 1 when it is not.
    EXPECT_EQ(h.http->sent.size(), static_cast<size_t>(tc.attempts));
    if (tc.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, tc.want_status);
      // Out receives the raw text of the envelope's data member, not the whole envelope. In the
      // successful rows without data, the string must remain empty.
      EXPECT_EQ(data, tc.status == 200 && tc.body.find("data") != std::string::npos ? R"({"a":1})" : "");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(Retryable(r.error()), tc.retryable);
    EXPECT_EQ(r.error().message(), tc.message);
    const Error* e = AsError(r.error());
    if (tc.want_status == 0) {
      EXPECT_EQ(e, nullptr);
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Status, tc.want_status);
      // 401 and 403 both count as unauthorized; the other statuses of the table must not.
      EXPECT_EQ(Unauthorized(r.error()), tc.want_status == 401 || tc.want_status == 403);
    }
  }
}

TEST(ClientDo, DecodeFailureAndTransportFailure) {
  Harness h;
  // The envelope is valid but the id is a number where a string is required, so the failure comes
  // from the decoding step. It is classed as retryable, unlike an error the service reports with a
  // 400.
  h.http->answers = {Answer(200, R"({"ok":true,"data":{"id":3}})")};
  auto r = h.c->CreateReport(base::Context(), {.Visibility = "public"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "POST /v1/reports: decode data: client: id: not a string");
  EXPECT_TRUE(Retryable(r.error()));

  Harness t(Retry{.MaxAttempts = 3, .Base = 1s, .Max = 30s});
  t.http->answers = {base::Fail("Couldn't connect to server")};
  auto f = t.c->Do(base::Context(), {.Method = "GET", .Path = "/v1/x"});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "GET /v1/x: Couldn't connect to server");
  EXPECT_EQ(t.http->sent.size(), 3u);
  // Three attempts have two waits between them: 1s * 0.5 = 500ms, then 2s * 0.5 = 1s. No wait
  // follows the last failure, which is also why just two "retrying" lines are logged.
  EXPECT_EQ(t.sleeps, (std::vector<base::Duration>{500ms, 1s}));
  const auto lines = t.logs->WithMessage("retrying");
  ASSERT_EQ(lines.size(), 2u);
  // Matched as one contiguous piece, so the order of the log fields and the text form of the
  // duration are fixed as well as their values.
  EXPECT_NE(lines[0].find(R"("component":"client","method":"GET","path":"/v1/x","attempt":1,"in":"500ms")"),
            std::string::npos)
      << lines[0];

  // A time limit of the transport counts as an exceeded deadline: never retried.
  Harness d;
  // The same shape CurlTransport returns when its own time limit runs out: readable text wrapped
  // around kDeadlineExceeded. The retry decision has to find the wrapped error and cannot go by
  // the message.
  d.http->answers = {base::Fail(base::WrapMessage(base::kDeadlineExceeded, "Timeout was reached"))};
  auto g = d.c->Do(base::Context(), {.Method = "GET", .Path = "/v1/x"});
  ASSERT_FALSE(g);
  EXPECT_FALSE(Retryable(g.error()));
  EXPECT_EQ(d.http->sent.size(), 1u);
}

TEST(ClientDo, RecordedWaits) {
  struct Case {
    const char* name;
    std::string retry_after;
    base::Duration want;
  };
  // Base 1s at fraction 0.5 gives a backoff of 500ms, which stands when Retry-After is absent,
  // negative or a date. A usable number of seconds may exceed the policy's Max of 30s but not five
  // minutes. The last value does not fit in 64 bits and must still end at the cap instead of being
  // dropped or wrapping round.
  const Case cases[] = {
      {"backoff only", "", 500ms},
      {"Retry-After above Max", "120", 120s},
      {"HTTP date ignored", "Wed, 21 Oct 2015 07:28:00 GMT", 500ms},
      {"negative ignored", "-5", 500ms},
      {"capped at 5 minutes", "3600", 5min},
      {"huge capped", "99999999999999999999", 5min},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Two attempts leave exactly one wait to compare.
    Harness h(Retry{.MaxAttempts = 2, .Base = 1s, .Max = 30s});
    h.http->answers = {Answer(429, "", tc.retry_after)};
    auto r = h.c->Do(base::Context(), {.Method = "GET", .Path = "/v1/x"});
    ASSERT_FALSE(r);
    ASSERT_EQ(h.sleeps.size(), 1u);
    EXPECT_EQ(h.sleeps[0], tc.want);
    // The cap applies to the value stored in the error too, so a caller that reads RetryAfter
    // itself gets the bounded one.
    EXPECT_LE(AsError(r.error())->RetryAfter, kMaxRetryAfter);
  }
}

TEST(ClientDo, CancelDuringWaitJoinsBothFailures) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  int sleeps = 0;
  // Cancels from inside the wait, then sleeps on the context it was given. The hour passes at once
  // because that context is already cancelled, and the sleep's error goes back to the retry loop.
  Harness h({}, [&](const base::Context& c, base::Duration) {
    ++sleeps;
    cancel();
    return c.Sleep(1h);
  });
  h.http->answers = {Answer(503, "down")};
  auto r = h.c->Do(ctx, {.Method = "GET", .Path = "/v1/x"});
  ASSERT_FALSE(r);
  // The service's failure comes first and the cancellation second, joined by a line break, so the
  // reason for the retry is not lost. A 503 alone would be retryable; the joined cancellation
  // makes the whole error final.
  EXPECT_EQ(r.error().message(), "api: 503 down\ncontext canceled");
  EXPECT_TRUE(r.error().Is(base::kCanceled));
  EXPECT_FALSE(Retryable(r.error()));
  EXPECT_EQ(h.http->sent.size(), 1u);
  EXPECT_EQ(sleeps, 1);
}

TEST(RetryDelay, GrowsToMaxAndScalesByFraction) {
  const Retry r = DefaultRetry();
  EXPECT_EQ(r.MaxAttempts, 5);
  // The delay is min(Base * 2^(attempt-1), Max) * fraction, with attempt 0 treated as 1. Under the
  // default policy attempt 4 gives 8s * 0.5 = 4s, and attempt 6 would reach 32s, is held to 30s
  // and gives 15s.
  EXPECT_EQ(r.Delay(0, 0.5), 500ms);
  EXPECT_EQ(r.Delay(1, 0.5), 500ms);
  EXPECT_EQ(r.Delay(4, 0.5), 4s);
  EXPECT_EQ(r.Delay(6, 0.5), 15s);
  // Doubling 1999 times would overflow the duration, so growth has to stop at Max: 30s * 0.999 =
  // 29.97s.
  EXPECT_EQ(r.Delay(2000, 0.999), base::Duration(29'970'000'000));
  EXPECT_EQ(r.Delay(3, 0), base::Duration(0));
}

TEST(ClientRequest, HeadersTokenAndNotPaired) {
  Harness h;
  ASSERT_TRUE(h.c->Do(base::Context(), {.Method = "PUT",
                                        .Path = "/v1/x",
                                        .Query = {{"z", {"1"}}, {"a b", {"x&y", "2"}}},
                                        .Body = "{}",
                                        .ContentType = "application/json",
                                        .Headers = {{"X-Raw-SHA256", "abc"}, {"accept", "text/html"},
                                                    {"Authorization", "Basic eA=="}}}));
  const Sent& s = h.http->sent.at(0);
  // Query keys come out sorted although "z" was given first, while the values of one key keep
  // their order. A space becomes "+" here, in contrast to the "%20" used in path segments.
  EXPECT_EQ(s.URL, "https://api.example.test/base/v1/x?a+b=x%26y&a+b=2&z=1");
  using H = std::vector<std::pair<std::string, std::string>>;
  // Compares the full list, so order and duplicates matter. The caller's "accept" and
  // "Authorization" give way to the client's own values, and the lower-case spelling shows that
  // names are matched without regard to case.
  EXPECT_EQ(s.Headers, (H{{"Content-Type", "application/json"},
                          {"X-Raw-SHA256", "abc"},
                          {"Accept", "application/json"},
                          {"User-Agent", "lumivarwexal-companion/1.2.3"},
                          {"Authorization", "Bearer lwd_token-1"}}));

  // The hash becomes a header value, so its line break would start another header. The call fails
  // before the transport is reached: the one recorded request is the PUT above, and no retry wait
  // takes place.
  auto broken = h.c->PutRaw(base::Context(), "r1", 0, "abc\r\nX-Evil: 1", "z");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "PUT /v1/reports/r1/raw: the header X-Raw-SHA256 holds a line break");
  EXPECT_EQ(h.http->sent.size(), 1u);
  EXPECT_TRUE(h.sleeps.empty());

  // No token, or one that could break the header: nothing sent, 401 "this device is not paired".
  for (std::string bad : {std::string(), std::string("lwd_a\r\nX-Evil: 1"), std::string("lwd a"),
                          std::string("lwd_\x7f"), std::string("lwd_\xc3\xa9")}) {
    Harness n;
    n.token = bad;
    auto r = n.c->Do(base::Context(), {.Method = "GET", .Path = "/v1/x"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "api: 401 this device is not paired");
    EXPECT_TRUE(Unauthorized(r.error()));
    EXPECT_FALSE(Retryable(r.error()));
    EXPECT_TRUE(n.http->sent.empty());
    // The message must not repeat the rejected token. The empty token is left out because find("")
    // returns 0, not npos.
    if (!bad.empty()) {
      EXPECT_EQ(r.error().message().find(bad), std::string::npos);
    }
  }
}

TEST(ClientRequest, UploadsGetALimitThatGrowsWithTheBody) {
  Harness h;
  const std::string small(1000, 'a');
  const std::string big(64 << 20, 'b');
  ASSERT_TRUE(h.c->Do(base::Context(), {.Method = "PUT", .Path = "/s", .Body = small}));
  ASSERT_TRUE(h.c->Do(base::Context(), {.Method = "PUT", .Path = "/b", .Body = big}));
  EXPECT_EQ(h.http->sent[0].Timeout, 120s);
  // 0 leaves the low-speed check off: CurlTransport sets curl's options for it only when the limit
  // is positive. The small body also adds nothing to the base limit of 120s.
  EXPECT_EQ(h.http->sent[0].LowSpeedLimit, 0);
  EXPECT_EQ(h.http->sent[1].Timeout, 120s + 2048s);  // 64 MiB at 32 KiB/s
  EXPECT_EQ(h.http->sent[1].LowSpeedLimit, 4096);
}

TEST(ClientError, ViewsAndTests) {
  const base::Error e = MakeError(Error{.Status = 400, .Message = "bad", .Fields = {{"outbox", "too big"}, {"x", ""}}});
  // The views below are looked up through this wrapping, as a caller that adds context to an error
  // would need.
  const base::Error wrapped = base::Wrap(e, "addon sync");
  ASSERT_NE(wrapped.As<addon::Refusal>(), nullptr);
  EXPECT_TRUE(wrapped.As<addon::Refusal>()->Refuses("outbox"));
  // A field that is present with an empty text does not count as refused, just like one that is
  // absent.
  EXPECT_FALSE(wrapped.As<addon::Refusal>()->Refuses("x"));
  EXPECT_FALSE(wrapped.As<addon::Refusal>()->Refuses("characters"));
  EXPECT_EQ(wrapped.As<addon::Reasoned>()->Reason(), "bad");
  const Error unprocessable{.Status = 422, .Fields = {{"outbox", "x"}}};
  // The field is named here as well, but the status is 422: Refuses accepts the 400 above and not
  // this one.
  EXPECT_FALSE(unprocessable.Refuses("outbox"));
  EXPECT_FALSE(Retryable(base::Wrap(base::kCanceled, "x")));
  EXPECT_FALSE(Retryable(base::kDeadlineExceeded));
  // An error of unknown kind counts as retryable; cancellation and an exceeded deadline are the
  // exceptions checked here.
  EXPECT_TRUE(Retryable(base::Error("connection reset")));
  EXPECT_FALSE(Unauthorized(base::Error("connection reset")));
  EXPECT_TRUE(Unauthorized(base::Wrap(MakeError(Error{.Status = 403}), "drain")));
}

TEST(DurationText, ShortForms) {
  // Trailing zeros of a fraction are dropped, but zero units below the largest one are kept, as in
  // "2m0s" and "1h0m30s". A bare Duration counts nanoseconds, so 1500 is 1.5 microseconds.
  EXPECT_EQ(DurationText(1520ms), "1.52s");
  EXPECT_EQ(DurationText(800ms), "800ms");
  EXPECT_EQ(DurationText(0s), "0s");
  EXPECT_EQ(DurationText(2min), "2m0s");
  EXPECT_EQ(DurationText(1h + 30s), "1h0m30s");
  EXPECT_EQ(DurationText(base::Duration(1500)), "1.5\u00b5s");
}

// ---- endpoints ----

TEST(Endpoints, PairingAndSignIn) {
  const base::Context ctx;
  {
    Harness h;
    EXPECT_EQ(h.c->Claim(ctx, {.Code = ""}).error().message(), "the pairing code is empty");
    EXPECT_TRUE(h.http->sent.empty());
    h.http->answers = {Answer(200, R"({"ok":true,"data":{"device_id":"d","token":"tok_123"}})")};
    // A token must carry the "lwd_" prefix, underscore included: "tok_123" and the bare "lwd" are
    // both rejected even though the envelope reports success.
    EXPECT_EQ(h.c->Claim(ctx, {.Code = "C"}).error().message(), "the API returned a token that is not a device token");
    h.http->answers = {Answer(200, R"({"ok":true,"data":{"device_id":"d","token":"lwd"}})")};
    EXPECT_FALSE(h.c->Claim(ctx, {.Code = "C"}));
    h.http->answers = {Answer(201, R"({"ok":true,"data":{"device_id":"d","token":"lwd_1","account_label":"A"}})")};
    auto d = h.c->Claim(ctx, {.Code = "C<", .Name = "mac", .Platform = "darwin/amd64"});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Token, "lwd_1");
    EXPECT_EQ(d->AccountLabel, "A");
    EXPECT_EQ(*h.http->sent.back().Body, R"({"code":"C\u003c","name":"mac","platform":"darwin/amd64"})");
    // Claim goes out without credentials even though the harness holds a valid token.
    for (const auto& [n, v] : h.http->sent.back().Headers) EXPECT_NE(n, "Authorization");
  }
  {
    Harness h;
    h.http->answers = {Answer(200, R"({"ok":true,"data":{"connect_id":"c1","user_code":"U","url":"http://x","interval":0}})")};
    auto c = h.c->Connect(ctx, {});
    ASSERT_TRUE(c);
    // An interval of 0 is replaced by 2, so a caller that polls at the returned interval does not
    // spin.
    EXPECT_EQ(c->Interval, 2);
    h.http->answers = {Answer(200, R"({"ok":true,"data":{"connect_id":"c1","user_code":"U"}})")};
    EXPECT_EQ(h.c->Connect(ctx, {}).error().message(), "the API answered a connect without an id, a code and a link");
  }
  {
    Harness h;
    EXPECT_EQ(h.c->ConnectStatus(ctx, "").error().message(), "the connect id is empty");
    // The id becomes a single path segment, so dot segments and slashes are refused before
    // anything is sent. Other characters are percent-encoded instead, as "c 1?" shows below.
    for (const char* bad : {".", "..", "a/b"}) EXPECT_FALSE(h.c->ConnectStatus(ctx, bad));
    EXPECT_TRUE(h.http->sent.empty());
    h.http->answers = {Answer(404, "")};
    // 404 and 410 are results here, not failures: they turn into the statuses "expired" and
    // "used", so a polling caller gets an answer it can act on.
    EXPECT_EQ(h.c->ConnectStatus(ctx, "c1")->Status, "expired");
    h.http->answers = {Answer(410, R"({"ok":false,"error":{"message":"gone"}})")};
    EXPECT_EQ(h.c->ConnectStatus(ctx, "c1")->Status, "used");
    h.http->answers = {Answer(200, R"({"ok":true,"data":{"status":"approved","token":"xyz_1"}})")};
    EXPECT_EQ(h.c->ConnectStatus(ctx, "c1").error().message(), "the API returned a token that is not a device token");
    h.http->answers = {Answer(200, R"({"ok":true,"data":{"status":"denied-by-parent"}})")};
    // A status text the client does not know is passed through unchanged.
    EXPECT_EQ(h.c->ConnectStatus(ctx, "c 1?")->Status, "denied-by-parent");
    EXPECT_EQ(h.http->sent.back().Path, "/v1/devices/connect/c%201%3F");
  }
}

TEST(Endpoints, RevokeSelf) {
  const base::Context ctx;
  Harness none;
  none.token = "";
  // Without a token Do reports 401 and sends nothing. RevokeSelf counts a 401 as done, because a
  // token that is absent or no longer accepted needs no revoking; a 403 remains a failure.
  EXPECT_TRUE(none.c->RevokeSelf(ctx));
  Harness h;
  h.http->answers = {Answer(401, "")};
  EXPECT_TRUE(h.c->RevokeSelf(ctx));
  h.http->answers = {Answer(403, "")};
  EXPECT_FALSE(h.c->RevokeSelf(ctx));
  EXPECT_EQ(h.http->sent.back().Method, "DELETE");
}

TEST(Endpoints, ReportsAndUploads) {
  const base::Context ctx;
  Harness h(Retry{.MaxAttempts = 2, .Base = 1ms, .Max = 1ms});
  h.http->answers = {Answer(201, R"({"ok":true,"data":{"created_at":"2024-05-01T20:00:00Z"}})")};
  // A 201 alone is not enough: later uploads build their paths from the report id, so an answer
  // without one is an error.
  EXPECT_EQ(h.c->CreateReport(ctx, {.Visibility = "public"}).error().message(),
            "POST /v1/reports: the response carried no report id");
  h.http->answers = {Answer(201, R"({"ok":true,"data":{"id":"r9","created_at":"2024-05-01T20:00:00.5Z"}})")};
  auto rep = h.c->CreateReport(ctx, {.Visibility = "guild",
                                     .LoggingCharacter = character::Character{"eu", "pvp", "Mary"}});
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->ID, "r9");
  EXPECT_EQ(rep->CreatedAt.RFC3339(), "2024-05-01T20:00:00.5Z");
  EXPECT_EQ(*h.http->sent.back().Body,
            R"({"visibility":"guild","logging_character":{"region":"eu","ruleset":"pvp","name":"Mary"}})");

  // Ids from the service are refused before any request when they would leave their segment.
  h.http->sent.clear();
  for (const char* bad : {"", ".", "..", "a/b", "/"}) {
    EXPECT_FALSE(h.c->PutRaw(ctx, bad, 0, "x", "y"));
    EXPECT_FALSE(h.c->Heartbeat(ctx, bad));
    EXPECT_FALSE(h.c->UpdateReport(ctx, bad, {}));
  }
  EXPECT_TRUE(h.http->sent.empty());

  h.http->answers = {Answer(201, R"({"ok":true})")};
  // The status tells the two outcomes apart: 201 means the fight was stored by this request, 200
  // that the service already had it.
  EXPECT_EQ(*h.c->PutFight(ctx, "r9", 3, "multipart/form-data; boundary=b", "body"), StoredNow);
  h.http->answers = {Answer(200, R"({"ok":true})")};
  EXPECT_EQ(*h.c->PutFight(ctx, "r9", 3, "multipart/form-data; boundary=b", "body"), AlreadyHeld);
  EXPECT_EQ(h.http->sent.back().Path, "/v1/reports/r9/fights/3");
  // Served by the 200 still queued from the PutFight above.
  EXPECT_EQ(*h.c->PutRaw(ctx, "r 9", 0, "abc", "zz"), AlreadyHeld);
  EXPECT_EQ(h.http->sent.back().URL, "https://api.example.test/base/v1/reports/r%209/raw?offset=0");

  h.http->sent.clear();
  h.http->answers = {Answer(503, "")};
  EXPECT_FALSE(h.c->Heartbeat(ctx, "r9"));
  // A 503 is retryable and this harness allows two attempts, yet a heartbeat is sent once only.
  EXPECT_EQ(h.http->sent.size(), 1u);
  EXPECT_FALSE(h.http->sent[0].Body.has_value());

  h.http->answers = {Answer(200, R"({"ok":true})")};
  EXPECT_TRUE(h.c->UpdateReport(ctx, "r9", {}));
  // An update with no field set still sends a JSON object, not an empty body.
  EXPECT_EQ(*h.http->sent.back().Body, "{}");
  logs::engine::session::Health health;
  EXPECT_TRUE(h.c->Complete(ctx, "r9", {.FinalOffset = 42, .EngineVersion = "0.6.5", .Health = health}));
  // Only the start is compared, which leaves the contents of the health object open.
  EXPECT_TRUE(h.http->sent.back().Body->starts_with(R"({"final_offset":42,"engine_version":"0.6.5","health":{)"));
  logs::engine::summary::Summary sum;
  sum.JSON = R"({"fight":1})";
  EXPECT_TRUE(h.c->PutLive(ctx, "r9", 1, {.Summary = &sum, .ElapsedMS = 5, .UpdatedAt = base::Time::FromUnixNanos(1'500'000'000)}));
  // The summary's JSON is embedded as an object, not quoted as a string. The timestamp follows
  // from 1,500,000,000 ns, which is 1.5s after the epoch.
  EXPECT_EQ(*h.http->sent.back().Body, R"({"summary":{"fight":1},"elapsed_ms":5,"updated_at":"1970-01-01T00:00:01.5Z"})");
  EXPECT_EQ(h.http->sent.back().Path, "/v1/reports/r9/fights/1/live");
}

TEST(Endpoints, AddonExchange) {
  const base::Context ctx;
  Harness h;
  // With no exports the call succeeds with zero stored and sends nothing, even though an outbox is
  // given.
  auto none = h.c->PostAddonExports(ctx, {}, addon::Outbox{.Body = "{}"});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Stored, 0);
  EXPECT_TRUE(h.http->sent.empty());
  // An outbox body that is not valid JSON is refused locally, so it cannot spoil the request it
  // would be embedded in.
  EXPECT_FALSE(h.c->PostAddonExports(ctx, {{"a", "b", "c", "d"}}, addon::Outbox{.Body = "{bad"}));
  EXPECT_TRUE(h.http->sent.empty());
  h.http->answers = {Answer(200, R"({"ok":true,"data":{"stored":1}})")};
  EXPECT_EQ(h.c->PostAddonExports(ctx, {{"a", "b", "c", "d"}}, std::nullopt)->Stored, 1);

  h.http->answers = {Answer(200, R"({"ok":true})")};
  auto empty = h.c->AddonInbox(ctx);
  ASSERT_TRUE(empty);
  // An envelope without data is an empty inbox with default values, not an error; data of the
  // wrong type, as in the next case, is one.
  EXPECT_EQ(empty->Format, 0);
  h.http->answers = {Answer(200, R"({"ok":true,"data":{"format":"x"}})")};
  EXPECT_TRUE(h.c->AddonInbox(ctx).error().message().starts_with("GET /v1/addon/inbox: decode data: "));
  // Calls through the interface to check that the client can stand in wherever an addon::API is
  // expected.
  addon::API& api = *h.c;
  h.http->answers = {Answer(200, R"({"ok":true,"data":{"format":3,"messages":[{"type":"ack","m":1}]}})")};
  EXPECT_EQ(api.AddonInbox(ctx)->Messages.size(), 1u);
}

}  // namespace
}  // namespace client
