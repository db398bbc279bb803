// Addresses derived from the repository index's address, and their form
// for logs. Parsed and rebuilt with libcurl's URL parser, so a query stays
// a query and every derived address is a syntactically valid URL.
// Stateless.
#ifndef KELMORIA_MODULES_PLUGIN_MANAGER_REPOSITORY_REPO_URL_H_
#define KELMORIA_MODULES_PLUGIN_MANAGER_REPOSITORY_REPO_URL_H_

#include <string>

#include "core/error.h"

namespace kelmoria::modules::plugin_manager {

// The index address with ".sig" added to its path; the query is kept, a
// fragment dropped.
core::Result<std::string> SignatureUrl(const std::string& index_url);

// The index address with its path replaced by the path's folder, a "/"
// and `package` (a relative path the index check already found safe); the
// query is kept, a fragment dropped. An index at the top of the server
// ("https://host/index.yaml", or no path at all) puts packages at the top.
core::Result<std::string> PackageUrl(const std::string& index_url, const std::string& package);

// For logs and error texts: user name, password and query replaced by
// "REDACTED", fragment dropped. Text that does not parse as a URL gives
// "<unparseable URL>".
std::string RedactUrl(const std::string& url);

}  // namespace kelmoria::modules::plugin_manager

#endif  // KELMORIA_MODULES_PLUGIN_MANAGER_REPOSITORY_REPO_URL_H_
