/*
 * Talks to the service's HTTP API: it builds JSON bodies and fight bundles, sends requests and
 * turns answers into values or typed errors. An endpoint method checks its arguments, renders a
 * body and passes a RequestSpec to Do, which calls Attempt until it succeeds, fails for good or
 * runs out of attempts. Attempt unwraps the answer's envelope and hands its data to the spec's Out
 * function, which fills a local variable of the endpoint. Whether to retry follows from the kind
 * of error, so the way Attempt reports a failure matters to Do.
 */
#include "companion/internal/client/client.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/json.h"
#include "base/json_read.h"

namespace client {
namespace {

using base::json::Value;
constexpr base::json::FieldReader kRead("client");

// ---- text helpers ----

std::string Snippet(std::string_view body) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = body.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "empty response";
  const size_t e = body.find_last_not_of(kSpace);
  std::string_view t = body.substr(b, e - b + 1);
  // The limit counts bytes. A longer body keeps its first 2048 and gets an ellipsis, so a large
  // error page does not flood messages and logs.
  if (t.size() <= 2048) return std::string(t);
  std::string out(t.substr(0, 2048));
  out += "\u2026";
  return out;
}

// Seconds of a Retry-After header; a date, a negative number or any other text gives 0.
base::Duration ParseRetryAfter(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return base::Duration(0);
  // "+5" is read as 5. A lone "+" becomes empty here and gives 0 in the next test.
  if (v.front() == '+') v.remove_prefix(1);
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return base::Duration(0);
  }
  // Anything of more than six digits is far past the cap.
  if (v.size() > 6) return kMaxRetryAfter;
  // At most six digits are left, so the value is no more than 999999 and the conversion cannot
  // overflow.
  int64_t secs = 0;
  std::from_chars(v.data(), v.data() + v.size(), secs);
  return std::min<base::Duration>(std::chrono::seconds(secs), kMaxRetryAfter);
}

bool ValidToken(std::string_view t) {
  // Accepts the bytes 0x21 to 0x7e. Bytes from 0x80 up fail whether char is signed or not.
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

bool IsDeviceToken(std::string_view t) {
  return t.size() >= kDeviceTokenPrefix.size() && t.starts_with(kDeviceTokenPrefix);
}

std::string QueryEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte such as 0xC3 must shift to 12 and mask to 3, giving "%C3",
  // and must not become a negative index.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // A space becomes "+" as in form encoding, so a real plus is escaped as "%2B". "a b&c" gives
      // "a+b%26c".
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // A path keeps more characters than a query does, and a space becomes "%20" here. "/", "?",
    // "#" and "%" are escaped, so the text cannot leave its segment.
    const bool keep = std::isalnum(c) || std::string_view("-_.~!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                                             std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void WriteCharacter(base::json::Writer& w, const character::Character& c) { character::WriteJSON(w, c); }

// ---- answer decoding ----

base::Result<Value> DataObject(std::string_view data) {
  // With exceptions turned off, bad input comes back as a discarded value, which the next line
  // turns into an error.
  Value v = Value::parse(data, nullptr, false);
  if (v.is_discarded()) return base::Fail("invalid JSON");
  // Null counts as an object without fields, so it reaches the field readers the same way as "{}".
  if (v.is_null()) return Value::object();
  if (!v.is_object()) return base::Fail("not a JSON object");
  return v;
}

template <typename F>
std::function<base::Status(std::string_view)> ObjectOut(F fill) {
  // The returned function holds its own copy of fill, but the endpoints' fills refer to local
  // variables, so it must not be called after the endpoint returns.
  return [fill](std::string_view data) -> base::Status {
    auto v = DataObject(data);
    if (!v) return base::Fail(v.error());
    return fill(*v);
  };
}

// The token itself is kept out of the message, since errors end up in logs.
base::Error TokenNotDevice() { return base::Error("the API returned a token that is not a device token"); }

}  // namespace

// ---------------------------------------------------------------------------------------------------

std::string Error::Text() const {
  if (!RequestID.empty()) return fmt::format("api: {} {} (request {})", Status, Message, RequestID);
  return fmt::format("api: {} {}", Status, Message);
}

// Timeouts, rate limits and server failures may pass with time. Other statuses, such as 400 or
// 404, would most likely be answered the same way again.
bool Error::Retryable() const { return Status == 408 || Status == 429 || Status >= 500; }

bool Error::Refuses(std::string_view field) const {
  // Only a 400 that carries a non-empty text for the field counts; the same field under another
  // status does not.
  if (Status != 400) return false;
  auto it = Fields.find(std::string(field));
  return it != Fields.end() && !it->second.empty();
}

namespace {
// How an Error travels: itself, and the addon sync's two views of it.
struct Answered final : Error, addon::Reasoned, addon::Refusal {
  explicit Answered(Error e) : Error(std::move(e)) {}
  // The qualified name is needed: a plain Reason() would call this override again without end. The
  // same holds for Refuses below.
  std::string Reason() const override { return Error::Reason(); }
  bool Refuses(std::string_view field) const override { return Error::Refuses(field); }
};
}  // namespace

base::Error MakeError(Error e) {
  // The text is taken in its own statement because e is moved from in the next one, and the order
  // in which call arguments are evaluated is not fixed.
  std::string text = e.Text();
  return base::Error::WithDetail<Answered, Error, addon::Reasoned, addon::Refusal>(std::move(text),
                                                                                  Answered(std::move(e)));
}

const Error* AsError(const base::Error& err) { return err.As<Error>(); }

bool Retryable(const base::Error& err) {
  // A cancelled or expired context comes first, since trying again cannot help then. An API error
  // goes by its status, and whatever remains, such as a broken connection or an unreadable answer,
  // is retried.
  if (base::IsContextError(err)) return false;
  if (const Error* e = AsError(err)) return e->Retryable();
  return true;
}

bool Unauthorized(const base::Error& err) {
  const Error* e = AsError(err);
  // This also matches the 401 that Attempt makes itself when there is no usable token.
  return e != nullptr && (e->Status == 401 || e->Status == 403);
}

base::Duration Retry::Delay(int attempt, double fraction) const {
  if (attempt < 1) attempt = 1;
  const double base = static_cast<double>(Base.count());
  const double max = static_cast<double>(Max.count());
  // Doubles with each attempt, is capped at Max and only then scaled. With a Base of 1 s and a Max
  // of 30 s, attempt 4 gives 8 s and attempt 6 gives 30 s in place of 32; a fraction of 0.5 halves
  // either. Floating point keeps a high attempt number from overflowing.
  const double grown = base * std::pow(2.0, static_cast<double>(attempt - 1));
  const double d = std::min(grown, max) * fraction;
  // Written as a negation so that NaN also gives zero.
  if (!(d > 0)) return base::Duration(0);
  // Converting a double beyond the integer range is undefined. The largest int64_t rounds up to
  // 2^63 as a double, so equality has to be caught as well.
  if (d >= static_cast<double>(std::numeric_limits<int64_t>::max())) return base::Duration::max();
  return base::Duration(static_cast<int64_t>(d));
}

// Five attempts leave room for at most four waits, with upper bounds of 1, 2, 4 and 8 seconds
// before any Retry-After.
Retry DefaultRetry() { return Retry{5, std::chrono::seconds(1), std::chrono::seconds(30)}; }

std::string UserAgent(std::string_view version) { return "lumivarwexal-companion/" + std::string(version); }

std::string SHA256(std::string_view bytes) { return base::crypto::Sha256Hex(bytes); }

base::Result<std::string> PathSegment(std::string_view what, std::string_view id) {
  if (id.empty()) return base::Fail("the {} is empty", what);
  // Dot segments are refused because escaping leaves dots alone and URL handling would resolve
  // them to another path. The message names the kind of id and not its value.
  if (id == "." || id == ".." || id.find('/') != std::string_view::npos) {
    return base::Fail("the {} is not a valid path segment", what);
  }
  return PathEscape(id);
}

std::string DurationText(base::Duration d) {
  // The short form of a duration: hours and minutes when present, seconds with the fraction they need;
  // under a second the largest unit that keeps the value at least 1.
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  // Negated as an unsigned number, because the smallest int64_t has no positive counterpart.
  uint64_t u = ns < 0 ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (ns < 0) sign = "-";
  // Writes whole and rem as one decimal number. rem is padded to the given width and then loses
  // its trailing zeros: 1, 50 and 3 digits give "1.050" and then "1.05". rem must be below ten to
  // the power of digits, or the padding count would wrap around.
  auto frac = [](uint64_t whole, uint64_t rem, int digits) {
    std::string s = std::to_string(whole);
    if (rem == 0) return s;
    std::string f = std::to_string(rem);
    f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    return s + "." + f;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u / 1000, u % 1000, 3) + "\u00b5s";
  if (u < 1000000000) return sign + frac(u / 1000000, u % 1000000, 6) + "ms";
  const uint64_t secs = u / 1000000000, rem = u % 1000000000;
  // For 90.5 seconds, secs is 90 and rem is 500000000, so m is 1, s is 30 and the text is
  // "1m30.5s".
  const uint64_t h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes are written whenever hours are, so 3600 seconds give "1h0m0s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += frac(s, rem, 9) + "s";
  return out;
}

// ---- body encodings ----

std::string ClaimJSON(const client::Claim& c) {
  std::string out;
  base::json::Writer w(&out);
  w.BeginObject().Key("code").String(c.Code).Key("name").String(c.Name).Key("platform").String(c.Platform);
  w.EndObject();
  return out;
}

std::string CreateReportJSON(const client::CreateReport& r) {
  std::string out;
  base::json::Writer w(&out);
  w.BeginObject();
  // Empty title and zone are left out of the body, while visibility is written even when empty.
  if (!r.Title.empty()) w.Key("title").String(r.Title);
  w.Key("visibility").String(r.Visibility);
  if (!r.Zone.empty()) w.Key("zone").String(r.Zone);
  if (r.LoggingCharacter) {
    w.Key("logging_character");
    WriteCharacter(w, *r.LoggingCharacter);
  }
  w.EndObject();
  return out;
}

std::string UpdateReportJSON(const client::UpdateReport& u) {
  std::string out;
  base::json::Writer w(&out);
  w.BeginObject();
  // Without a character the body is "{}".
  if (u.LoggingCharacter) {
    w.Key("logging_character");
    WriteCharacter(w, *u.LoggingCharacter);
  }
  w.EndObject();
  return out;
}

std::string LiveJSON(const client::Live& l) {
  std::string out;
  base::json::Writer w(&out);
  w.BeginObject().Key("summary");
  if (l.Summary != nullptr && !l.Summary->JSON.empty()) {
    // Inserted as it stands, without a check here, so the summary must already hold exactly one
    // valid JSON value. A missing or empty one is written as null to keep the document well
    // formed.
    w.Raw(l.Summary->JSON);
  } else {
    w.Null();
  }
  w.Key("elapsed_ms").Int(l.ElapsedMS).Key("updated_at").String(l.UpdatedAt.RFC3339());
  w.EndObject();
  return out;
}

std::string CompleteJSON(const client::Complete& c) {
  std::string out;
  base::json::Writer w(&out);
  w.BeginObject().Key("final_offset").Int(c.FinalOffset).Key("engine_version").String(c.EngineVersion);
  w.Key("health");
  logs::engine::session::WriteJSON(w, c.Health);
  w.EndObject();
  return out;
}

std::string RawRangeJSON(const RawRange& r) {
  std::string out;
  base::json::Writer w(&out);
  w.BeginObject().Key("start_offset").Int(r.StartOffset).Key("end_offset").Int(r.EndOffset);
  w.Key("sha256").String(r.SHA256).EndObject();
  return out;
}

// ---- fight bundles ----

std::vector<MetricsRow> MetricsRowsOf(const logs::engine::fight::Fight& fight,
                                      const logs::engine::summary::Summary& summary) {
  std::vector<MetricsRow> rows;
  rows.reserve(summary.Roster.size());
  // The facts of the fight and the summary's duration are repeated in each row, so a row can be
  // read without the others.
  for (const auto& r : summary.Roster) {
    rows.push_back(MetricsRow{
        .PlayerGUID = r.GUID,
        .Name = r.Name,
        .Class = r.Class,
        .Spec = r.Spec,
        .Role = r.Role,
        .ItemLevel = r.ItemLevel,
        .MetricDPS = r.DPS,
        .MetricHPS = r.HPS,
        .DamageTaken = r.DamageTaken,
        .ActiveMS = r.ActiveMS,
        .Deaths = r.Deaths,
        .EncounterID = fight.EncounterID,
        .Difficulty = fight.Difficulty,
        .Size = fight.Size,
        .DurationMS = summary.DurationMS,
        .Kill = fight.Kill,
    });
  }
  return rows;
}

std::string MetricsJSON(const std::vector<MetricsRow>& rows) {
  std::string out;
  base::json::Writer w(&out);
  w.BeginArray();
  for (const MetricsRow& m : rows) {
    w.BeginObject();
    w.Key("player_guid").String(m.PlayerGUID).Key("name").String(m.Name).Key("class").String(m.Class);
    w.Key("spec").String(m.Spec).Key("role").String(m.Role).Key("ilvl").Int(m.ItemLevel);
    w.Key("metric_dps").Double(m.MetricDPS).Key("metric_hps").Double(m.MetricHPS);
    w.Key("damage_taken").Int(m.DamageTaken).Key("active_ms").Int(m.ActiveMS).Key("deaths").Int(m.Deaths);
    w.Key("encounter_id").Int(m.EncounterID).Key("difficulty").Int(m.Difficulty).Key("size").Int(m.Size);
    w.Key("duration_ms").Int(m.DurationMS).Key("kill").Bool(m.Kill);
    w.EndObject();
  }
  w.EndArray();
  return out;
}

base::Result<FightBundle::Encoded> FightBundle::Encode() const {
  for (const MetricsRow& m : Metrics) {
    // JSON has no form for NaN or infinity, so this has to come before MetricsJSON writes the
    // rates. The message names the player whose row is at fault.
    if (!std::isfinite(m.MetricDPS) || !std::isfinite(m.MetricHPS)) {
      return base::Fail("fight bundle: metrics: {}: a rate is not a finite number", m.PlayerGUID);
    }
  }
  const std::string metrics = MetricsJSON(Metrics);
  const std::string raw = RawRangeJSON(Raw);
  const std::string dash = "--" + std::string(kBundleBoundary);
  const std::pair<std::string_view, std::string_view> parts[] = {
      {"summary", Summary}, {"events", Events}, {"metrics", metrics}, {"raw_range", raw}};
  for (const auto& [name, content] : parts) {
    // "--boundary" at the start of a line of the content (for readers that split lines at CR, LF or
    // CR LF alike) would end the part early and corrupt the document.
    for (size_t at = content.find(dash); at != std::string_view::npos; at = content.find(dash, at + 1)) {
      // Position 0 counts as a line start, because the content follows the blank line after the
      // part's headers. The same text in the middle of a line is let through.
      if (at == 0 || content[at - 1] == '\r' || content[at - 1] == '\n') {
        return base::Fail("fight bundle: the {} part holds the boundary line", name);
      }
    }
  }
  Encoded e;
  e.ContentType = "multipart/form-data; boundary=" + std::string(kBundleBoundary);
  std::string& b = e.Bytes;
  // 512 bytes leave room for the delimiters and part headers, to spare a large bundle repeated
  // copying while it grows.
  b.reserve(Summary.size() + Events.size() + metrics.size() + raw.size() + 512);
  b += dash + "\r\nContent-Disposition: form-data; name=\"summary\"\r\n\r\n";
  b += Summary;
  // This newline becomes part of the content that a reader gets back, while the "\r\n" before the
  // next delimiter does not.
  b += "\n";
  b += "\r\n" + dash +
       "\r\nContent-Disposition: form-data; name=\"events\"; filename=\"events.parquet\"\r\n"
       "Content-Type: application/octet-stream\r\n\r\n";
  // No newline is added here: a Parquet file is read from its end, where extra bytes would hide
  // the footer.
  b += Events;
  b += "\r\n" + dash + "\r\nContent-Disposition: form-data; name=\"metrics\"\r\n\r\n";
  b += metrics;
  b += "\n";
  b += "\r\n" + dash + "\r\nContent-Disposition: form-data; name=\"raw_range\"\r\n\r\n";
  b += raw;
  b += "\n";
  // The two dashes after the boundary mark the end of the whole document.
  b += "\r\n" + dash + "--\r\n";
  return e;
}

// ---------------------------------------------------------------------------------------------------
// Client

Client::Client(Options options, std::string base) : o_(std::move(options)), base_(std::move(base)) {
  // Relies on New having filled in a logger when the caller gave none.
  log_ = o_.Log->With({{"component", "client"}});
}

base::Result<std::unique_ptr<Client>> Client::New(Options o) {
  // Works on a copy, so the messages below can quote the address as the caller wrote it. Trailing
  // slashes are dropped because request paths start with one.
  std::string base = o.BaseURL;
  if (base.empty()) return base::Fail("client: base URL is empty");
  while (!base.empty() && base.back() == '/') base.pop_back();
  // A URL the client can send to: a scheme of http or https, a host, and no query or fragment.
  const size_t scheme_end = base.find("://");
  if (scheme_end == std::string::npos) {
    return base::Fail("client: base URL: parse \"{}\": missing scheme or host", o.BaseURL);
  }
  std::string scheme = base.substr(0, scheme_end);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string_view rest = std::string_view(base).substr(scheme_end + 3);
  const std::string_view host = rest.substr(0, rest.find('/'));
  // Attempt appends the path by plain concatenation, so a "?" or "#" in the base would turn each
  // path into part of a query or fragment.
  if ((scheme != "http" && scheme != "https") || host.empty() ||
      base.find_first_of("?# \t\r\n") != std::string::npos) {
    return base::Fail("client: base URL: parse \"{}\": not an http or https address", o.BaseURL);
  }
  // From here on each missing option gets a default, so the other methods can call the transport,
  // token, sleep and fraction functions without testing them.
  if (!o.HTTP) o.HTTP = NewCurlTransport();
  // With an empty token, requests that need one fail with a 401 before they are sent.
  if (!o.Token) o.Token = [] { return std::string(); };
  if (o.Retry.MaxAttempts == 0) o.Retry = DefaultRetry();
  if (!o.Log) o.Log = base::log::Logger(std::make_shared<base::log::StderrSink>());
  if (!o.Sleep) o.Sleep = [](const base::Context& ctx, base::Duration d) { return ctx.Sleep(d); };
  if (!o.Frac) {
    // A std::function must be copyable and a mutex is not, so the generator and its lock sit
    // behind a shared pointer and all copies share one sequence. The lock allows calls from
    // several threads.
    auto rng = std::make_shared<std::pair<std::mutex, std::mt19937_64>>();
    rng->second.seed(std::random_device{}());
    o.Frac = [rng] {
      std::lock_guard lock(rng->first);
      return std::uniform_real_distribution<double>(0.0, 1.0)(rng->second);
    };
  }
  return std::unique_ptr<Client>(new Client(std::move(o), std::move(base)));
}

namespace {
// A line break or NUL in a header would end it early and start another: refused before any request.
base::Status CheckHeaders(const RequestSpec& spec) {
  for (const auto& [n, v] : spec.Headers) {
    // The explicit lengths are needed because the sets contain a NUL, which would otherwise end
    // the literal. Names are held to more than values: a colon or a space would change where the
    // name ends.
    if (n.empty() || n.find_first_of(std::string_view("\r\n\0: ", 5)) != std::string::npos ||
        v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return base::Fail("{} {}: the header {} holds a line break", spec.Method, spec.Path, n);
    }
  }
  if (spec.ContentType.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return base::Fail("{} {}: the content type holds a line break", spec.Method, spec.Path);
  }
  return base::Ok();
}
}  // namespace

// One sending and one reading of the answer, without a retry. Success gives the HTTP status, which
// lets PutFight and PutRaw tell a 200 from other success codes. A refusal by the service becomes
// an Error with its status, on which Do bases its decision.
base::Result<int> Client::Attempt(const base::Context& ctx, const RequestSpec& spec) {
  if (auto st = CheckHeaders(spec); !st) return base::Fail(st.error());
  HTTPRequest req;
  req.Method = spec.Method;
  req.Path = spec.Path;
  req.URL = base_ + spec.Path;
  if (!spec.Query.empty()) {
    std::string q;
    for (const auto& [name, values] : spec.Query) {
      for (const auto& v : values) {
        if (!q.empty()) q += '&';
        // A name with several values is repeated, once for each: "a=1&a=2".
        q += QueryEncode(name) + "=" + QueryEncode(v);
      }
    }
    req.URL += "?" + q;
  }
  req.Body = spec.Body;
  // A later header replaces an earlier one of the same name and takes its place at the end.
  auto set = [&req](std::string_view name, std::string value) {
    std::erase_if(req.Headers, [name](const auto& h) {
      return h.first.size() == name.size() &&
             std::equal(h.first.begin(), h.first.end(), name.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
             });
    });
    req.Headers.emplace_back(std::string(name), std::move(value));
  };
  if (!spec.ContentType.empty()) set("Content-Type", spec.ContentType);
  // The order decides who wins. The spec's headers can replace the content type, while Accept,
  // User-Agent and Authorization are set later and replace a spec header of the same name.
  for (const auto& [n, v] : spec.Headers) set(n, v);
  set("Accept", "application/json");
  if (!o_.UserAgent.empty()) set("User-Agent", o_.UserAgent);
  if (!spec.NoAuth) {
    // Read anew for each attempt, so a token that changes between two tries is picked up.
    const std::string token = o_.Token();
    // A token that is not printable ASCII without blanks could break the header; treat it as none.
    if (!ValidToken(token)) return base::Fail(MakeError(Error{.Status = 401, .Message = std::string(kNotPaired)}));
    set("Authorization", "Bearer " + token);
  }
  const size_t body_size = spec.Body ? spec.Body->size() : 0;
  req.Timeout = o_.Limits.Timeout;
  // Only large bodies get extra time, in proportion to their size: at a rate of 1,000,000 bytes a
  // second, 30,000,000 bytes add 30 seconds. A rate of zero adds nothing and avoids a division by
  // zero.
  if (body_size > o_.Limits.UploadAbove) {
    if (o_.Limits.UploadRate > 0) {
      req.Timeout += std::chrono::duration_cast<base::Duration>(
          std::chrono::duration<double>(static_cast<double>(body_size) / static_cast<double>(o_.Limits.UploadRate)));
    }
    req.LowSpeedLimit = o_.Limits.LowSpeedLimit;
    req.LowSpeedTime = o_.Limits.LowSpeedTime;
  }

  auto sent = o_.HTTP->Send(ctx, req);
  if (!sent) return base::Fail(base::Wrapf(sent.error(), "{} {}", spec.Method, spec.Path));
  HTTPResponse& resp = *sent;
  const int status = resp.Status;
  // A 204 has no body, so reading it as an envelope would fail. The spec's Out is not called.
  if (status == 204) return status;

  Value env = Value::parse(resp.Body, nullptr, false);
  const bool parsed = !env.is_discarded() && env.is_object();
  bool ok = false;
  const Value* error = nullptr;
  if (parsed) {
    auto it = env.find("ok");
    // Only the JSON value true counts; the text "true" or a number does not.
    ok = it != env.end() && it->is_boolean() && it->get<bool>();
    auto e = env.find("error");
    // Points into env, which must stay unchanged while the pointer is in use.
    if (e != env.end() && e->is_object()) error = &*e;
  }
  // Two kinds of answer end up here: one that is not a JSON object, and an object with neither a
  // true "ok" nor an error object.
  if (!parsed || (!ok && error == nullptr)) {
    if (status >= 200 && status <= 299) {
      // A success status whose answer is no envelope at all (a proxy's page, a cut answer) is not
      // taken for an accepted request.
      if (!parsed) {
        return base::Fail("{} {}: status {}: the answer is not an API envelope: {}", spec.Method, spec.Path,
                          status, Snippet(resp.Body));
      }
      return status;
    }
    // A gateway's HTML page with status 502 becomes an Error with that status and a piece of the
    // page, so it is retried like a 502 from the service itself.
    return base::Fail(MakeError(Error{.Status = status, .Message = Snippet(resp.Body),
                                      .RetryAfter = ParseRetryAfter(resp.RetryAfter)}));
  }
  std::string request_id;
  if (auto it = env.find("request_id"); it != env.end() && it->is_string()) request_id = it->get<std::string>();
  // An envelope that reports an error is a failure even under a success status. Such an error is
  // not retried, because Retryable goes by the status.
  if (!ok) {
    Error e{.Status = status, .RequestID = request_id, .RetryAfter = ParseRetryAfter(resp.RetryAfter)};
    if (auto m = error->find("message"); m != error->end() && m->is_string()) e.Message = m->get<std::string>();
    if (auto f = error->find("fields"); f != error->end() && f->is_object()) {
      for (auto it = f->begin(); it != f->end(); ++it) {
        // Field messages that are not text are skipped and do not fail the decoding.
        if (it.value().is_string()) e.Fields[it.key()] = it.value().get<std::string>();
      }
    }
    return base::Fail(MakeError(std::move(e)));
  }
  if (spec.Out) {
    auto d = env.find("data");
    // Without data, or with null, Out is not called and the endpoint's variable keeps its
    // defaults. That is why endpoints which need an id or a token test for it after Do.
    if (d != env.end() && !d->is_null()) {
      if (auto st = spec.Out(d->dump()); !st) {
        return base::Fail(base::Wrapf(st.error(), "{} {}: decode data", spec.Method, spec.Path));
      }
    }
  }
  return status;
}

base::Result<int> Client::Do(const base::Context& ctx, const RequestSpec& spec) {
  // Attempt makes the same check, but its failure carries no status and would count as retryable.
  // Checking here keeps a bad header from being tried again and again with waits in between.
  if (auto st = CheckHeaders(spec); !st) return base::Fail(st.error());
  for (int n = 1;; ++n) {
    auto r = Attempt(ctx, spec);
    if (r) return r;
    const base::Error& err = r.error();
    // The last error is returned as it came, so AsError still finds its status. A lost answer is
    // retried too, so the service may see the same request more than once.
    if (!Retryable(err) || n >= o_.Retry.MaxAttempts) return r;
    base::Duration wait = o_.Retry.Delay(n, o_.Frac());
    // The service's Retry-After can lengthen the wait but not shorten it: with a computed 0.5 s
    // and a header of 10 s the wait is 10 s, unless kMaxRetryAfter is lower.
    if (const Error* e = AsError(err)) wait = std::max(wait, std::min(e->RetryAfter, kMaxRetryAfter));
    log_.Warn("retrying", {{"method", spec.Method},
                           {"path", spec.Path},
                           {"attempt", n},
                           {"in", DurationText(wait)},
                           {"err", err}});
    // Both errors are joined, so the reason for the retry is not lost behind the cancellation.
    if (auto st = o_.Sleep(ctx, wait); !st) return base::Fail(base::Join({err, st.error()}));
    // Asked again because a Sleep function given in the options may return without an error
    // although the context has ended.
    if (auto done = ctx.Err()) return base::Fail(base::Join({err, *done}));
  }
}

// ---- endpoints ----

namespace {
std::string JSONType() { return "application/json"; }
}  // namespace

base::Result<Device> Client::Claim(const base::Context& ctx, const client::Claim& claim) {
  if (claim.Code.empty()) return base::Fail("the pairing code is empty");
  const std::string body = ClaimJSON(claim);
  Device d;
  // Sent without authorization, because a device gets its token only through this answer.
  auto r = Do(ctx, {.Method = "POST", .Path = "/v1/devices/claim", .Body = body, .ContentType = JSONType(),
                    .NoAuth = true, .Out = ObjectOut([&d](const Value& v) -> base::Status {
                      if (auto s = kRead.String(v, "device_id", &d.DeviceID); !s) return s;
                      if (auto s = kRead.String(v, "token", &d.Token); !s) return s;
                      return kRead.String(v, "account_label", &d.AccountLabel);
                    })});
  if (!r) return base::Fail(r.error());
  // Also catches an answer without data, which leaves the token empty.
  if (!IsDeviceToken(d.Token)) return base::Fail(TokenNotDevice());
  return d;
}

base::Result<client::Connect> Client::Connect(const base::Context& ctx, const ConnectRequest& request) {
  std::string body;
  {
    base::json::Writer w(&body);
    w.BeginObject().Key("name").String(request.Name).Key("platform").String(request.Platform).EndObject();
  }
  client::Connect c;
  auto r = Do(ctx, {.Method = "POST", .Path = "/v1/devices/connect", .Body = body, .ContentType = JSONType(),
                    .NoAuth = true, .Out = ObjectOut([&c](const Value& v) -> base::Status {
                      if (auto s = kRead.String(v, "connect_id", &c.ConnectID); !s) return s;
                      if (auto s = kRead.String(v, "user_code", &c.UserCode); !s) return s;
                      if (auto s = kRead.String(v, "url", &c.URL); !s) return s;
                      if (auto s = kRead.Int(v, "expires_in", &c.ExpiresIn); !s) return s;
                      return kRead.Int(v, "interval", &c.Interval);
                    })});
  if (!r) return base::Fail(r.error());
  // An answer without data leaves these empty as well, and pairing cannot go on without any one of
  // them.
  if (c.ConnectID.empty() || c.UserCode.empty() || c.URL.empty()) {
    return base::Fail("the API answered a connect without an id, a code and a link");
  }
  // An interval of zero or less would have the caller poll without a pause.
  if (c.Interval <= 0) c.Interval = 2;
  return c;
}

base::Result<ConnectState> Client::ConnectStatus(const base::Context& ctx, std::string_view connect_id) {
  if (connect_id.empty()) return base::Fail("the connect id is empty");
  auto seg = PathSegment("connect id", connect_id);
  if (!seg) return base::Fail(seg.error());
  ConnectState st;
  auto r = Do(ctx, {.Method = "GET", .Path = "/v1/devices/connect/" + *seg, .NoAuth = true,
                    .Out = ObjectOut([&st](const Value& v) -> base::Status {
                      if (auto s = kRead.String(v, "status", &st.Status); !s) return s;
                      if (auto s = kRead.String(v, "device_id", &st.DeviceID); !s) return s;
                      if (auto s = kRead.String(v, "token", &st.Token); !s) return s;
                      return kRead.String(v, "account_label", &st.AccountLabel);
                    })});
  if (!r) {
    // Two refusals are ordinary outcomes while polling, so they are returned as states and not as
    // errors. Neither status is retryable, so Do hands them back at once.
    if (const Error* e = AsError(r.error())) {
      if (e->Status == 404) return ConnectState{.Status = "expired"};
      if (e->Status == 410) return ConnectState{.Status = "used"};
    }
    return base::Fail(r.error());
  }
  // A token is demanded only once the state is "approved"; in other states it may be missing.
  if (st.Status == "approved" && !IsDeviceToken(st.Token)) return base::Fail(TokenNotDevice());
  return st;
}

base::Status Client::RevokeSelf(const base::Context& ctx) {
  auto r = Do(ctx, {.Method = "DELETE", .Path = "/v1/devices/self"});
  if (!r) {
    // A device the service no longer accepts has nothing left to revoke, so 401 counts as done.
    // The same goes for a missing token, where nothing is sent at all. A 403 stays a failure.
    if (const Error* e = AsError(r.error()); e != nullptr && e->Status == 401) return base::Ok();
    return base::Fail(r.error());
  }
  return base::Ok();
}

base::Status Client::ReportAddons(const base::Context& ctx, const std::vector<InstalledAddon>& addons) {
  std::string body;
  base::json::Writer w(&body);
  // An empty list is still sent, as {"addons":[]}.
  w.BeginObject().Key("addons").BeginArray();
  for (const auto& a : addons) {
    w.BeginObject().Key("folder").String(a.Folder).Key("version").String(a.Version).EndObject();
  }
  w.EndArray().EndObject();
  auto r = Do(ctx, {.Method = "PUT", .Path = "/v1/devices/self/addons", .Body = body, .ContentType = JSONType()});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<addon::Inbox> Client::AddonInbox(const base::Context& ctx) {
  addon::Inbox inbox;
  // The inbox has its own reader that takes the raw text, so ObjectOut is not used. The result is
  // assigned only after the whole document has been read.
  auto r = Do(ctx, {.Method = "GET", .Path = "/v1/addon/inbox", .Out = [&inbox](std::string_view data) -> base::Status {
                      auto in = addon::Inbox::FromJSON(data);
                      if (!in) return base::Fail(in.error());
                      inbox = std::move(*in);
                      return base::Ok();
                    }});
  if (!r) return base::Fail(r.error());
  return inbox;
}

base::Result<addon::ExportsResult> Client::PostAddonExports(const base::Context& ctx,
                                                            const std::vector<addon::Export>& exports,
                                                            const std::optional<addon::Outbox>& outbox) {
  // Nothing is sent without exports, even when an outbox is given.
  if (exports.empty()) return addon::ExportsResult{};
  auto body = addon::ExportsBody(exports, outbox);
  if (!body) return base::Fail(body.error());
  addon::ExportsResult result;
  auto r = Do(ctx, {.Method = "POST", .Path = "/v1/addon/exports", .Body = *body, .ContentType = JSONType(),
                    .Out = [&result](std::string_view data) -> base::Status {
                      auto er = addon::ExportsResultFromJSON(data);
                      if (!er) return base::Fail(er.error());
                      result = std::move(*er);
                      return base::Ok();
                    }});
  if (!r) return base::Fail(r.error());
  return result;
}

base::Result<client::Report> Client::CreateReport(const base::Context& ctx, const client::CreateReport& report) {
  const std::string body = CreateReportJSON(report);
  client::Report rep;
  auto r = Do(ctx, {.Method = "POST", .Path = "/v1/reports", .Body = body, .ContentType = JSONType(),
                    .Out = ObjectOut([&rep](const Value& v) -> base::Status {
                      if (auto s = kRead.String(v, "id", &rep.ID); !s) return s;
                      return kRead.Time(v, "created_at", &rep.CreatedAt);
                    })});
  if (!r) return base::Fail(r.error());
  // The id is part of the path in later calls about the report, so an answer without one is of no
  // use.
  if (rep.ID.empty()) return base::Fail("POST /v1/reports: the response carried no report id");
  return rep;
}

base::Status Client::UpdateReport(const base::Context& ctx, std::string_view report_id,
                                  const client::UpdateReport& update) {
  auto seg = PathSegment("report id", report_id);
  if (!seg) return base::Fail(seg.error());
  const std::string body = UpdateReportJSON(update);
  auto r = Do(ctx, {.Method = "PATCH", .Path = "/v1/reports/" + *seg, .Body = body, .ContentType = JSONType()});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<Stored> Client::PutFight(const base::Context& ctx, std::string_view report_id, int64_t fight_index,
                                      std::string_view content_type, std::string_view bundle) {
  auto seg = PathSegment("report id", report_id);
  if (!seg) return base::Fail(seg.error());
  // content_type has to be the one Encode returned with the bundle, since it names the boundary by
  // which the parts are found.
  auto r = Do(ctx, {.Method = "PUT", .Path = fmt::format("/v1/reports/{}/fights/{}", *seg, fight_index),
                    .Body = bundle, .ContentType = std::string(content_type)});
  if (!r) return base::Fail(r.error());
  // Status 200 is taken to mean that the service had the fight already, and any other success that
  // it was stored by this call. A retry after a lost answer can therefore end in AlreadyHeld.
  return *r == 200 ? AlreadyHeld : StoredNow;
}

base::Status Client::PutLive(const base::Context& ctx, std::string_view report_id, int64_t fight_index,
                             const client::Live& live) {
  auto seg = PathSegment("report id", report_id);
  if (!seg) return base::Fail(seg.error());
  const std::string body = LiveJSON(live);
  auto r = Do(ctx, {.Method = "PUT", .Path = fmt::format("/v1/reports/{}/fights/{}/live", *seg, fight_index),
                    .Body = body, .ContentType = JSONType()});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Status Client::Heartbeat(const base::Context& ctx, std::string_view report_id) {
  auto seg = PathSegment("report id", report_id);
  if (!seg) return base::Fail(seg.error());
  // Calls Attempt and not Do, so a failed heartbeat returns at once without waits or retries.
  auto r = Attempt(ctx, {.Method = "POST", .Path = "/v1/reports/" + *seg + "/heartbeat"});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<Stored> Client::PutRaw(const base::Context& ctx, std::string_view report_id, int64_t offset,
                                    std::string_view sha256, std::string_view chunk) {
  auto seg = PathSegment("report id", report_id);
  if (!seg) return base::Fail(seg.error());
  // The body is the bare chunk, so its offset travels in the query and its digest in a header. The
  // digest is sent as given and is not compared with the chunk here.
  auto r = Do(ctx, {.Method = "PUT", .Path = "/v1/reports/" + *seg + "/raw",
                    .Query = {{"offset", {std::to_string(offset)}}}, .Body = chunk,
                    .ContentType = "application/zstd", .Headers = {{"X-Raw-SHA256", std::string(sha256)}}});
  if (!r) return base::Fail(r.error());
  return *r == 200 ? AlreadyHeld : StoredNow;
}

base::Status Client::Complete(const base::Context& ctx, std::string_view report_id,
                              const client::Complete& complete) {
  auto seg = PathSegment("report id", report_id);
  if (!seg) return base::Fail(seg.error());
  // Rendered once before Do, so each retry sends the same bytes.
  const std::string body = CompleteJSON(complete);
  auto r = Do(ctx, {.Method = "POST", .Path = "/v1/reports/" + *seg + "/complete", .Body = body,
                    .ContentType = JSONType()});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace client
