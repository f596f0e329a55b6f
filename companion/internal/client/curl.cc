// The libcurl transport.
#include <curl/curl.h>

#include <strings.h>

#include <algorithm>
#include <mutex>
#include <stop_token>
#include <vector>

#include "companion/internal/client/client.h"

namespace client {
namespace {

struct Exchange {
  const base::Context* ctx;
  HTTPResponse* resp;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  std::string& body = x->resp->Body;
  if (body.size() < kMaxAnswer) body.append(data, std::min(len, kMaxAnswer - body.size()));
  return len;  // the rest of a long answer is read and dropped, never an error
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    x->resp->RetryAfter.clear();  // a new answer (after an interim one) starts over
    return len;
  }
  constexpr std::string_view kName = "retry-after:";
  if (line.size() >= kName.size() &&
      std::equal(kName.begin(), kName.end(), line.begin(),
                 [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    std::string_view v = line.substr(kName.size());
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
    x->resp->RetryAfter = std::string(v);
  }
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  return x->ctx->Done() ? 1 : 0;
}

// An easy handle and the multi handle it always runs in. The multi handle holds the connection cache,
// so the pair is pooled as one and a returned pair keeps its connections. Running the transfer through
// the multi handle lets a cancelled context wake the wait on the socket at once.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Handle() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};
using Easy = std::unique_ptr<Handle>;

// Runs the transfer of `c` in `m` until it ends or `ctx` is cancelled (CURLE_ABORTED_BY_CALLBACK then).
CURLcode Perform(const base::Context& ctx, CURLM* m, CURL* c) {
  if (curl_multi_add_handle(m, c) != CURLM_OK) return CURLE_FAILED_INIT;
  // Runs at once when the context is already cancelled; its destructor waits for a running call, so
  // `m` outlives every wake-up.
  std::stop_callback wake(ctx.StopToken(), [m] { curl_multi_wakeup(m); });
  CURLcode rc = CURLE_OK;
  bool finished = false;
  while (true) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      finished = true;
      break;
    }
    if (ctx.Done()) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // curl shortens the wait to its own next timer (time limits, low-speed checks).
    if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      rc = CURLE_RECV_ERROR;
      break;
    }
  }
  if (finished) {
    rc = CURLE_GOT_NOTHING;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) rc = msg->data.result;
    }
  }
  // A transfer removed midway closes its connection; a finished one stays in the multi's cache.
  curl_multi_remove_handle(m, c);
  return rc;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class CurlTransport : public Transport {
 public:
  CurlTransport() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  base::Result<HTTPResponse> Send(const base::Context& ctx, const HTTPRequest& req) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    Easy easy = take();
    if (!easy || !easy->easy || !easy->multi) return base::Fail("curl: cannot make a handle");
    CURL* c = easy->easy;

    HTTPResponse resp;
    Exchange x{&ctx, &resp};
    // Every header once, in the order given; curl's own defaults are switched off (an empty value
    // removes a header curl would add).
    curl_slist* list = nullptr;
    auto add = [&list](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
    bool has_type = false;
    for (const auto& [name, value] : req.Headers) {
      if (strcasecmp(name.c_str(), "Content-Type") == 0) has_type = true;
    }
    if (req.Body || req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH") {
      // Ahead of the caller's headers, so that Authorization stays the last line.
      add("Content-Length: " + std::to_string(req.Body ? req.Body->size() : 0));
    }
    for (const auto& [name, value] : req.Headers) add(name + ": " + value);
    if (!has_type) add("Content-Type:");
    add("Expect:");
    add("Transfer-Encoding:");
    std::unique_ptr<curl_slist, SlistDeleter> headers(list);

    curl_easy_setopt(c, CURLOPT_URL, req.URL.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // a redirect never takes the token elsewhere
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024L * 1024L);
    if (req.Method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (req.Method == "POST" && !req.Body) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    } else if (req.Body) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.Body->data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body->size()));
      if (req.Method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
      if (req.Method == "PUT" || req.Method == "PATCH") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      }
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);

    // The request's own limit, shortened to the context's deadline.
    base::Duration limit = req.Timeout;
    bool deadline_bound = false;
    if (auto d = ctx.Deadline()) {
      const auto left = std::chrono::duration_cast<base::Duration>(*d - std::chrono::steady_clock::now());
      if (left <= base::Duration(0)) return base::Fail(base::kDeadlineExceeded);
      if (limit.count() == 0 || left < limit) {
        limit = left;
        deadline_bound = true;
      }
    }
    if (limit.count() > 0) {
      const long ms = static_cast<long>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
    }
    if (req.LowSpeedLimit > 0 && req.LowSpeedTime.count() > 0) {
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(req.LowSpeedLimit));
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(req.LowSpeedTime).count())));
    }

    const CURLcode rc = Perform(ctx, easy->multi, c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Drop every option (the header list and the body go out of scope); the connection stays pooled.
    curl_easy_reset(c);
    give(std::move(easy));

    if (rc != CURLE_OK) {
      if (rc == CURLE_ABORTED_BY_CALLBACK) {
        if (auto err = ctx.Err()) return base::Fail(*err);
      }
      if (rc == CURLE_OPERATION_TIMEDOUT) {
        if (deadline_bound) {
          if (auto err = ctx.Err()) return base::Fail(*err);
          return base::Fail(base::kDeadlineExceeded);
        }
        return base::Fail(base::WrapMessage(base::kDeadlineExceeded,
                                            fmt::format("{} (context deadline exceeded)", curl_easy_strerror(rc))));
      }
      return base::Fail("{}", curl_easy_strerror(rc));
    }
    resp.Status = static_cast<int>(status);
    return resp;
  }

 private:
  Easy take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Easy e = std::move(idle_.back());
        idle_.pop_back();
        return e;
      }
    }
    return std::make_unique<Handle>();
  }
  void give(Easy e) {
    std::lock_guard lock(mu_);
    if (idle_.size() < 8) idle_.push_back(std::move(e));
  }

  std::mutex mu_;
  std::vector<Easy> idle_;
};

}  // namespace

std::shared_ptr<Transport> NewCurlTransport() { return std::make_shared<CurlTransport>(); }

}  // namespace client
