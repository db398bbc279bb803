/*
 * Edits the main file and the override file as lists of lines, so that a change to one key leaves
 * the other lines alone. Each writer takes the store's lock, resolves links to the real target,
 * takes the target's file lock, reads the text, changes lines in memory, checks the new text and
 * only then replaces the file. Keep that order of the two locks, since writers that took them in
 * opposite orders could wait for each other forever. The main file is matched by canonical key
 * wherever the line stands, whereas the override file is matched by table and key with TOML's
 * quoting rules. A failure before the rename leaves the old file in place.
 */
#include "config/writers.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <set>

#include "config/file_util.h"
#include "config/main_file.h"
#include "config/store.h"
#include "config/store_internal.h"
#include "config/text.h"
#include "config/toml_file.h"
#include "platform/durable_file.h"

namespace kelmoria::config {

namespace {

constexpr std::string_view kHostStoreKey = "api_gateway.uem_host";
constexpr std::string_view kDeploymentKeyStoreKey = "api_gateway.uem_deployment_key";

// One name for every spelling of a main-file key: letter case folded, and
// the short aliases mapped to their store keys, so a writer finds
// "UEM_HOST", "uem_host" and "api_gateway.UEM_HOST" lines alike.
std::string CanonicalKey(std::string_view key) {
  std::string lower = LowerCase(key);
  if (lower == "uem_host") return std::string(kHostStoreKey);
  if (lower == "uem_deployment_key") return std::string(kDeploymentKeyStoreKey);
  return lower;
}

// Blank lines, comments and section headers never count as settings, so "# uem_host = x" is
// neither replaced nor deleted.
bool IsKeptLine(std::string_view trimmed) {
  return trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';' || trimmed[0] == '[';
}

// The canonical key of a "key = value" line, or nothing.
std::optional<std::string> LineKey(std::string_view line) {
  const std::string_view trimmed = TrimSpace(line);
  if (IsKeptLine(trimmed)) return std::nullopt;
  // Only the first "=" separates key from value, so "url = a=b" has the key "url". A line without
  // "=" has no key and is left alone.
  const size_t eq = trimmed.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return CanonicalKey(TrimSpace(trimmed.substr(0, eq)));
}

// Keeps the empty piece after a final line break, so that Join restores the text exactly: "a\nb\n"
// becomes "a", "b" and "". An empty text gives one empty line, and a carriage return stays at the
// end of its line.
std::vector<std::string> SplitAll(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// The deployment key lives in the main file: owner-only, and never more
// open than the file already was.
mode_t MainFileMode(const FileStatus& status) {
  // The mask can only take permissions away: 0644 becomes 0600, while 0400 stays 0400.
  return status.exists ? (status.permissions & 0600) : 0600;
}

// Called with the target's lock held (LockConfigFile).
core::Error ReplaceFile(const std::string& target, std::string_view text, mode_t mode,
                        std::string_view write_context, std::string_view rename_context) {
  // Clearing leftovers relies on the lock: without it, this could delete the temporary file that
  // another writer is about to rename.
  RemoveStaleTempFiles(target);
  auto tmp = WriteTempFile(target, text, mode);
  if (!tmp) return core::Wrap(tmp.error(), write_context);
  if (core::Error err = platform::RenameOver(*tmp, target)) {
    RemoveFile(*tmp);
    return core::Wrap(err, rename_context);
  }
  // The rename is only durable once the folder is.
  const std::string dir = DirName(target);
  // An error from here on does not mean that the old text is still there: the rename has already
  // put the new one in place.
  if (core::Error err = SyncDir(dir))
    return core::Wrapf(err, "failed to sync config directory '{}'", dir);
  return {};
}

// The agent and every command load the main file first: a text its reader
// refuses (a line over the limit) would leave nothing able to repair it.
core::Error CheckMainFileReadable(std::string_view text) {
  auto parsed = ParseMainConfig(text);
  if (!parsed) return core::Wrap(parsed.error(), "refusing to write config file");
  return {};
}

// Held around every read-modify-write of a configuration file, so that
// writers in other processes (the agent, a second command) wait their turn
// instead of renaming over each other's changes.
core::Result<platform::WriterLock> LockConfigFile(const std::string& target) {
  // The caller has to keep the returned lock in a local variable until the file is replaced;
  // dropping it early would let another writer in between the read and the rename.
  auto lock = platform::WriterLock::Acquire(target);
  if (!lock)
    return core::Unexpected(core::Wrapf(lock.error(), "failed to lock config file '{}'", target));
  return lock;
}

// The text after a leading UTF-8 byte-order mark; *marked tells whether
// there was one, so that the file is written back with it.
std::string_view WithoutByteOrderMark(std::string_view text, bool* marked) {
  *marked = text.starts_with(kUtf8ByteOrderMark);
  return *marked ? text.substr(kUtf8ByteOrderMark.size()) : text;
}

// Every dot separates, and empty parts are kept: "a..b" gives "a", "" and "b", and an empty
// section gives one empty part. A part that itself contains a dot cannot be expressed.
std::vector<std::string> SplitSection(std::string_view section) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = section.find('.', start);
    parts.emplace_back(section.substr(
        start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// True for a table header naming `parts`, however it is spelled: blanks
// inside the brackets, quoted parts, a trailing comment.
bool IsHeaderOf(std::string_view line, const std::vector<std::string>& parts) {
  std::string_view t = TrimSpace(line);
  // "[[name]]" opens an element of an array of tables, not the table itself, so it is not accepted
  // as a header.
  if (t.size() < 2 || t[0] != '[' || t[1] == '[') return false;
  size_t consumed = 0;
  auto path = ParseTomlKeyPath(t.substr(1), &consumed);
  if (!path || *path != parts) return false;
  t.remove_prefix(1 + consumed);
  while (!t.empty() && IsTomlBlank(t[0])) t.remove_prefix(1);
  if (t.empty() || t[0] != ']') return false;
  t.remove_prefix(1);
  while (!t.empty() && IsTomlBlank(t[0])) t.remove_prefix(1);
  return t.empty() || t[0] == '#';
}

// True for a line that sets `key` itself, however the key is quoted.
bool IsSettingOf(std::string_view line, std::string_view key) {
  std::string_view t = TrimSpace(line);
  size_t consumed = 0;
  auto path = ParseTomlKeyPath(t, &consumed);
  // A dotted key such as "level.x" has two parts and is not taken for "level". The comparison is
  // exact, letter case included, unlike the matching in the main file.
  if (!path || path->size() != 1 || (*path)[0] != key) return false;
  t.remove_prefix(consumed);
  while (!t.empty() && IsTomlBlank(t[0])) t.remove_prefix(1);
  return !t.empty() && t[0] == '=';
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

// Letter case does not matter, because the lower-cased copy is what gets checked; the messages
// quote the key as the caller wrote it.
core::Error ValidateConfigKey(std::string_view key) {
  if (key.empty()) return core::Error("empty config key");
  const std::string lower = LowerCase(key);
  if (lower == kHostStoreKey || lower == kDeploymentKeyStoreKey) return {};
  for (size_t i = 0; i < lower.size();) {
    char32_t r;
    bool valid;
    // The loop advances by whole characters rather than bytes, so a multi-byte character is
    // reported as one character in the message.
    const size_t n = DecodeRune(std::string_view(lower).substr(i), &r, &valid);
    const bool allowed = (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '.' || r == '_';
    if (!allowed)
      return core::Errorf("invalid config key {}: contains invalid character {}", Quote(key),
                          QuoteRune(r));
    i += n;
  }
  // Every character has passed the loop by now, so looking at the first byte is enough. It turns
  // away keys such as "1a" or ".a".
  if (lower[0] < 'a' || lower[0] > 'z') {
    return core::Errorf("invalid config key {}: must start with a lowercase letter", Quote(key));
  }
  return {};
}

std::string FileKeyForStoreKey(std::string_view key) {
  std::string lower = LowerCase(key);
  if (lower == kHostStoreKey) return "UEM_HOST";
  if (lower == kDeploymentKeyStoreKey) return "UEM_DEPLOYMENT_KEY";
  return lower;
}

std::string FormatConfigValue(const Value& value) { return value.ToText(); }

core::Error SaveMainConfig(std::string_view path, const std::vector<std::string>& keys) {
  auto& state = internal::GlobalState();
  core::WriterMutexLock lock(state.mu);
  if (!state.loaded) return ErrNotLoaded();
  // All keys are checked before any file is touched, so one bad key means that none of them is
  // saved.
  for (const std::string& key : keys) {
    if (core::Error err = ValidateConfigKey(key)) return err;
  }
  auto abs = AbsolutePath(path);
  if (!abs) return core::Wrapf(abs.error(), "failed to get absolute path for '{}'", path);

  std::map<std::string, std::string> new_lines;  // by canonical key
  std::vector<std::string> order;
  for (const std::string& key : keys) {
    const std::string file_key = FileKeyForStoreKey(key);
    std::optional<Value> value = state.store->Get(LowerCase(key));
    // A key that the store does not hold is still written, with nothing after the "=".
    const std::string text = value ? FormatConfigValue(*value) : "";
    // A line break inside a value would end the line early, and the rest would be read as a line
    // of its own, possibly as another setting.
    if (HasLineBreak(file_key) || HasLineBreak(text)) {
      return core::Errorf("config key/value must not contain newline characters: key={}",
                          Quote(file_key));
    }
    const std::string canonical = CanonicalKey(file_key);
    // When two of the given keys share a canonical key, the later one's line wins here, while
    // `order` lists the name twice; the `written` set below keeps it from being appended twice.
    new_lines.insert_or_assign(canonical, fmt::format("{} = {}", file_key, text));
    order.push_back(canonical);
  }

  // Folder, lock, temporary file and rename all use the resolved target. Renaming over the link's
  // own path would replace the link with a plain file.
  auto target = FollowLinks(*abs);
  if (!target) return core::Wrapf(target.error(), "failed to stat config file '{}'", *abs);
  const std::string dir = DirName(*target);
  if (core::Error err = MakeDirs(dir, 0755))
    return core::Wrapf(err, "failed to create config directory '{}'", dir);
  auto file_lock = LockConfigFile(*target);
  if (!file_lock) return file_lock.error();

  // The status is taken under the lock, so a file that another writer has just created is read and
  // merged instead of being overwritten as new.
  auto status = StatFile(*target);
  if (!status) return core::Wrapf(status.error(), "failed to stat config file '{}'", *target);
  std::vector<std::string> lines;
  bool marked = false;
  if (status->exists) {
    auto text = ReadWholeFile(*target);
    if (!text) return core::Wrapf(text.error(), "failed to read config file '{}'", *target);
    lines = SplitAll(WithoutByteOrderMark(*text, &marked));
  }
  std::set<std::string> written;
  // Every matching line is replaced, not just the first: with both "uem_host = a" and
  // "api_gateway.UEM_HOST = b" in the file, each becomes the same "UEM_HOST = ..." line, so no old
  // value survives under another spelling.
  for (std::string& line : lines) {
    auto key = LineKey(line);
    if (!key) continue;
    auto it = new_lines.find(*key);
    if (it == new_lines.end()) continue;
    line = it->second;
    written.insert(*key);
  }
  for (const std::string& canonical : order) {
    // The insert succeeds only for keys that had no line, and only once for each. Because the
    // split keeps a final empty piece, adding b to "a = 1\n" gives "a = 1\n\nb = 2\n", with a
    // blank line between.
    if (written.insert(canonical).second) lines.push_back(new_lines[canonical]);
  }
  std::string text = (marked ? std::string(kUtf8ByteOrderMark) : "") + Join(lines);
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  if (core::Error err = CheckMainFileReadable(text)) return err;
  return ReplaceFile(*target, text, MainFileMode(*status), "failed to write temp config file",
                     "failed to rename temp config file");
}

// Works on the file alone and never looks at the store's contents, so it does not ask for a loaded
// store.
core::Error DeleteMainConfigKeys(std::string_view path, const std::vector<std::string>& keys) {
  auto& state = internal::GlobalState();
  core::WriterMutexLock lock(state.mu);
  auto abs = AbsolutePath(path);
  if (!abs) return core::Wrapf(abs.error(), "failed to get absolute path for '{}'", path);
  std::set<std::string> remove;
  for (const std::string& key : keys) remove.insert(CanonicalKey(FileKeyForStoreKey(key)));

  auto target = FollowLinks(*abs);
  if (!target) return core::Wrapf(target.error(), "failed to stat config file '{}'", *abs);
  auto status = StatFile(*target);
  // A missing file is turned into an ordinary "no such file" error, so that it leaves through the
  // same message as a failed stat.
  if (status && !status->exists) status = core::Unexpected(OsError("stat", *target, ENOENT));
  if (!status) return core::Wrapf(status.error(), "failed to stat config file '{}'", *target);
  auto file_lock = LockConfigFile(*target);
  if (!file_lock) return file_lock.error();
  auto text = ReadWholeFile(*target);
  if (!text) return core::Wrapf(text.error(), "failed to read config file '{}'", *target);

  std::vector<std::string> kept;
  bool dropped = false;
  bool marked = false;
  // The lines are copies of the text, so the kept ones can be moved out. Deleting a from "a = 1\nb
  // = 2\n" leaves "b = 2" and "", which join to "b = 2\n".
  for (std::string& line : SplitAll(WithoutByteOrderMark(*text, &marked))) {
    auto key = LineKey(line);
    if (key && remove.contains(*key)) {
      dropped = true;
      continue;
    }
    kept.push_back(std::move(line));
  }
  // Returning here means that a request that matches nothing does not rewrite the file.
  if (!dropped) return core::Error("none of the requested keys found in config file");
  std::string out = (marked ? std::string(kUtf8ByteOrderMark) : "") + Join(kept);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  if (core::Error err = CheckMainFileReadable(out)) return err;
  return ReplaceFile(*target, out, MainFileMode(*status), "failed to write temp config file",
                     "failed to rename temp config file");
}

core::Error SetOverrideSetting(std::string_view section, std::string_view key,
                               std::string_view value) {
  auto& state = internal::GlobalState();
  core::WriterMutexLock lock(state.mu);
  if (!state.loaded) return ErrNotLoaded();
  std::optional<Value> recorded = state.store->Get("agent.config_override_file_path");
  // A recorded value that is not a text counts as no path at all, the same as an absent or empty
  // one.
  const std::string* path = recorded ? recorded->IfString() : nullptr;
  if (path == nullptr || path->empty())
    return core::Error("override config path not set, cannot modify settings");
  if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value)) {
    return core::Error("override section/key/value must not contain newline characters");
  }

  auto target = FollowLinks(*path);
  if (!target)
    return core::Wrap(target.error(),
                      "failed to open override config file (TOML format) for reading");
  auto file_lock = LockConfigFile(*target);
  if (!file_lock) return file_lock.error();
  auto status = StatFile(*target);
  if (!status)
    return core::Wrap(status.error(),
                      "failed to open override config file (TOML format) for reading");
  std::vector<std::string> lines;
  if (status->exists) {
    auto text = ReadWholeFile(*target);
    if (!text) {
      return core::Wrap(text.error(),
                        text.error().Is(ErrOpenFailed())
                            ? "failed to open override config file (TOML format) for reading"
                            : "failed to read override config file (TOML format)");
    }
    auto scanned = ScanLines(*text);
    if (!scanned)
      return core::Wrap(scanned.error(), "failed to read override config file (TOML format)");
    lines.assign(scanned->begin(), scanned->end());
  }

  const std::vector<std::string> parts = SplitSection(section);
  std::string header = "[";
  // Each part is quoted on its own, so the section "a.b c" becomes [a."b c"]. This header is used
  // only when the file has no such table yet.
  for (size_t i = 0; i < parts.size(); ++i) header += (i > 0 ? "." : "") + TomlKey(parts[i]);
  header += "]";
  const std::string key_form = TomlKey(key);
  const std::string value_form = TomlValue(value);

  // The text as this writer reads it (line ends without carriage returns),
  // so that the check below compares like with like.
  const std::string old_text = Join(lines);
  // When the old text is not valid TOML there is no such information, and every line is then
  // treated as a possible header or key.
  const std::optional<std::vector<bool>> continued = TomlContinuationLines(old_text, lines.size());
  auto is_data = [&](size_t i) { return continued && (*continued)[i]; };
  std::optional<size_t> header_at;
  bool replaced = false;
  // One pass with two phases: up to the table's header only headers matter, after it only keys do.
  // The first matching header and the first matching key are the ones used.
  for (size_t i = 0; i < lines.size() && !replaced; ++i) {
    // This test has to come first: a line such as "[1, 2]," inside a multi-line array would
    // otherwise look like the start of a table and end the search.
    if (is_data(i)) continue;
    if (!header_at) {
      if (IsHeaderOf(lines[i], parts)) header_at = i;
      continue;
    }
    // Any further header ends the table, including one for a sub-table, so a key of the same name
    // further down is never touched.
    if (TrimSpace(lines[i]).starts_with('[')) break;
    if (IsSettingOf(lines[i], key)) {
      const size_t indent = lines[i].find_first_not_of(" \t");
      // The line is built anew and only its indentation is carried over.
      lines[i] = fmt::format("{}{} = {}", lines[i].substr(0, indent), key_form, value_form);
      // The old value's further lines go with it.
      size_t end = i + 1;
      while (end < lines.size() && is_data(end)) ++end;
      // Lines left over from a multi-line value would no longer belong to anything and would break
      // the document. Erasing them shifts the later lines away from their entries in `continued`,
      // which is harmless only because `replaced` ends the loop.
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i + 1),
                  lines.begin() + static_cast<std::ptrdiff_t>(end));
      replaced = true;
    }
  }
  if (!replaced) {
    const std::string line = fmt::format("{} = {}", key_form, value_form);
    if (header_at) {
      // Directly below the header the key surely belongs to this table; at the end of the file it
      // could fall into a later one.
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*header_at + 1), line);
    } else {
      // A blank line sets the new table off from what precedes it; an empty or new file starts
      // with the header itself.
      if (!lines.empty()) lines.emplace_back();
      lines.push_back(header);
      lines.push_back(line);
    }
  }
  const std::string text = Join(lines);
  // The agent reads this file at every start and this writer reads it line
  // by line: never replace a valid file with one that either refuses, that
  // does not hold the setting or that changes anything else.
  core::Error invalid;
  if (auto scanned = ScanLines(text); !scanned) invalid = scanned.error();
  // This also catches tables that the line search cannot see. With logging = { level = "info" } in
  // the file no [logging] header is found, so one is appended; TOML forbids defining the table
  // twice, and the write is refused.
  if (!invalid) invalid = CheckTomlSetting(old_text, text, parts, key, value_form);
  if (invalid) {
    return core::Wrap(
        invalid,
        "refusing to write override config file (TOML format): the new content is not valid");
  }
  return ReplaceFile(*target, text, status->exists ? status->permissions : 0644,
                     "failed to write temp override config file (TOML format)",
                     "failed to rename temp override config file (TOML format)");
}

}  // namespace kelmoria::config
