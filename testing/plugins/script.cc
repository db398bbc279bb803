/*
 * Turns a YAML behaviour file into a Script of runnable steps and holds the run-time parts those
 * steps share. LoadScript parses the file and hands the tree to ParseScript, which fills in the
 * settings, then has the factory for each step name check the arguments and return a closure; one
 * bad step rejects the whole file. Factories get the same Script, so they can set flags on it that
 * must be known before the session starts. Later, Env::OnMessage matches incoming messages to the
 * subscriptions, records them and wakes waiting steps through the shared count.
 */
#include "testing/plugins/script.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "logging/level.h"
#include "logging/logger.h"
#include "proto/config/config_sync.pb.h"
#include "testing/plugins/args.h"

namespace kelmoria::testplugin {

core::Error LineFile::Append(const nlohmann::json& line) {
  // Payloads may hold bytes that are not UTF-8; the replace handler substitutes them, where the
  // default one would throw.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard lock(mu_);
#ifdef _WIN32
  int fd = ::_wopen(path_.c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
#else
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
#endif
  if (fd < 0) return core::Errorf("open {}: {}", path_.string(), std::strerror(errno));
  const char* p = text.data();
  size_t left = text.size();
  // write may take only part of the line, so the loop goes on from where it stopped.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return core::Errorf("write {}: {}", path_.string(), std::strerror(err));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
  return core::Error();
}

void LineFile::AppendOrLog(const nlohmann::json& line) {
  if (core::Error err = Append(line)) {
    logging::Logger(logging::NewProxyLogger({}))
        .Error("cannot record a line", {{"path", path_.string()}, {"error", err}});
  }
}

std::filesystem::path Script::Resolve(const std::string& p) const {
  std::filesystem::path path(p);
  return path.is_absolute() ? path : dir / path;
}

namespace {

nlohmann::json AckJson(const std::string& payload) {
  ::kelmoria::config::v1::ConfigSyncAck ack;
  // A payload that does not parse is recorded as null under "ack".
  if (!ack.ParseFromString(payload)) return nullptr;
  return {{"config_type", ack.config_type()},
          {"version", ack.version()},
          {"result", ::kelmoria::config::v1::SyncResult_Name(ack.result())},
          {"actual_config", ack.actual_config()},
          {"actual_hash", ack.actual_hash()},
          {"error_message", ack.error_message()},
          {"declaration_version", ack.declaration_version()}};
}

}  // namespace

void Env::OnMessage(const sdk::BusMessage& m) {
  nlohmann::json line = {{"exchange", m.exchange},
                         {"topic", m.topic},
                         {"source", m.source},
                         {"payload", m.payload},
                         {"timestamp_ms", m.timestamp_ms},
                         {"metadata", m.metadata}};
  std::vector<std::shared_ptr<LineFile>> records;
  int delay_ms = 0;
  {
    // Files are only collected under the lock and written after it. The shared pointers keep them
    // alive if an unsubscribe step drops the entry meanwhile.
    std::lock_guard lock(mu);
    for (const auto& s : subscriptions) {
      // The topic is a prefix: "app" matches "app" and "app.start" but not "ap".
      bool match = s.exchange == m.exchange &&
                   (s.topic == "*" || m.topic.compare(0, s.topic.size(), s.topic) == 0);
      if (!match) continue;
      if (s.decode == "config_ack" && !line.contains("ack")) line["ack"] = AckJson(m.payload);
      if (s.record) records.push_back(s.record);
      // Overlapping subscriptions do not add up: delays of 100 and 250 ms give 250.
      delay_ms = std::max(delay_ms, s.handler_delay_ms);
    }
  }
  for (const auto& r : records) r->AppendOrLog(line);
  // A slow consumer on purpose: the receive lane backs up behind it.
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  std::lock_guard lock(mu);
  // Counted last, so a step woken by the count finds the line already recorded. Messages that
  // match no subscription count as well.
  ++received;
  cv.notify_all();
}

namespace {

core::Error ParseManifest(const YAML::Node& node, sdk::Manifest* out) {
  Args a(node, "manifest");
  out->name = a.Str("name", "test-plugin");
  out->version = a.Str("version", "0.0.0");
  if (a.Has("restart_policy")) {
    Args p(a.Node("restart_policy"), "manifest.restart_policy");
    sdk::RestartPolicy rp;
    rp.policy = p.Str("policy");
    rp.max_restarts = static_cast<int32_t>(p.Int("max_restarts"));
    rp.time_window_seconds = static_cast<int32_t>(p.Int("time_window_seconds"));
    rp.restart_delay_seconds = static_cast<int32_t>(p.Int("restart_delay_seconds"));
    if (auto err = p.Finish()) return err;
    out->restart_policy = rp;
  }
  return a.Finish();
}

core::Result<Script> ParseScript(const YAML::Node& root, const std::filesystem::path& dir) {
  Script s;
  s.dir = dir;
  Args top(root, "behaviour file");
  if (auto err = ParseManifest(top.Node("manifest"), &s.manifest)) return core::Unexpected(err);
  std::string level = top.Str("log_level", "info");
  auto parsed = logging::ParseLevel(level);
  if (!parsed) return core::Unexpected(core::Wrap(parsed.error(), "log_level"));
  s.log_level = *parsed;
  if (top.Has("trace")) s.trace = std::make_unique<LineFile>(s.Resolve(top.Str("trace")));
  s.session_end_exit_code = static_cast<int>(top.Int("session_end_exit_code", 0));
  YAML::Node steps = top.Node("steps");
  if (auto err = top.Finish()) return core::Unexpected(err);
  // A missing or null list is accepted and gives a script without steps.
  if (steps && !steps.IsNull() && !steps.IsSequence()) {
    return core::Unexpected(core::Error("steps must be a list"));
  }
  const auto& factories = StepFactories();
  int index = 0;
  for (const auto& item : steps) {
    ++index;
    std::string name;
    YAML::Node args;
    // A bare name leaves args null; "exit: {code: 10}" is a map of size one, giving the name
    // "exit" and the args {code: 10}.
    if (item.IsScalar()) {
      name = item.as<std::string>();
    } else if (item.IsMap() && item.size() == 1) {
      name = item.begin()->first.as<std::string>();
      args = item.begin()->second;
    } else {
      return core::Unexpected(
          core::Errorf("step {}: must be a name or a map of one name to its arguments", index));
    }
    auto it = factories.find(name);
    if (it == factories.end()) {
      return core::Unexpected(core::Errorf("step {}: unknown step \"{}\"", index, name));
    }
    // The factory may also change s, so the flags are complete once the loop ends.
    auto run = it->second(args, s);
    if (!run) return core::Unexpected(core::Wrapf(run.error(), "step {} ({})", index, name));
    s.steps.push_back({name, std::move(*run)});
  }
  return s;
}

}  // namespace

core::Result<Script> LoadScript(const std::filesystem::path& path) {
  // Covers the conversions in ParseScript as well as the loading, so malformed YAML comes back as
  // an Error.
  try {
    YAML::Node root = YAML::LoadFile(path.string());
    // Made absolute first: the parent of a bare "behaviour.yaml" would be an empty path.
    auto s = ParseScript(root, std::filesystem::absolute(path).parent_path());
    if (!s) return core::Unexpected(core::Wrapf(s.error(), "{}", path.string()));
    return s;
  } catch (const YAML::Exception& e) {
    return core::Unexpected(core::Errorf("{}: {}", path.string(), e.what()));
  }
}

}  // namespace kelmoria::testplugin
