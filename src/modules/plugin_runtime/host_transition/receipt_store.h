// The durable receipts of host transitions.
//
// HostTransitionStore is what the coordinator reads and writes; its file
// implementation keeps every receipt in one JSON file beside the database
// file, "host-transition-receipts.json":
//
//   {"version":1,"receipts":{"<transition id>":"<Base64 of the receipt>",...}}
//
// compact, `version` first, the receipts in ascending byte order of their
// ids, each the standard Base64 text (with padding) of the receipt's
// deterministic encoding. The whole file is rewritten on every change,
// through a temporary file (mode 0600) that is flushed to disk before it is
// renamed over the old one; the folder (created with mode 0750) is flushed
// after the rename, so a host that goes down right after a write finds
// either the old or the new file. Receipts are never removed.
//
// Thread-safe: one lock per store, held for each Get and Put.
#ifndef KELMORIA_MODULES_PLUGIN_RUNTIME_HOST_TRANSITION_RECEIPT_STORE_H_
#define KELMORIA_MODULES_PLUGIN_RUNTIME_HOST_TRANSITION_RECEIPT_STORE_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "actions.pb.h"
#include "core/error.h"
#include "core/mutex.h"

namespace kelmoria::modules::plugin_runtime::host_transition {

namespace actions = ::kelmoria::actions::v1;

inline constexpr char kReceiptsFileName[] = "host-transition-receipts.json";
inline constexpr uint32_t kReceiptStoreVersion = 1;

class HostTransitionStore {
 public:
  virtual ~HostTransitionStore() = default;
  // A new receipt object, or nothing when the id has no receipt.
  virtual core::Result<std::optional<actions::HostTransitionReceipt>> Get(
      const std::string& transition_id) = 0;
  // Stores the receipt under its `transition_id`, replacing any earlier one.
  virtual core::Error Put(const actions::HostTransitionReceipt& receipt) = 0;
};

class FileHostTransitionStore : public HostTransitionStore {
 public:
  // Reads the file. A missing file is an empty store. Otherwise:
  // "read host transition receipts: %w"; "decode host transition receipts:
  // %w" for text that is not the envelope's JSON (an empty or torn file
  // included: it is never taken for "no receipts"); "unsupported host
  // transition receipt store version %d" for a version other than 1 or
  // missing receipts. Entries are decoded only when asked for.
  static core::Result<std::unique_ptr<FileHostTransitionStore>> Open(std::string path);

  // "decode host transition receipt %q: %w" (bad Base64),
  // "unmarshal host transition receipt %q: %w" (bad encoding).
  core::Result<std::optional<actions::HostTransitionReceipt>> Get(
      const std::string& transition_id) override;
  // "encode host transition receipt
  // store: %w", "create host transition receipt directory: %w",
  // "write host transition receipt store: %w", "replace host transition
  // receipt store: %w" leave the file and the memory as they were.
  // "sync host transition receipt directory: %w" comes after the rename:
  // the new file is in place and in memory, but its durability is not
  // confirmed.
  core::Error Put(const actions::HostTransitionReceipt& receipt) override;

  const std::string& path() const { return path_; }

 private:
  FileHostTransitionStore(std::string path, std::map<std::string, std::string> receipts)
      : path_(std::move(path)), receipts_(std::move(receipts)) {}

  const std::string path_;
  core::Mutex mu_;  // guards receipts_ and the file
  // Transition id -> Base64 text, as in the file.
  std::map<std::string, std::string> receipts_ KELMORIA_GUARDED_BY(mu_);
};

// The receipts file for a database file path: its folder joined with
// kReceiptsFileName ("." when the path names no folder).
std::string ReceiptsPathFor(const std::string& database_file_path);

// Standard Base64 (RFC 4648 alphabet, "=" padding). Decoding is strict:
// "illegal base64 data at input byte %d".
std::string Base64Encode(std::string_view bytes);
core::Result<std::string> Base64Decode(std::string_view text);

}  // namespace kelmoria::modules::plugin_runtime::host_transition

#endif  // KELMORIA_MODULES_PLUGIN_RUNTIME_HOST_TRANSITION_RECEIPT_STORE_H_
