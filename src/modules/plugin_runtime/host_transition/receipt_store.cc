/*
 * Holds the receipts in memory as Base64 text and mirrors the whole map into one JSON file. Open
 * reads and checks the envelope once; Get then works from memory and decodes a single entry, so a
 * damaged one affects its own id alone. Put changes a copy of the map, writes it to a temporary
 * file, renames that over the old file and only then adopts the copy, which is why an earlier
 * error changes nothing. The lock is held through all of Put, so two writers cannot lose each
 * other's entries or share the temporary file.
 */
#include "modules/plugin_runtime/host_transition/receipt_store.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "actionsproto/receipt.h"
#include "packagestore/os_error.h"
#include "packagestore/version.h"
#include "platform/durable_file.h"
#include "pluginidentity/pluginidentity.h"

namespace kelmoria::modules::plugin_runtime::host_transition {
namespace {

using Json = nlohmann::ordered_json;

// The index is the 6-bit value. DecodeChar is the inverse, so the two must change together.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The file holds every transition ever prepared; far above any real count.
constexpr size_t kMaxFileBytes = 64 << 20;
constexpr mode_t kDirMode = 0750;

// Returns the 6-bit value, such as 26 for 'a' and 52 for '0', or -1 for any other character. '='
// gives -1 as well, which is how misplaced padding is caught.
int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

core::Error Decode(std::string_view what) {
  return core::Errorf("decode host transition receipts: {}", what);
}

// Returns transition ids with their Base64 text, which is not checked here. Wrong types are
// reported before the version is judged: version 2 with an array as "receipts" is a decode error.
core::Result<std::map<std::string, std::string>> ParseEnvelope(const std::string& text) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const Json::exception& e) {
    // The JSON library's messages begin with a bracketed exception id; only the text after it is
    // kept. The view points into `e`, so it must be used inside this handler.
    std::string_view what = e.what();
    if (auto pos = what.find("] "); pos != what.npos) what.remove_prefix(pos + 2);
    return core::Unexpected(Decode(what));
  }
  if (!j.is_object()) return core::Unexpected(Decode("the file must hold a JSON object"));
  uint64_t version = 0;
  if (auto it = j.find("version"); it != j.end() && !it->is_null()) {
    // Refuses -1, 1.5 and "1" alike. The range is checked at 64 bits, so 4294967297 cannot be cut
    // down to 1 and pass as the supported version.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
      return core::Unexpected(Decode("\"version\" must be an unsigned 32-bit number"));
    }
    version = it->get<uint64_t>();
  }
  auto receipts = j.find("receipts");
  bool have_receipts = receipts != j.end() && !receipts->is_null();
  std::map<std::string, std::string> out;
  if (have_receipts) {
    if (!receipts->is_object()) return core::Unexpected(Decode("\"receipts\" must be an object"));
    for (const auto& [id, value] : receipts->items()) {
      if (!value.is_string()) {
        return core::Unexpected(
            Decode(fmt::format("receipt {} must be a text", pluginidentity::Quote(id))));
      }
      out[id] = value.get<std::string>();
    }
  }
  // A missing or null version is still 0 here and is refused too.
  if (version != kReceiptStoreVersion || !have_receipts) {
    return core::Unexpected(
        core::Errorf("unsupported host transition receipt store version {}", version));
  }
  return out;
}

// Creates the missing folders of `dir` with the store's folder mode.
core::Error MakeDirs(const std::filesystem::path& dir) {
  // A bare file name has no parent path, so there is nothing to create.
  if (dir.empty()) return core::Error();
  return packagestore::MkdirAll(dir.string(), kDirMode);
}

// The whole text into a fresh owner-only file, flushed to disk before it
// is closed. A leftover of an earlier run under the same name goes first:
// the file is always created new, never written through a link.
core::Error WriteSynced(const std::string& path, std::string_view data) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  bool taken = false;
  auto fd = platform::CreateNewFile(path, /*owner_only=*/true, &taken);
  if (!fd) return fd.error();
  core::Error err;
  // A write may take fewer bytes than offered. With 10 bytes left and 4 written, the next round
  // offers the last 6.
  while (!err && !data.empty()) {
    const auto n = ::write(*fd, data.data(), static_cast<unsigned>(data.size()));
    if (n < 0) {
      // Interrupted before anything was written: the same bytes are offered again.
      if (errno == EINTR) continue;
      err = packagestore::OsError("write", path, errno);
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // The flush is skipped after a failed write, but the descriptor is closed in either case. The
  // first error is the one returned.
  if (!err) err = platform::SyncFile(*fd, path);
  if (::close(*fd) != 0 && !err) err = packagestore::OsError("close", path, errno);
  return err;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte such as 0xff would otherwise be widened with
    // ones and spoil its neighbours' bits.
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes can remain. For "f" (0x66) the two 6-bit values are 25 and 32, giving "Zg"
  // and two padding signs.
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

core::Result<std::string> Base64Decode(std::string_view text) {
  auto bad = [](size_t at) {
    return core::Unexpected(core::Errorf("illegal base64 data at input byte {}", at));
  };
  // Names the start of the incomplete group: 5 characters give byte 4.
  if (text.size() % 4 != 0) return bad(text.size() - text.size() % 4);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised only at the end of the last group. Anywhere else '=' reaches
    // DecodeChar and fails: "Z===" has room for two padding signs, so the one at byte 1 is
    // illegal.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (k >= 4 - static_cast<size_t>(pad)) break;
      int d = DecodeChar(text[i + k]);
      if (d < 0) return bad(i + k);
      v |= static_cast<uint32_t>(d) << (18 - 6 * k);
    }
    // A group yields three bytes less one for each padding sign.
    out += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

std::string ReceiptsPathFor(const std::string& database_file_path) {
  std::filesystem::path dir = std::filesystem::path(database_file_path).parent_path();
  if (dir.empty()) dir = ".";
  return (dir / kReceiptsFileName).string();
}

core::Result<std::unique_ptr<FileHostTransitionStore>> FileHostTransitionStore::Open(
    std::string path) {
  std::map<std::string, std::string> receipts;
  auto text = packagestore::ReadSmallFile(path, kMaxFileBytes);
  if (!text) {
    // Only a file that does not exist gives an empty store. Taking an unreadable one for empty
    // would let the next Put replace it and lose its receipts.
    if (!text.error().Is(packagestore::ErrNotExist())) {
      return core::Unexpected(core::Wrap(text.error(), "read host transition receipts"));
    }
  } else {
    auto parsed = ParseEnvelope(*text);
    if (!parsed) return core::Unexpected(parsed.error());
    receipts = std::move(*parsed);
  }
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<FileHostTransitionStore>(
      new FileHostTransitionStore(std::move(path), std::move(receipts)));
}

core::Result<std::optional<actions::HostTransitionReceipt>> FileHostTransitionStore::Get(
    const std::string& transition_id) {
  core::MutexLock lock(mu_);
  auto it = receipts_.find(transition_id);
  // An unknown id is a success without a value, which callers must tell apart from an error.
  if (it == receipts_.end()) return std::optional<actions::HostTransitionReceipt>();
  auto bytes = Base64Decode(it->second);
  if (!bytes) {
    return core::Unexpected(core::Wrapf(bytes.error(), "decode host transition receipt {}",
                                        pluginidentity::Quote(transition_id)));
  }
  actions::HostTransitionReceipt receipt;
  if (!receipt.ParseFromString(*bytes)) {
    return core::Unexpected(core::Errorf("unmarshal host transition receipt {}: {}",
                                         pluginidentity::Quote(transition_id),
                                         "bytes are not a valid receipt encoding"));
  }
  return std::optional<actions::HostTransitionReceipt>(std::move(receipt));
}

core::Error FileHostTransitionStore::Put(const actions::HostTransitionReceipt& receipt) {
  core::MutexLock lock(mu_);
  const std::string bytes = actionsproto::EncodeReceipt(receipt);
  // Changes go into a copy, so each early return below leaves `receipts_` untouched.
  std::map<std::string, std::string> next = receipts_;
  next[receipt.identity().transition_id()] = Base64Encode(bytes);

  std::string text;
  {
    Json envelope = Json::object();
    // ordered_json keeps the order of insertion, so this must come before "receipts"; a sorted
    // object would put "receipts" first.
    envelope["version"] = kReceiptStoreVersion;
    Json members = Json::object();
    for (const auto& [id, value] : next) members[id] = value;  // map order: ascending bytes
    envelope["receipts"] = std::move(members);
    try {
      text = envelope.dump();
    } catch (const Json::exception& e) {
      // An id that is not valid UTF-8 cannot be written as a JSON key.
      return core::Errorf("encode host transition receipt store: {}", e.what());
    }
  }

  const std::filesystem::path file(path_);
  const std::filesystem::path dir = file.parent_path();
  if (core::Error err = MakeDirs(dir)) {
    return core::Wrap(err, "create host transition receipt directory");
  }
  // In the same folder as the target, so the rename stays within one file system. The process id
  // keeps the names of two processes apart.
  const std::string tmp = path_ + ".tmp." + std::to_string(::getpid());
  const auto remove_tmp = [&tmp] {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
  };
  if (core::Error err = WriteSynced(tmp, text)) {
    remove_tmp();
    return core::Wrap(err, "write host transition receipt store");
  }
  if (core::Error err = platform::RenameOver(tmp, path_)) {
    remove_tmp();
    return core::Wrap(err, "replace host transition receipt store");
  }
  // The file now holds the new receipts: memory follows it, whatever the
  // folder's flush says.
  receipts_ = std::move(next);
  // An error from here on means that Get already returns the new receipt although Put reports a
  // failure.
  if (core::Error err = platform::SyncFolder(dir.empty() ? "." : dir.string())) {
    return core::Wrap(err, "sync host transition receipt directory");
  }
  return core::Error();
}

}  // namespace kelmoria::modules::plugin_runtime::host_transition
