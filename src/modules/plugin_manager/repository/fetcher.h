// What the repository code needs of HTTP: one GET at a time per call, its
// final status, and its body streamed to a callback, so no download is
// ever held in memory whole.
//
// The libcurl implementation follows at most 10 redirects, to https only;
// verifies the server's certificate and name against the system's roots
// (or, for tests, one CA file); takes a proxy from the environment; and
// bounds each whole request (connection, redirects, body) by 30 s and by
// the caller's context. Thread-safe: concurrent Gets use separate handles.
#ifndef KELMORIA_MODULES_PLUGIN_MANAGER_REPOSITORY_FETCHER_H_
#define KELMORIA_MODULES_PLUGIN_MANAGER_REPOSITORY_FETCHER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace kelmoria::modules::plugin_manager {

// Returned by a body callback that has read all it wants.
const core::Error& ErrEnoughBody();

class Fetcher {
 public:
  struct Callbacks {
    // Called once with the final response's status, before any body byte;
    // false ends the transfer there (which is not a failure).
    std::function<bool(int status)> on_status;
    // One piece of the body; an error ends the transfer and is reported,
    // except ErrEnoughBody(), which ends it quietly.
    std::function<core::Error(std::string_view chunk)> on_body;
  };
  struct Outcome {
    // The final response's status; 0 when none arrived (a transport
    // failure, `error` set).
    int status = 0;
    // With a status: the body could not be read, or a callback refused it
    // (that callback's error itself). A cancelled or expired context is
    // reachable as core::ErrCanceled() / core::ErrDeadlineExceeded().
    core::Error error;
  };

  virtual ~Fetcher() = default;
  virtual Outcome Get(const core::Context& ctx, const std::string& url, const Callbacks& cb) = 0;
};

struct CurlFetcherOptions {
  std::chrono::milliseconds request_timeout{30000};
  long max_redirects = 10;
  // Tests only: trust this authority's PEM file instead of the system's.
  std::string ca_file;
};

std::unique_ptr<Fetcher> NewCurlFetcher(CurlFetcherOptions options = {});

}  // namespace kelmoria::modules::plugin_manager

#endif  // KELMORIA_MODULES_PLUGIN_MANAGER_REPOSITORY_FETCHER_H_
