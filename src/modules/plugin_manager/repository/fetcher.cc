/*
 * Runs one blocking libcurl transfer per Get and turns its outcome into a status and an error. Get
 * sets up a handle and a Transfer on its stack; while curl_easy_perform runs, libcurl calls
 * OnWrite with body pieces and OnProgress to ask whether to go on, and both reach the caller's
 * callbacks and context through that Transfer. The flags they leave there let Get tell a transfer
 * the caller ended from one that failed, which the curl result code alone does not show.
 */
#include "modules/plugin_manager/repository/fetcher.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "modules/plugin_manager/repository/repo_url.h"

namespace kelmoria::modules::plugin_manager {
namespace {

// State shared between Get and the libcurl callbacks. The pointers are borrowed and need to stay
// valid only until curl_easy_perform returns.
struct Transfer {
  CURL* curl = nullptr;
  const core::Context* ctx = nullptr;
  const Fetcher::Callbacks* cb = nullptr;
  bool status_seen = false;
  bool stopped_at_status = false;  // ended by a callback, not a failure
  core::Error body_error = {};
};

size_t OnWrite(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const size_t len = size * n;
  // Bodies of redirects that are followed are not delivered, so the first piece belongs to the
  // final response and the code read here is its status.
  if (!t->status_seen) {
    t->status_seen = true;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (t->cb->on_status && !t->cb->on_status(static_cast<int>(status))) {
      t->stopped_at_status = true;
      // Any return value other than the piece's length makes libcurl abort the transfer with a
      // write error; Get looks at the flags to learn the real cause.
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (t->cb->on_body) {
    if (core::Error err = t->cb->on_body(std::string_view(data, len))) {
      if (err.SameAs(ErrEnoughBody())) {
        t->stopped_at_status = true;  // a quiet end, like a refused status
        return CURL_WRITEFUNC_ERROR;
      }
      t->body_error = err;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return len;
}

// A non-zero result aborts the transfer. libcurl also calls this while no data is moving, so a
// cancelled context ends a stalled download too.
int OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(arg)->ctx->Done() ? 1 : 0;
}

class CurlFetcher : public Fetcher {
 public:
  explicit CurlFetcher(CurlFetcherOptions options) : options_(std::move(options)) {
    static std::once_flag once;
    // Global initialisation must not race with other first uses, hence call_once, however many
    // fetchers are created.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  Outcome Get(const core::Context& ctx, const std::string& url, const Callbacks& cb) override {
    const std::string shown = RedactUrl(url);
    if (core::Error err = ctx.Err()) {
      return {0, core::Error(fmt::format("GET {}: {}", shown, err.Message()), err)};
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return {0, core::Errorf("GET {}: cannot create transfer", shown)};
    Transfer t{curl.get(), &ctx, &cb};
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    // The request's own limit, cut to what the context has left.
    auto limit = options_.request_timeout;
    bool context_limits = false;
    if (auto left = ctx.Remaining()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left);
      if (ms < limit) {
        // With 30000 ms configured and 1200 ms left the limit becomes 1200. A remainder under one
        // millisecond is cut to 0, which libcurl reads as no timeout at all, so it is raised to 1.
        limit = std::max(ms, std::chrono::milliseconds(1));
        context_limits = true;
      }
    }
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals for timeouts, which would not work with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, options_.max_redirects);
    // A redirect never downgrades the transport.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(c, CURLOPT_USERAGENT, "kelmoria-agent");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // Progress reporting is off by default; without this OnProgress would not be called.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // A response without a body does not reach OnWrite, so its status is reported here. The
    // callback's answer is ignored because nothing is left to stop.
    if (rc == CURLE_OK && !t.status_seen && cb.on_status) cb.on_status(static_cast<int>(status));
    if (rc == CURLE_OK || t.stopped_at_status) return {static_cast<int>(status), core::Error()};
    if (t.body_error) return {static_cast<int>(status), t.body_error};
    // If a redirect answered 302 and its target could not be reached, curl still holds 302,
    // although no final response came; the outcome then says 0.
    const int shown_status = t.status_seen ? static_cast<int>(status) : 0;
    std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    core::Error ctx_err = ctx.Err();
    // The timeout was cut to whole milliseconds and may fire just before the context itself
    // expires. As the context set the limit, its deadline error is reported.
    if (!ctx_err && rc == CURLE_OPERATION_TIMEDOUT && context_limits) {
      ctx_err = core::ErrDeadlineExceeded();
    }
    if (ctx_err) {
      return {shown_status,
              core::Error(fmt::format("GET {}: {}", shown, ctx_err.Message()), ctx_err)};
    }
    return {shown_status, core::Errorf("GET {}: {}", shown, detail)};
  }

 private:
  CurlFetcherOptions options_;
};

}  // namespace

// One shared instance, because OnWrite recognises it with SameAs.
const core::Error& ErrEnoughBody() {
  static const core::Error err("enough of the body was read");
  return err;
}

std::unique_ptr<Fetcher> NewCurlFetcher(CurlFetcherOptions options) {
  return std::make_unique<CurlFetcher>(std::move(options));
}

}  // namespace kelmoria::modules::plugin_manager
