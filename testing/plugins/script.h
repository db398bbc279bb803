// The behaviour file of kelmoria-test-plugin: a scriptable plugin that the
// runtime, plugin manager and gateway tests start as a real child process.
//
// The file is YAML. Its path comes from KELMORIA_TEST_PLUGIN_SCRIPT, else it
// is "behaviour.yaml" beside the executable. Relative paths inside it are
// taken from the file's own folder.
//
//   manifest: {name: demo, version: 1.0.0,
//              restart_policy: {policy: never, restart_delay_seconds: 2}}
//   log_level: debug          # trace|debug|info|warn|error (default info)
//   trace: trace.jsonl        # one JSON line per step: step, ok, error
//   session_end_exit_code: 0  # exit code once the agent closes the session
//   steps:
//     - register               # a bare name is a step without arguments
//     - serve: {exchange: demo.v1.rpc, method: echo, reply: echo}
//     - notify_ready
//     - exit: {code: 10}
//
// Steps run in order on the main thread; a failing step is logged and
// traced and the next one runs. After the last step the plugin waits for the
// session to end and exits with session_end_exit_code; whenever the session
// ends, the plugin exits with that code at once unless ignore_stdin_eof ran.
// The steps (arguments in braces; `?` marks optional ones):
//
//   register {otp?, name?}            Register; otp overrides the password
//                                     from the environment, name the manifest's
//   delay {ms}
//   publish {exchange, topic, payload?, metadata?, count?}
//   subscribe {exchange, topic, record?, handler_delay_ms?, decode?}
//                                     record: JSON line per received message;
//                                     decode: config_ack adds the payload as
//                                     a ConfigSyncAck under "ack"
//   unsubscribe {exchange, topic}
//   wait_messages {count, timeout_ms?}  until `count` messages arrived in all
//   serve {exchange, method? | wildcard: true, reply, payload?, metadata?,
//          error?, delay_ms?, record?, errors_first?, to?, timeout_ms?}
//                                     reply: echo (payload and metadata back),
//                                     fixed (payload, metadata), error (error),
//                                     slow (echo after delay_ms, default 1000),
//                                     forward (the method and payload as our
//                                     own call on exchange `to`; its reply
//                                     payload or error back);
//                                     the first errors_first requests are
//                                     answered with error whatever the reply
//   serve_database {dir}              "database.v1.config" and "database.v1.kv"
//                                     (testing/configdb), kept in files of dir
//   call {exchange, method, payload?, metadata?, timeout_ms?, record?}
//   push_config {type, document?, version?, content_hash?, force?, topic?,
//                count?, await_ack_ms?, record?}
//                                     a ConfigSyncPush on "config.v1.sync"
//                                     (topic: the type); content_hash: auto
//                                     hashes the document; count pushes with
//                                     rising versions, each awaiting one more
//                                     received message when await_ack_ms > 0;
//                                     record: {pushes, seconds, per_second}
//   notify_ready
//   notify_start_failed {message?}
//   workload {state, class?, detail?}  state: idle, busy or a number
//   drain {reason?}
//   oversized {via?, bytes?}          via: call (default) or publish; bytes
//                                     default 4 MiB + 1 KiB; sent unchecked
//   stop_reading_stdin                the agent's writes stall from here on
//   ignore_stdin_eof                  the session's end no longer exits
//   wait_session_end {timeout_ms?}
//   close_rpc_stream                  ends the RPC stream; the session stays
//   open_rpc_stream                   opens it again
//   wait_file {path, timeout_ms?}     until the file exists (default 60 s)
//   spawn_child {path}                a `sleep 120` of our own that outlives
//                                     us (on Windows this program, waiting);
//                                     JSON line {pid} into path
//   print_env {path}                  JSON: argc, argv, env ("K=V" each)
//   touch {path}                      creates an empty marker file
//   stderr {text}                     raw text on standard error
//   crash {text?, signal?, code?}     text on stderr, then the signal
//                                     (default SIGABRT; on Windows the exit
//                                     code of such a death) or _exit(code)
//   exit {code}
//
// Adding a step: one factory in StepFactories() (steps.cc).
#ifndef KELMORIA_TESTING_PLUGINS_SCRIPT_H_
#define KELMORIA_TESTING_PLUGINS_SCRIPT_H_

#include <yaml-cpp/yaml.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/error.h"
#include "logging/record.h"
#include "sdk/plugin_client.h"

namespace kelmoria::testplugin {

// Set in the environment of spawn_child's child on Windows: the program
// then only waits this many milliseconds.
inline constexpr const char* kSleepChildEnv = "KELMORIA_TEST_PLUGIN_SLEEP_MS";

// Appends JSON lines to a file, each written and closed at once so that a
// sudden exit loses nothing. Thread-safe.
class LineFile {
 public:
  explicit LineFile(std::filesystem::path path) : path_(std::move(path)) {}
  core::Error Append(const nlohmann::json& line);
  // For a handler that has no caller to fail: a line that cannot be written
  // is logged on standard error, which the agent keeps, so that a test
  // missing the line can tell why.
  void AppendOrLog(const nlohmann::json& line);
  const std::filesystem::path& path() const { return path_; }

 private:
  const std::filesystem::path path_;
  std::mutex mu_;  // one line at a time
};

// Lets the plugin stop reading its standard input while the session's
// descriptor stays open (stop_reading_stdin).
class StdinGate {
 public:
  virtual ~StdinGate() = default;
  virtual void StopReading() = 0;
};

struct Env;
using StepRun = std::function<core::Error(Env&)>;

struct Step {
  std::string name;
  StepRun run;
};

struct Script {
  std::filesystem::path dir;
  sdk::Manifest manifest;
  logging::Level log_level = logging::kLevelInfo;
  std::unique_ptr<LineFile> trace;
  int session_end_exit_code = 0;
  std::vector<Step> steps;
  // What the process must set up before the session starts.
  bool needs_stdin_gate = false;  // a stop_reading_stdin step
  bool unchecked_sends = false;   // an oversized step

  std::filesystem::path Resolve(const std::string& p) const;
};

// A subscription's local bookkeeping: where its messages are recorded.
struct Subscription {
  std::string exchange;
  std::string topic;
  std::shared_ptr<LineFile> record;
  int handler_delay_ms = 0;
  std::string decode;  // "config_ack" or empty
};

// What the steps act on. Owned by main; steps run on the main thread, the
// message callback on the SDK's receive thread.
struct Env {
  sdk::PluginClient* client = nullptr;
  const Script* script = nullptr;
  int argc = 0;
  char** argv = nullptr;
  StdinGate* stdin_gate = nullptr;
  std::atomic<bool> ignore_stdin_eof{false};

  std::mutex mu;  // guards subscriptions and received
  std::condition_variable cv;
  std::vector<Subscription> subscriptions;
  size_t received = 0;

  // The SDK's message callback: records and counts.
  void OnMessage(const sdk::BusMessage& m);
};

// Reads and checks the whole file; nothing runs before every step parsed.
core::Result<Script> LoadScript(const std::filesystem::path& path);

// Name -> parser of the step's arguments.
using StepFactory = std::function<core::Result<StepRun>(const YAML::Node& args, Script& script)>;
const std::map<std::string, StepFactory>& StepFactories();

}  // namespace kelmoria::testplugin

#endif  // KELMORIA_TESTING_PLUGINS_SCRIPT_H_
