// The feed's libcurl client: GET requests with a byte limit on the answer and a time limit on the whole
// exchange, cancelled at once when the context ends.
#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <stop_token>

#include "companion/internal/updater/updater.h"

namespace updater {
namespace {

constexpr long kConnectTimeoutMs = 30'000;
constexpr long kMaxRedirects = 10;

// Handed to libcurl's callbacks as a bare pointer, so it must outlive the transfer; Get keeps it
// on its stack until perform returns.
struct Exchange {
  const base::Context* ctx;
  HTTPAnswer* answer;
  size_t limit;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  std::string& body = x->answer->Body;
  // The body never grows past the limit, so this can't wrap below zero. A chunk that fits exactly
  // is still accepted, and Over is set only by a byte beyond it.
  const size_t room = x->limit - body.size();
  if (len > room) {
    body.append(data, room);
    x->answer->Over = true;
    return 0;  // ends the transfer: nothing past the limit is read
  }
  body.append(data, len);
  return len;
}

// A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->ctx->Done() ? 1 : 0;
}

// Owns the handles for one request. The easy handle has to leave the multi handle before either is
// cleaned up, and the header list goes last because the easy handle refers to it.
struct Handles {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Handles() {
    if (easy && multi) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }
};

// Runs the transfer until it ends or the context is cancelled (CURLE_ABORTED_BY_CALLBACK then).
CURLcode perform(const base::Context& ctx, Handles& h) {
  if (curl_multi_add_handle(h.multi, h.easy) != CURLM_OK) return CURLE_FAILED_INIT;
  // Runs on the thread that cancels the context, and curl_multi_wakeup may be called from there.
  // It cuts the poll below short; without it a cancel could go unnoticed for up to a second.
  std::stop_callback wake(ctx.StopToken(), [m = h.multi] { curl_multi_wakeup(m); });
  for (;;) {
    int running = 0;
    if (curl_multi_perform(h.multi, &running) != CURLM_OK) return CURLE_FAILED_INIT;
    if (running == 0) break;
    if (ctx.Done()) return CURLE_ABORTED_BY_CALLBACK;
    if (curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr) != CURLM_OK) return CURLE_RECV_ERROR;
  }
  // Stands if the transfer ended without a completion message for this handle.
  CURLcode rc = CURLE_GOT_NOTHING;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h.easy) rc = msg->data.result;
  }
  return rc;
}

class CurlHTTP : public HTTPClient {
 public:
  explicit CurlHTTP(base::Duration timeout) : timeout_(timeout) {
    // libcurl's global setup should run once per process, however many clients are made.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  base::Result<HTTPAnswer> Get(const base::Context& ctx, const std::string& url,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               size_t limit) override {
    if (auto err = ctx.Err()) return base::Fail(*err);
    Handles h;
    if (!h.multi || !h.easy) return base::Fail("curl: cannot make a handle");
    HTTPAnswer answer;
    Exchange x{&ctx, &answer, limit};
    // libcurl copies the string into the list, so the temporary may be gone right after the call.
    for (const auto& [name, value] : headers) h.headers = curl_slist_append(h.headers, (name + ": " + value).c_str());
    CURL* c = h.easy;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Keeps libcurl from using signals for its timeouts, which would be unsuitable in a program
    // with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);

    // The client's own limit, shortened to the context's deadline.
    base::Duration limitTime = timeout_;
    bool deadlineBound = false;
    if (auto d = ctx.Deadline()) {
      const auto left = std::chrono::duration_cast<base::Duration>(*d - std::chrono::steady_clock::now());
      if (left <= base::Duration::zero()) return base::Fail(base::kDeadlineExceeded);
      // A client timeout of zero or less means no limit of its own. With 30 s configured and 10 s
      // left on the context, the limit becomes 10 s and the deadline counts as the cause.
      if (limitTime <= base::Duration::zero() || left < limitTime) {
        limitTime = left;
        deadlineBound = true;
      }
    }
    if (limitTime > base::Duration::zero()) {
      // Rounding down could give 0, which libcurl reads as no limit, so 400 microseconds becomes 1
      // ms.
      const int64_t ms = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(limitTime).count());
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<int64_t>(ms, LONG_MAX)));
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(kConnectTimeoutMs, static_cast<long>(std::min<int64_t>(ms, LONG_MAX))));
    } else {
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    }

    const CURLcode rc = perform(ctx, h);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // A body past the limit ends the transfer on purpose; the caller sees Over.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && answer.Over)) {
      // A cancelled context reports its own reason rather than libcurl's text.
      if (rc == CURLE_ABORTED_BY_CALLBACK) {
        if (auto err = ctx.Err()) return base::Fail(*err);
      }
      if (rc == CURLE_OPERATION_TIMEDOUT) {
        // Both branches give a deadline error, but when the client's own limit ran out the message
        // also names the URL and says so.
        if (deadlineBound) {
          if (auto err = ctx.Err()) return base::Fail(*err);
          return base::Fail(base::kDeadlineExceeded);
        }
        return base::Fail(base::WrapMessage(base::kDeadlineExceeded,
                                            fmt::format("GET {}: {} (the client's time limit)", url, curl_easy_strerror(rc))));
      }
      return base::Fail("GET {}: {}", url, curl_easy_strerror(rc));
    }
    answer.Status = static_cast<int>(status);
    return answer;
  }

 private:
  base::Duration timeout_;
};

}  // namespace

std::shared_ptr<HTTPClient> NewHTTP(base::Duration timeout) { return std::make_shared<CurlHTTP>(timeout); }

}  // namespace updater
