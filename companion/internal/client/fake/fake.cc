/*
 * Runs an HTTP server on a loopback port that plays the service for a client under test. Each
 * request passes through one function: it is recorded, then answered from a matching script or
 * else by the default routes, then possibly delayed or held, and at last written out. The default
 * routes check the body and keep what they accept in maps and lists that tests read back as copies
 * or as one JSON dump. One mutex guards the scripts, records and stored uploads, and one condition
 * variable wakes waiting requests on release or stop. Stopping must wake those requests before it
 * joins the server thread.
 */
#include "companion/internal/client/fake/fake.h"

#include <strings.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"

namespace client::fake {
namespace {

using Json = nlohmann::ordered_json;

// Carries the real multipart type from the pre-routing handler to the serve function, which puts
// it back under Content-Type and leaves this header out of the record.
constexpr const char* kHiddenType = "X-Fake-Multipart-Content-Type";

// The sizes are compared first because strncasecmp is bounded by a.size() alone, and a string_view
// need not end in a zero byte.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Null data leaves the "data" key out altogether, so a plain success is just "ok" and a request
// id.
std::string Ok(const Json& data = nullptr) {
  Json env = {{"ok", true}};
  if (!data.is_null()) env["data"] = data;
  env["request_id"] = "fake-" + base::crypto::RandomHex(4);
  return env.dump();
}

// The fields object maps the name of a bad field to a short reason, such as {"code": "required"};
// without it the key is left out.
Reply Refuse(int status, std::string_view message, const Json& fields = nullptr) {
  Json err = {{"message", message}};
  if (!fields.is_null()) err["fields"] = fields;
  Json env = {{"ok", false}, {"error", err}, {"request_id", "fake-" + base::crypto::RandomHex(4)}};
  return Reply{.Status = status, .Body = env.dump()};
}

// Drops one leading slash and cuts at each further one: "/v1/reports" gives "v1" and "reports".
// Because the loop also runs at i == size, a trailing slash yields an empty last segment, so
// "/v1/reports/" has three segments and does not match a two-segment route.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Takes digits only, so a sign, a space or an empty string gives no value. The limit of 18 digits
// keeps the sum below the int64_t maximum of about 9.2e18, so the multiplication cannot overflow.
std::optional<int64_t> Number(const std::string& s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Relies on the content size in the frame header, so a frame written without one is refused even
// if it is otherwise valid. Sizes above 256 MiB are refused before the buffer is allocated.
std::optional<std::string> Decompress(std::string_view frame) {
  const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > (256u << 20)) {
    return std::nullopt;
  }
  std::string out(size, '\0');
  const size_t n = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
  // A frame that yields fewer bytes than its header promised is refused too; otherwise the result
  // would end in leftover zero bytes.
  if (ZSTD_isError(n) || n != size) return std::nullopt;
  return out;
}

}  // namespace

// Returns a list rather than the first match so that callers can insist on exactly one value, as
// the token, hash and fight bundle checks do.
std::vector<std::string> Request::Header(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : Headers) {
    if (SameName(n, name)) out.push_back(v);
  }
  return out;
}

// Finds the parameter by its lower-case name. For "multipart/form-data; boundary=abc; x=1" it
// returns "abc"; a quoted value runs to the next quote and may hold spaces or semicolons.
std::string BoundaryOf(std::string_view content_type) {
  const size_t at = content_type.find("boundary=");
  if (at == std::string_view::npos) return "";
  // 9 is the length of "boundary=".
  std::string_view b = content_type.substr(at + 9);
  if (!b.empty() && b.front() == '"') {
    b.remove_prefix(1);
    b = b.substr(0, b.find('"'));
  } else {
    b = b.substr(0, b.find_first_of("; \t"));
  }
  return std::string(b);
}

// Moves pos from delimiter to delimiter. With boundary "b", the body starts with "--b", so pos
// begins at 3; later delimiters are "\r\n--b", whose line break belongs to the delimiter and not
// to the part's content. Any departure from this layout fails the whole body, and no parts are
// returned.
base::Result<std::vector<Part>> ParseMultipart(std::string_view body, std::string_view boundary) {
  if (boundary.empty()) return base::Fail("multipart: no boundary");
  const std::string first = "--" + std::string(boundary);
  const std::string delim = "\r\n" + first;
  // Text before the first boundary is not accepted.
  if (!body.starts_with(first)) return base::Fail("multipart: the body does not begin with the boundary");
  size_t pos = first.size();
  std::vector<Part> parts;
  while (true) {
    // After a delimiter: "--" ends the document, CR LF begins a part.
    if (body.substr(pos, 2) == "--") {
      // Exactly one line end must follow the closing "--"; a body that stops right after it is
      // refused as well.
      if (body.substr(pos + 2) != "\r\n") return base::Fail("multipart: bytes after the closing delimiter");
      return parts;
    }
    if (body.substr(pos, 2) != "\r\n") return base::Fail("multipart: a delimiter not followed by a line end");
    pos += 2;
    const size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return base::Fail("multipart: a part without a header end");
    Part part;
    std::string_view head = body.substr(pos, head_end - pos);
    while (!head.empty()) {
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      // The last header line has no line end of its own, since head stops before the blank line;
      // then eol is npos and head becomes empty, which ends the loop.
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) return base::Fail("multipart: a header line without a colon");
      std::string name(line.substr(0, colon));
      // Only the first colon splits the line, so a value may contain more of them.
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      part.Headers.emplace_back(name, std::string(value));
      if (SameName(name, "Content-Disposition")) {
        auto param = [&](std::string_view key) -> std::string {
          const std::string k = std::string(key) + "=\"";
          size_t at = value.find(k);
          // A match counts only after a space or semicolon. Otherwise looking for name=" would
          // stop inside filename=" when the file name comes first.
          while (at != std::string_view::npos && at > 0 && value[at - 1] != ' ' && value[at - 1] != ';') {
            at = value.find(k, at + 1);
          }
          if (at == std::string_view::npos) return "";
          const size_t start = at + k.size();
          // Without a closing quote, npos - start is still a huge length, so substr returns the
          // rest of the value. Backslash escapes are not interpreted.
          return std::string(value.substr(start, value.find('"', start) - start));
        };
        if (!value.starts_with("form-data")) return base::Fail("multipart: a disposition not of form-data");
        part.Name = param("name");
        part.FileName = param("filename");
      }
    }
    const size_t content_start = head_end + 4;
    // The search starts right at the content, so an empty part is found with length 0. The content
    // may hold line breaks and binary bytes, but not the delimiter itself.
    const size_t end = body.find(delim, content_start);
    if (end == std::string_view::npos) return base::Fail("multipart: a part without a closing delimiter");
    part.Content = std::string(body.substr(content_start, end - content_start));
    parts.push_back(std::move(part));
    // Leaves pos just after a delimiter, the same state as before the first round.
    pos = end + delim.size();
  }
}

// ---------------------------------------------------------------------------------------------------

Server::Server() : http_(std::make_unique<httplib::Server>()) {
  http_->set_keep_alive_max_count(1000);
  http_->set_read_timeout(std::chrono::seconds(30));
  http_->set_write_timeout(std::chrono::seconds(30));
  // A held or delayed request blocks its worker thread, so the pool size limits how many can wait
  // at the same time.
  http_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  auto serve = [this](const httplib::Request& hreq, std::string hbody, httplib::Response& hres) {
    Request r;
    r.Method = hreq.method;
    r.Target = hreq.target;
    // Scripts and routes both match on this path. For "/v1/reports/r1/raw?offset=5" it is
    // "/v1/reports/r1/raw"; without a "?" find gives npos and the whole target is kept.
    r.Path = hreq.target.substr(0, hreq.target.find('?'));
    for (const auto& [k, v] : hreq.params) r.Query[k] = v;
    for (const auto& [k, v] : hreq.headers) {
      // httplib adds these itself for its handlers; they did not come from the client.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      if (k == kHiddenType) continue;
      if (SameName(k, "Content-Type") && hreq.has_header(kHiddenType)) {
        r.Headers.emplace_back(k, hreq.get_header_value(kHiddenType));
        continue;
      }
      r.Headers.emplace_back(k, v);
    }
    r.Body = std::move(hbody);
    r.RemotePort = hreq.remote_port;
    std::optional<Reply> reply;
    {
      // The lock covers only the recording. The steps below take mu_ themselves, and it is not
      // recursive, so holding it on would deadlock.
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      // Clears the recorded copy only; r keeps its body for the routes below.
      if (!keep_bodies_) requests_.back().Body.clear();
    }
    // Answered before scripts are looked up, so this route cannot be scripted. The request has
    // already been recorded and is counted in its own dump.
    if (r.Method == "GET" && r.Path == "/_fake/state") {
      hres.status = 200;
      hres.set_content(DumpJSON(), "application/json");
      return;
    }
    // A scripted answer replaces the default route completely: an upload answered this way is not
    // checked or stored.
    reply = scripted(r.Method, r.Path);
    Reply out = reply ? std::move(*reply) : serveDefault(r);
    wait(out);
    if (out.Drop) {
      hres.status = out.Status;
      // Announces 1024 bytes and then fails on the first call for data, which makes httplib break
      // off the response and close the connection.
      hres.set_content_provider(
          1024, "application/octet-stream", [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    hres.status = out.Status;
    if (!out.RetryAfter.empty()) hres.set_header("Retry-After", out.RetryAfter);
    for (const auto& [k, v] : out.Headers) hres.set_header(k, v);
    std::string body = out.Body;
    // This also fills in the bare replies of the default routes, such as Reply{} or a 200 for an
    // upload already held. Other statuses with an empty body stay empty.
    if (body.empty() && out.Status == 200) body = Ok();
    // A 204 response must not carry a body.
    if (out.Status != 204) hres.set_content(body, out.ContentType);
  };
  // httplib takes every multipart body apart itself; hide its content type from httplib (the request
  // is httplib's own non-const object) so the raw bytes reach the fake's parser.
  http_->set_pre_routing_handler([](const httplib::Request& hreq, httplib::Response&) {
    auto& req = const_cast<httplib::Request&>(hreq);
    for (auto it = req.headers.begin(); it != req.headers.end(); ++it) {
      if (SameName(it->first, "Content-Type") && std::string_view(it->second).find("multipart/") == 0) {
        // Copied before the next line overwrites it. The loop ends right after the insertion, so
        // the iterator is not used once the container has changed.
        const std::string type = it->second;
        it->second = "application/octet-stream";
        req.headers.emplace(kHiddenType, type);
        break;
      }
    }
    // Lets httplib go on to the handlers registered below.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Bodies are read raw (httplib would take a multipart body apart itself otherwise).
  auto with_body = [serve](const httplib::Request& hreq, httplib::Response& hres,
                           const httplib::ContentReader& reader) {
    std::string body;
    reader([&body](const char* data, size_t n) {
      body.append(data, n);
      return true;
    });
    serve(hreq, std::move(body), hres);
  };
  // One pattern takes every path, so choosing the route is left to serveDefault, and an unknown
  // path gets the fake's own 404 body.
  const std::string any = ".*";
  http_->Get(any, [serve](const httplib::Request& hreq, httplib::Response& hres) { serve(hreq, hreq.body, hres); });
  http_->Post(any, with_body);
  http_->Put(any, with_body);
  http_->Patch(any, with_body);
  http_->Delete(any, with_body);
  // Binding happens before the thread starts, so port_ is known and URL() is usable once the
  // constructor returns.
  port_ = http_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "fake site: cannot listen on 127.0.0.1\n");
    std::abort();
  }
  thread_ = std::thread([this] {
    http_->listen_after_bind();
    // Tells Stop that the loop is over, so it does not wait for a server that will never be
    // running.
    loop_ended_ = true;
  });
}

Server::~Server() { Stop(); }

void Server::Stop() {
  {
    std::lock_guard lock(mu_);
    // A second call, such as the destructor's after an explicit Stop, ends here because the thread
    // has already been joined.
    if (stopping_ && !thread_.joinable()) return;
    // Set before stopping httplib: its loop waits for the worker threads on the way out, and a
    // worker in a held request would otherwise never return, so the join below would hang.
    stopping_ = true;
  }
  cv_.notify_all();
  // httplib's stop does nothing before the accept loop runs, and the loop would then run for ever: wait
  // until it runs (or ended by itself), which is at once after the thread starts.
  while (!http_->is_running() && !loop_ended_) std::this_thread::sleep_for(std::chrono::microseconds(200));
  http_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string Server::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Keys look like "PUT /v1/reports/r1/raw". A repeated key appends to its list, so answers scripted
// in several calls are used in the order of the calls.
void Server::Script(std::string_view method, std::string_view path, Reply reply, int times) {
  std::lock_guard lock(mu_);
  const std::string key = std::string(method) + " " + std::string(path);
  for (auto& [k, list] : scripts_) {
    if (k == key) {
      list.emplace_back(std::move(reply), times);
      return;
    }
  }
  scripts_.push_back({key, {{std::move(reply), times}}});
}

void Server::ClearScripts() {
  std::lock_guard lock(mu_);
  scripts_.clear();
}

std::optional<Reply> Server::scripted(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  const std::string key = method + " " + path;
  for (auto& [k, list] : scripts_) {
    if (k != key || list.empty()) continue;
    // A copy, because the erase below may destroy the list entry.
    Reply r = list.front().first;
    int& times = list.front().second;
    // With times 2, the first request lowers it to 1 and the second to 0, which removes the entry.
    // A count of 0 or below is never used up, so entries queued behind it are not reached until
    // the scripts are cleared.
    if (times > 0 && --times == 0) list.erase(list.begin());
    return r;
  }
  return std::nullopt;
}

// Applies the delay first and the hold after it. Both waits give up mu_ while they sleep, so other
// requests are still served.
void Server::wait(const Reply& reply) {
  std::unique_lock lock(mu_);
  if (reply.Delay.count() > 0) {
    cv_.wait_for(lock, reply.Delay, [this] { return stopping_; });
  }
  if (reply.Hold) {
    // Only a Release after this point ends the hold. If the generation is 0, Release makes it 1
    // and wakes the request; one held afterwards notes 1 and waits for 2.
    const uint64_t gen = release_gen_;
    // Raised under the same lock that read the generation, so a test that sees Held() reach 1 can
    // call Release without missing that request.
    ++held_;
    cv_.wait(lock, [&] { return stopping_ || release_gen_ != gen; });
    --held_;
  }
}

void Server::Release() {
  {
    std::lock_guard lock(mu_);
    ++release_gen_;
  }
  cv_.notify_all();
}

int Server::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

// Returns a copy, which stays unchanged while the server goes on recording.
std::vector<Request> Server::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void Server::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// Affects only requests recorded from now on; bodies already kept stay.
void Server::KeepBodies(bool keep) {
  std::lock_guard lock(mu_);
  keep_bodies_ = keep;
}

void Server::AcceptCodes(std::set<std::string> codes) {
  std::lock_guard lock(mu_);
  codes_ = std::move(codes);
}

void Server::ApproveConnect(std::string_view connect_id, std::string token) {
  std::lock_guard lock(mu_);
  // An unknown id creates a record here, but a later connect request that is given the same id
  // replaces it with a pending one.
  auto& c = connects_[std::string(connect_id)];
  c.status = "approved";
  c.token = token.empty() ? "lwd_" + base::crypto::RandomHex(16) : std::move(token);
  // Listed as issued on approval, before the client has fetched it by polling.
  tokens_.push_back(c.token);
}

void Server::RevokeToken(std::string_view token) {
  std::lock_guard lock(mu_);
  revoked_.insert(std::string(token));
}

std::vector<std::string> Server::IssuedTokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

// The text is parsed only when the inbox is requested, not here.
void Server::SetInbox(std::string data_json) {
  std::lock_guard lock(mu_);
  inbox_ = std::move(data_json);
}

std::map<std::string, ReportRecord> Server::Reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}
std::map<std::pair<std::string, int64_t>, Bundle> Server::Fights() const {
  std::lock_guard lock(mu_);
  return fights_;
}
std::map<std::pair<std::string, int64_t>, RawChunk> Server::Raws() const {
  std::lock_guard lock(mu_);
  return raws_;
}
std::vector<std::string> Server::Exports() const {
  std::lock_guard lock(mu_);
  return exports_;
}
std::vector<std::string> Server::AddonReports() const {
  std::lock_guard lock(mu_);
  return addons_;
}
int Server::Revocations() const {
  std::lock_guard lock(mu_);
  return revocations_;
}

Reply Server::serveDefault(const Request& r) {
  const std::vector<std::string> seg = Split(r.Path);
  // Both the number of segments and each fixed segment must match; "*" stands for exactly one.
  // {"v1", "reports", "*"} matches /v1/reports/r1 but not /v1/reports/r1/raw.
  auto is = [&](std::string_view method, std::initializer_list<std::string_view> shape) {
    if (r.Method != method || seg.size() != shape.size()) return false;
    size_t i = 0;
    for (std::string_view s : shape) {
      if (s != "*" && seg[i] != s) return false;
      ++i;
    }
    return true;
  };
  // Parses without exceptions: broken JSON gives a discarded value, which fails the is_object
  // checks and so ends in a 400.
  auto body = [&]() { return Json::parse(r.Body, nullptr, false); };

  // Held to the end, so looking up an upload and storing it is one step: of two equal uploads at
  // the same time, one gets 201 and the other 200.
  std::lock_guard lock(mu_);
  // Routes without a device token.
  if (is("POST", {"v1", "devices", "claim"})) {
    Json b = body();
    // is_object comes first because value() throws on other types. A missing key gives null, which
    // is not a string and is refused.
    if (!b.is_object() || !b.value("code", Json()).is_string()) {
      return Refuse(400, "invalid body", {{"code", "required"}});
    }
    const std::string code = b["code"];
    if (code.empty() || (!codes_.empty() && !codes_.count(code))) {
      return Refuse(400, "unknown pairing code", {{"code", "unknown"}});
    }
    const std::string token = "lwd_" + base::crypto::RandomHex(16);
    tokens_.push_back(token);
    return Reply{.Status = 201, .Body = Ok({{"device_id", "dev-" + std::to_string(next_id_++)},
                                             {"token", token},
                                             {"account_label", "Player"}})};
  }
  if (is("POST", {"v1", "devices", "connect"})) {
    const std::string id = "c" + std::to_string(next_id_++);
    connects_[id] = ConnectRecord{};
    return Reply{.Status = 201, .Body = Ok({{"connect_id", id},
                                             {"user_code", "ABCD-" + id},
                                             {"url", "http://127.0.0.1:" + std::to_string(port_) + "/connect"},
                                             {"expires_in", 600},
                                             {"interval", 1}})};
  }
  // The client polls here. A pending sign-in returns only its status; the first poll after
  // approval hands out the token and marks the record used, so the next one gets 410.
  if (is("GET", {"v1", "devices", "connect", "*"})) {
    auto it = connects_.find(seg[3]);
    if (it == connects_.end()) return Refuse(404, "unknown sign-in");
    if (it->second.status == "used") return Refuse(410, "sign-in already used");
    Json data = {{"status", it->second.status}};
    if (it->second.status == "approved") {
      data["device_id"] = "dev-" + std::to_string(next_id_++);
      data["token"] = it->second.token;
      data["account_label"] = "Player";
      it->second.status = "used";
    }
    return Reply{.Body = Ok(data)};
  }

  // Every other route needs a device token.
  const std::vector<std::string> auth = r.Header("Authorization");
  // "Bearer " has 7 characters, so a longer value means a non-empty token; the length test must
  // precede substr(7). Tokens are checked only against the revoked set, so a test may use one that
  // was never issued.
  if (auth.size() != 1 || !auth[0].starts_with("Bearer ") || auth[0].size() <= 7 ||
      revoked_.count(auth[0].substr(7))) {
    return Refuse(401, "unauthorized");
  }
  const std::string token = auth[0].substr(7);

  if (is("DELETE", {"v1", "devices", "self"})) {
    // The token stops working at once: the client's next request with it gets 401.
    revoked_.insert(token);
    ++revocations_;
    return Reply{.Status = 204};
  }
  if (is("PUT", {"v1", "devices", "self", "addons"})) {
    Json b = body();
    if (!b.is_object() || !b.value("addons", Json()).is_array()) {
      return Refuse(400, "invalid body", {{"addons", "required"}});
    }
    addons_.push_back(r.Body);
    return Reply{.Status = 204};
  }
  if (is("GET", {"v1", "addon", "inbox"})) {
    return Reply{.Body = Ok(Json::parse(inbox_, nullptr, false))};
  }
  if (is("POST", {"v1", "addon", "exports"})) {
    Json b = body();
    if (!b.is_object() || !b.value("characters", Json()).is_array()) {
      return Refuse(400, "invalid body", {{"characters", "required"}});
    }
    exports_.push_back(r.Body);
    // Reports how many characters came in this upload, not a running total.
    Json data = {{"stored", b["characters"].size()}};
    if (b.contains("outbox")) data["outbox"] = {{"status", "accepted"}};
    return Reply{.Body = Ok(data)};
  }
  if (is("POST", {"v1", "reports"})) {
    Json b = body();
    if (!b.is_object() || !b.value("visibility", Json()).is_string()) {
      return Refuse(400, "invalid body", {{"visibility", "required"}});
    }
    // next_id_ also numbers devices and sign-ins, so after one claim has taken 1 the first report
    // is "r2".
    const std::string id = "r" + std::to_string(next_id_++);
    reports_[id] = ReportRecord{.ID = id, .Created = r.Body};
    return Reply{.Status = 201, .Body = Ok({{"id", id}, {"created_at", "2024-05-01T20:15:31.5Z"}})};
  }
  if (seg.size() >= 3 && seg[0] == "v1" && seg[1] == "reports") {
    auto rep = reports_.find(seg[2]);
    // Checked before the method and the rest of the path, so any request below an unknown report
    // gets this answer.
    if (rep == reports_.end()) return Refuse(404, "unknown report");
    ReportRecord& report = rep->second;
    if (is("PATCH", {"v1", "reports", "*"})) {
      if (!body().is_object()) return Refuse(400, "invalid body");
      report.Updates.push_back(r.Body);
      return Reply{};
    }
    if (is("PUT", {"v1", "reports", "*", "fights", "*"})) {
      auto index = Number(seg[4]);
      if (!index) return Refuse(400, "bad fight index");
      const std::vector<std::string> type = r.Header("Content-Type");
      const std::string boundary = type.size() == 1 ? BoundaryOf(type[0]) : "";
      if (type.size() != 1 || !type[0].starts_with("multipart/form-data")) {
        return Refuse(415, "a fight bundle is multipart/form-data");
      }
      auto parts = ParseMultipart(r.Body, boundary);
      if (!parts) return Refuse(400, parts.error().message());
      Bundle b{.ContentType = type[0]};
      // If a part name repeats, Order lists it each time while Parts keeps the last content.
      for (const Part& p : *parts) {
        b.Order.push_back(p.Name);
        b.Parts[p.Name] = p.Content;
      }
      // DumpJSON reads these parts with at(), which throws on a missing key, so no bundle may be
      // stored without them.
      for (const char* need : {"summary", "events", "metrics", "raw_range"}) {
        if (!b.Parts.count(need)) return Refuse(400, "the bundle lacks a part", {{need, "required"}});
      }
      auto key = std::make_pair(report.ID, *index);
      auto held = fights_.find(key);
      // The first upload wins: a repeat must still pass the checks above, but its content is
      // dropped and only the count grows.
      if (held != fights_.end()) {
        ++held->second.Uploads;
        return Reply{.Status = 200};
      }
      b.Uploads = 1;
      fights_[key] = std::move(b);
      return Reply{.Status = 201, .Body = Ok()};
    }
    if (is("PUT", {"v1", "reports", "*", "fights", "*", "live"})) {
      auto index = Number(seg[4]);
      if (!index || !body().is_object()) return Refuse(400, "invalid body");
      // Each snapshot replaces the one before it for the same fight.
      report.Live[*index] = r.Body;
      return Reply{.Status = 204};
    }
    if (is("POST", {"v1", "reports", "*", "heartbeat"})) {
      ++report.Heartbeats;
      return Reply{.Status = 204};
    }
    if (is("PUT", {"v1", "reports", "*", "raw"})) {
      auto q = r.Query.find("offset");
      // A missing offset and a malformed one such as "-5" both end up without a value and get the
      // same refusal.
      auto offset = q == r.Query.end() ? std::nullopt : Number(q->second);
      if (!offset) return Refuse(400, "bad offset", {{"offset", "required"}});
      const std::vector<std::string> sha = r.Header("X-Raw-SHA256");
      if (sha.size() != 1) return Refuse(400, "missing hash", {{"sha256", "required"}});
      auto data = Decompress(r.Body);
      if (!data) return Refuse(400, "the chunk is not one zstd frame");
      // The hash covers the decompressed bytes and is compared as text, so the letter case must
      // match too.
      if (base::crypto::Sha256Hex(*data) != sha[0]) {
        return Refuse(400, "the chunk does not match its hash", {{"sha256", "mismatch"}});
      }
      auto key = std::make_pair(report.ID, *offset);
      auto held = raws_.find(key);
      if (held != raws_.end()) {
        ++held->second.Uploads;
        return Reply{.Status = 200};
      }
      raws_[key] = RawChunk{.SHA256 = sha[0], .Compressed = r.Body, .Data = std::move(*data), .Uploads = 1};
      return Reply{.Status = 201, .Body = Ok()};
    }
    if (is("POST", {"v1", "reports", "*", "complete"})) {
      if (!body().is_object()) return Refuse(400, "invalid body");
      // A repeated completion overwrites the earlier one. The report stays open: the other routes
      // do not look at this field.
      report.Completion = r.Body;
      return Reply{};
    }
  }
  return Refuse(404, "no such route");
}

// Takes mu_ itself, so it must not be called with the lock held. Stored bodies are parsed without
// exceptions.
std::string Server::DumpJSON() const {
  std::lock_guard lock(mu_);
  Json out = Json::object();
  Json reports = Json::object();
  for (const auto& [id, r] : reports_) {
    Json live = Json::object();
    for (const auto& [i, body] : r.Live) live[std::to_string(i)] = Json::parse(body, nullptr, false);
    reports[id] = {{"created", Json::parse(r.Created, nullptr, false)},
                   {"updates", r.Updates},
                   {"live", live},
                   {"heartbeats", r.Heartbeats},
                   {"completion", r.Completion ? Json::parse(*r.Completion, nullptr, false) : Json()}};
  }
  out["reports"] = reports;
  Json fights = Json::array();
  // Map order sorts report ids as text, so "r10" comes before "r2"; within a report, fights go by
  // number.
  for (const auto& [key, b] : fights_) {
    fights.push_back({{"report", key.first},
                      {"index", key.second},
                      {"uploads", b.Uploads},
                      {"parts", b.Order},
                      {"summary", Json::parse(b.Parts.at("summary"), nullptr, false)},
                      {"metrics", Json::parse(b.Parts.at("metrics"), nullptr, false)},
                      {"raw_range", Json::parse(b.Parts.at("raw_range"), nullptr, false)},
                      {"events_sha256", base::crypto::Sha256Hex(b.Parts.at("events"))},
                      {"events_bytes", b.Parts.at("events").size()}});
  }
  out["fights"] = fights;
  Json raws = Json::array();
  for (const auto& [key, c] : raws_) {
    raws.push_back({{"report", key.first}, {"offset", key.second}, {"sha256", c.SHA256},
                    {"bytes", c.Data.size()}, {"uploads", c.Uploads}});
  }
  out["raw"] = raws;
  out["exports"] = Json::array();
  for (const auto& e : exports_) out["exports"].push_back(Json::parse(e, nullptr, false));
  out["addons"] = Json::array();
  for (const auto& a : addons_) out["addons"].push_back(Json::parse(a, nullptr, false));
  out["revocations"] = revocations_;
  out["requests"] = requests_.size();
  // Invalid UTF-8 in a stored string is replaced in the output; the default handler would throw
  // instead.
  return out.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace client::fake
