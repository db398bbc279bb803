/*
 * Derives addresses from the index address and masks credentials and query for logs, with libcurl
 * parsing and rebuilding the URL. Both derivations read the path in its encoded form, edit it as
 * text and hand it to one shared step, which parses the index address afresh, drops the fragment
 * and sets the new path. Failures come back as errors, except in the log form, which falls back to
 * a fixed text.
 */
#include "modules/plugin_manager/repository/repo_url.h"

#include <curl/curl.h>

#include <memory>
#include <string_view>

namespace kelmoria::modules::plugin_manager {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

core::Result<Url> Parse(const std::string& text) {
  Url u(curl_url());
  if (!u) return core::Unexpected(core::Error("out of memory"));
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) {
    return core::Unexpected(core::Errorf("parse URL: {}", curl_url_strerror(rc)));
  }
  return u;
}

// Gives an empty string both for an absent part and for a failed read, so callers cannot tell the
// two apart. libcurl allocates the text, hence the copy and the curl_free.
std::string Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

core::Result<std::string> Text(CURLU* u) {
  char* out = nullptr;
  CURLUcode rc = curl_url_get(u, CURLUPART_URL, &out, 0);
  if (rc != CURLUE_OK)
    return core::Unexpected(core::Errorf("build URL: {}", curl_url_strerror(rc)));
  std::string s(out);
  curl_free(out);
  return s;
}

// With flags 0 the path must already be encoded, as both callers ensure; encoding it again would
// turn "%20" into "%2520".
core::Result<std::string> WithPath(const std::string& index_url, const std::string& path,
                                   unsigned flags) {
  auto u = Parse(index_url);
  if (!u) return core::Unexpected(u.error());
  curl_url_set(u->get(), CURLUPART_FRAGMENT, nullptr, 0);
  CURLUcode rc = curl_url_set(u->get(), CURLUPART_PATH, path.c_str(), flags);
  if (rc != CURLUE_OK) {
    return core::Unexpected(core::Errorf("set URL path: {}", curl_url_strerror(rc)));
  }
  return Text(u->get());
}

}  // namespace

core::Result<std::string> SignatureUrl(const std::string& index_url) {
  auto u = Parse(index_url);
  if (!u) return core::Unexpected(u.error());
  // The path as it stands (already encoded), so nothing in it changes.
  return WithPath(index_url, Part(u->get(), CURLUPART_PATH) + ".sig", 0);
}

core::Result<std::string> PackageUrl(const std::string& index_url, const std::string& package) {
  auto u = Parse(index_url);
  if (!u) return core::Unexpected(u.error());
  const std::string index_path = Part(u->get(), CURLUPART_PATH);
  const size_t slash = index_path.rfind('/');
  // "/repo/index.yaml" gives "/repo/", and "/index.yaml" gives "/".
  std::string path = slash == std::string::npos ? "/" : index_path.substr(0, slash + 1);
  // The package text is encoded so that a "?" or "#" in it names a file
  // rather than starting a query; the folder keeps its own encoding.
  Url encoded(curl_url());
  if (!encoded) return core::Unexpected(core::Error("out of memory"));
  // This URL serves only as an encoder; its host never reaches the result.
  curl_url_set(encoded.get(), CURLUPART_URL, "https://x/", 0);
  if (curl_url_set(encoded.get(), CURLUPART_PATH, package.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return core::Unexpected(core::Error("set URL path: invalid package path"));
  }
  const std::string pkg = Part(encoded.get(), CURLUPART_PATH);
  std::string_view relative(pkg);
  // The folder already ends in a slash, so a second one is taken off: "/repo/" and "db/a b.kpkg"
  // give "/repo/db/a%20b.kpkg".
  if (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  path.append(relative);
  return WithPath(index_url, path, 0);
}

std::string RedactUrl(const std::string& url) {
  auto u = Parse(url);
  if (!u) return "<unparseable URL>";
  // Only parts that are present get masked; setting them regardless would show a user name,
  // password or query the address never had.
  if (!Part(u->get(), CURLUPART_USER).empty()) {
    curl_url_set(u->get(), CURLUPART_USER, "REDACTED", 0);
  }
  if (!Part(u->get(), CURLUPART_PASSWORD).empty()) {
    curl_url_set(u->get(), CURLUPART_PASSWORD, "REDACTED", 0);
  }
  if (!Part(u->get(), CURLUPART_QUERY).empty()) {
    curl_url_set(u->get(), CURLUPART_QUERY, "REDACTED", 0);
  }
  curl_url_set(u->get(), CURLUPART_FRAGMENT, nullptr, 0);
  auto text = Text(u->get());
  return text ? *text : "<unparseable URL>";
}

}  // namespace kelmoria::modules::plugin_manager
