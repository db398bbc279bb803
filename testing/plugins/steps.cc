/*
 * Builds the steps that a behaviour file can name. Each factory runs while the file is parsed: it
 * reads its arguments through Args, finishes that check and returns a closure that holds the
 * values by copy, so bad arguments are reported before the session starts. The closures run later
 * against the shared Env, many of them through its client. Subscribe, Unsubscribe, WaitMessages
 * and PushConfig also work on its subscription list or message count, under its mutex. Oversized
 * and StopReadingStdin set flags on the Script already at parse time, because the process acts on
 * them before it connects.
 */
#include <fcntl.h>
#include <signal.h>

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstring>
#include <thread>

#include "plugin/protocol.h"
#include "proto/config/config_sync.pb.h"
#include "sdk/configsync/hash.h"
#include "testing/configdb/config_db.h"
#include "testing/plugins/args.h"
#include "testing/plugins/script.h"

#ifndef _WIN32
// POSIX leaves it to the program to declare this; PrintEnv walks it.
extern char** environ;
#endif

namespace kelmoria::testplugin {
namespace {

using std::chrono::milliseconds;

// The step's arguments as a checked map; `a.Finish()` must be last.
#define KELMORIA_FINISH_ARGS(a)                                  \
  do {                                                           \
    if (auto err_ = (a).Finish()) return core::Unexpected(err_); \
  } while (0)

// Writes straight to descriptor 2, so no buffered text is lost when Crash calls _exit right
// afterwards. A failed write is dropped, as there is nowhere left to report it.
void WriteStderr(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

nlohmann::json ReplyJson(const sdk::CallReply& r) {
  return {{"ok", r.ok()}, {"payload", r.payload}, {"metadata", r.metadata}, {"error", r.error}};
}

core::Result<StepRun> Register(const YAML::Node& node, Script&) {
  Args a(node, "arguments");
  // The presence of the key decides, not its text: any otp given goes through RegisterWithOtp.
  bool has_otp = a.Has("otp");
  std::string otp = a.Str("otp");
  std::string name = a.Str("name");
  KELMORIA_FINISH_ARGS(a);
  return [=](Env& env) -> core::Error {
    // Works on a copy, so a name override lasts for this step only and a later register step
    // starts from the manifest again.
    sdk::Manifest m = env.script->manifest;
    if (!name.empty()) m.name = name;
    auto id = has_otp ? env.client->RegisterWithOtp(otp, m) : env.client->Register(m);
    return id ? core::Error() : id.error();
  };
}

core::Result<StepRun> Delay(const YAML::Node& node, Script&) {
  Args a(node, "arguments");
  int64_t ms = a.Int("ms");
  KELMORIA_FINISH_ARGS(a);
  return [=](Env&) {
    // Blocks only the thread that runs the steps; the message callback goes on meanwhile. Zero or
    // less returns at once.
    std::this_thread::sleep_for(milliseconds(ms));
    return core::Error();
  };
}

core::Result<StepRun> Publish(const YAML::Node& node, Script&) {
  Args a(node, "arguments");
  std::string exchange = a.Required("exchange");
  std::string topic = a.Required("topic");
  std::string payload = a.Str("payload");
  auto metadata = a.Map("metadata");
  int64_t count = a.Int("count", 1);
  KELMORIA_FINISH_ARGS(a);
  return [=](Env& env) -> core::Error {
    // Stops at the first failure: with count 5 and an error on the third, two messages were
    // published. A count of zero sends nothing and succeeds.
    for (int64_t i = 0; i < count; ++i) {
      if (auto err = env.client->Publish(exchange, topic, payload, metadata)) return err;
    }
    return core::Error();
  };
}

core::Result<StepRun> Subscribe(const YAML::Node& node, Script& script) {
  Args a(node, "arguments");
  Subscription sub;
  sub.exchange = a.Required("exchange");
  sub.topic = a.Required("topic");
  // Shared because the subscription is copied into the closure, into Env and into the list
  // OnMessage collects, while a LineFile has a mutex and cannot be copied. All the copies thus
  // write under one lock.
  if (a.Has("record")) sub.record = std::make_shared<LineFile>(script.Resolve(a.Str("record")));
  sub.handler_delay_ms = static_cast<int>(a.Int("handler_delay_ms"));
  sub.decode = a.Str("decode");
  KELMORIA_FINISH_ARGS(a);
  if (!sub.decode.empty() && sub.decode != "config_ack") {
    return core::Unexpected(core::Errorf("decode must be config_ack, not \"{}\"", sub.decode));
  }
  return [=](Env& env) -> core::Error {
    {
      // Recorded before the agent can deliver anything for it.
      std::lock_guard lock(env.mu);
      // Subscribing again to the same pair replaces the entry; a second one would make OnMessage
      // record each message twice.
      std::erase_if(env.subscriptions, [&](const Subscription& s) {
        return s.exchange == sub.exchange && s.topic == sub.topic;
      });
      env.subscriptions.push_back(sub);
    }
    // Called with the lock released, because OnMessage needs the same mutex and would otherwise
    // hold up the receive thread for the length of this call.
    return env.client->Subscribe(sub.exchange, sub.topic);
  };
}

core::Result<StepRun> Unsubscribe(const YAML::Node& node, Script&) {
  Args a(node, "arguments");
  std::string exchange = a.Required("exchange");
  std::string topic = a.Required("topic");
  KELMORIA_FINISH_ARGS(a);
  return [=](Env& env) -> core::Error {
    // The local entry goes only after this call, so messages that still arrive during it are
    // recorded. It is removed even when the call fails, and the failure is then returned.
    auto left = env.client->Unsubscribe(exchange, topic);
    std::lock_guard lock(env.mu);
    std::erase_if(env.subscriptions, [&](const Subscription& s) {
      return s.exchange == exchange && s.topic == topic;
    });
    return left ? core::Error() : left.error();
  };
}

core::Result<StepRun> WaitMessages(const YAML::Node& node, Script&) {
  Args a(node, "arguments");
  // Compared with the total since the start, which no step resets: after a wait for 3, a wait for
  // 5 needs only two more messages.
  auto count = static_cast<size_t>(a.Int("count", 1));
  int64_t timeout_ms = a.Int("timeout_ms", 10000);
  KELMORIA_FINISH_ARGS(a);
  return [=](Env& env) -> core::Error {
    std::unique_lock lock(env.mu);
    // The condition is tested under the lock before the first sleep, so messages that came before
    // this step count and no wake-up is missed.
    if (env.cv.wait_for(lock, milliseconds(timeout_ms), [&] { return env.received >= count; })) {
      return core::Error();
    }
    // The lock is held again here, so reading received is still guarded.
    return core::Errorf("{} of {} messages arrived within {} ms", env.received, count, timeout_ms);
  };
}

core::Result<StepRun> Serve(const YAML::Node& node, Script& script) {
  Args a(node, "arguments");
  std::string exchange = a.Required("exchange");
  bool wildcard = a.Bool("wildcard");
  std::string method = a.Str("method");
  std::string reply = a.Str("reply", "echo");
  std::string payload = a.Str("payload");
  auto metadata = a.Map("metadata");
  std::string error = a.Str("error", "scripted failure");
  // Depends on reply, which must therefore be read first. A delay given explicitly applies to the
  // other replies too: fixed with delay_ms 200 answers after 200 ms.
  int64_t delay_ms = a.Int("delay_ms", reply == "slow" ? 1000 : 0);
  const int64_t errors_first = a.Int("errors_first", 0);
  std::string to = a.Str("to");
  const int64_t timeout_ms = a.Int("timeout_ms", 0);
  std::shared_ptr<LineFile> record;
  if (a.Has("record")) record = std::make_shared<LineFile>(script.Resolve(a.Str("record")));
  KELMORIA_FINISH_ARGS(a);
  // The two sides are equal when both a method and wildcard are given, or neither; exactly one
  // must be.
  if (wildcard == !method.empty()) {
    return core::Unexpected(core::Error("give either a method or wildcard: true"));
  }
  if (reply != "echo" && reply != "fixed" && reply != "error" && reply != "slow" &&
      reply != "forward") {
    return core::Unexpected(core::Errorf("unknown reply \"{}\"", reply));
  }
  // Equal in the two refused cases: forward without a target, and a target with some other reply.
  if ((reply == "forward") == to.empty()) {
    return core::Unexpected(core::Error("give `to` with reply: forward, and only there"));
  }
  // Shared by the handler's copies: the count of requests answered so far.
  auto answered = std::make_shared<std::atomic<int64_t>>(0);
  // Built in two stages because the arguments are known at parse time but the client only when the
  // step runs. The handler keeps a plain pointer to the client, which must outlive it.
  auto make_handler = [=](sdk::PluginClient* client) -> sdk::RpcHandler {
    return [=](const sdk::RpcRequest& req) {
      // fetch_add returns the count before this request. With errors_first 2 the first two
      // requests see 0 and 1 and fail, and the third sees 2 and gets the normal reply. Being
      // atomic, it gives concurrent requests different numbers.
      const bool scripted_error = answered->fetch_add(1) < errors_first;
      // Recorded before the delay and the reply, so a request whose caller stops waiting still
      // leaves its line.
      if (record) {
        record->AppendOrLog({{"request_id", req.request_id},
                             {"exchange", req.exchange},
                             {"method", req.method},
                             {"payload", req.payload},
                             {"metadata", req.metadata}});
      }
      // Comes before the choice of reply, so scripted errors are delayed as well.
      if (delay_ms > 0) std::this_thread::sleep_for(milliseconds(delay_ms));
      sdk::RpcReply r;
      if (scripted_error) {
        r.error = error;
      } else if (reply == "echo" || reply == "slow") {
        r.payload = req.payload;
        r.metadata = req.metadata;
      } else if (reply == "fixed") {
        r.payload = payload;
        r.metadata = metadata;
      } else if (reply == "forward") {
        // Our own request, so the agent sees this plugin's instance as the
        // sender; the caller's metadata stays behind.
        auto answer = client->Call(to, req.method, req.payload, {}, milliseconds(timeout_ms));
        // Two kinds of failure are passed back: the call brought no reply at all, or the other
        // side replied with an error.
        if (!answer) {
          r.error = answer.error().Message();
        } else if (!answer->ok()) {
          // A refusal without text gets one here, because the error field is how this handler
          // reports a failure.
          r.error = answer->error.empty() ? "forwarded request refused" : answer->error;
        } else {
          r.payload = answer->payload;
        }
      } else {
        // Only "error" gets here, since the factory has refused unknown replies.
        r.error = error;
      }
      return r;
    };
  };
  return [=](Env& env) -> core::Error {
    sdk::RpcHandler handler = make_handler(env.client);
    return wildcard ? env.client->RegisterRpcWildcardHandler(exchange, handler)
                    : env.client->RegisterRpcHandler(exchange, method, handler);
  };
}

// The "database" plugin's two exchanges, each kept in a file of `dir`, so a
// restarted plugin answers with what was written before.
core::Result<StepRun> ServeDatabase(const YAML::Node& node, Script& script) {
  Args a(node, "arguments");
  std::filesystem::path dir = script.Resolve(a.Required("dir"));
  KELMORIA_FINISH_ARGS(a);
  return [dir](Env& env) -> core::Error {
    std::error_code ec;
    // An existing folder is not an error, so a restarted plugin can use the same one.
    std::filesystem::create_directories(dir, ec);
    if (ec) return core::Errorf("create {}: {}", dir.string(), ec.message());
    // Held by shared pointers that the handlers capture, so both stores live on after this step
    // has returned.
    auto config = std::make_shared<testing::ConfigDb>(dir / "config.json");
    auto kv = std::make_shared<testing::KvDb>(dir / "kv.json");
    // Gives both exchanges the same mapping: a value becomes the payload, a failure becomes the
    // error text.
    auto reply_of = [](core::Result<std::string> r) {
      sdk::RpcReply reply;
      if (r) {
        reply.payload = std::move(*r);
      } else {
        reply.error = r.error().Message();
      }
      return reply;
    };
    if (auto err = env.client->RegisterRpcWildcardHandler(
            "database.v1.config", [config, reply_of](const sdk::RpcRequest& req) {
              // The store is told who sent the request through this metadata entry; without the
              // entry the source is passed as empty.
              auto source = req.metadata.find("__source");
              return reply_of(config->Handle(
                  req.method, source == req.metadata.end() ? "" : source->second, req.payload));
            })) {
      return err;
    }
    return env.client->RegisterRpcWildcardHandler(
        "database.v1.kv", [kv, reply_of](const sdk::RpcRequest& req) {
          // This store gets the method and the metadata only; the request's payload is not passed
          // on. The metadata is copied into the map type the call is given.
          return reply_of(kv->Handle(req.method, std::map<std::string, std::string>(
                                                     req.metadata.begin(), req.metadata.end())));
        });
  };
}

// Publishes configuration pushes the way the api-gateway relays the
// backend's: `count` of them, versions counting up from `version`, each
// waiting (await_ack_ms > 0) for one more message on the plugin's
// subscriptions before the next; `record` gets the pace of the whole run.
core::Result<StepRun> PushConfig(const YAML::Node& node, Script& script) {
  Args a(node, "arguments");
  ::kelmoria::config::v1::ConfigSyncPush push;
  push.set_config_type(a.Required("type"));
  // Read after the type is set, because the type is the default topic.
  const std::string topic = a.Str("topic", push.config_type());
  push.set_desired_config(a.Str("document"));
  const auto version = static_cast<uint64_t>(a.Int("version", 1));
  std::string hash = a.Str("content_hash");
  push.set_force(a.Bool("force"));
  const int64_t count = a.Int("count", 1);
  const int64_t await_ack_ms = a.Int("await_ack_ms", 0);
  std::shared_ptr<LineFile> record;
  if (a.Has("record")) record = std::make_shared<LineFile>(script.Resolve(a.Str("record")));
  KELMORIA_FINISH_ARGS(a);
  // Hashed once at parse time, so a document that cannot be hashed rejects the behaviour file.
  // Other text is sent as it stands, which lets a script push a hash that does not match its
  // document.
  if (hash == "auto") {
    auto computed = configsync::ComputeHash(push.desired_config());
    if (!computed) return core::Unexpected(computed.error());
    hash = *computed;
  }
  push.set_content_hash(hash);
  return [=](Env& env) -> core::Error {
    // Taken before the first push, so the recorded pace includes the waits for answers.
    const auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < count; ++i) {
      // The captured push is const inside the closure, so each round changes a copy. Version 5
      // with count 3 sends 5, 6 and 7.
      auto one = push;
      one.set_version(version + static_cast<uint64_t>(i));
      size_t seen = 0;
      {
        std::lock_guard lock(env.mu);
        // Must be read before publishing: an answer can arrive before Publish returns, and a later
        // reading would already include it, leaving the wait below to time out.
        seen = env.received;
      }
      if (auto err = env.client->Publish("config.v1.sync", topic, one.SerializeAsString())) {
        return err;
      }
      // Without a wait the pushes follow each other directly.
      if (await_ack_ms <= 0) continue;
      std::unique_lock lock(env.mu);
      // Any received message ends the wait, whatever its topic or version: with seen at 4, the
      // fifth message does.
      if (!env.cv.wait_for(lock, milliseconds(await_ack_ms), [&] { return env.received > seen; })) {
        return core::Errorf("no answer to push {} within {} ms", one.version(), await_ack_ms);
      }
    }
    if (!record) return core::Error();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Written only when every push went through, since the failures above return early. For
    // example, 200 pushes in 4 seconds give 50 per second.
    return record->Append(
        {{"pushes", count}, {"seconds", seconds}, {"per_second", count / seconds}});
  };
}

core::Result<StepRun> Call(const YAML::Node& node, Script& script) {
  Args a(node, "arguments");
  std::string exchange = a.Required("exchange");
  std::string method = a.Required("method");
  std::string payload = a.Str("payload");
  auto metadata = a.Map("metadata");
  int64_t timeout_ms = a.Int("timeout_ms", 0);
  std::shared_ptr<LineFile> record;
  if (a.Has("record")) record = std::make_shared<LineFile>(script.Resolve(a.Str("record")));
  KELMORIA_FINISH_ARGS(a);
  return [=](Env& env) -> core::Error {
    auto r = env.client->Call(exchange, method, payload, metadata, milliseconds(timeout_ms));
    if (record) {
      // Tells three outcomes apart: a good reply has ok true, a refused one has ok false with the
      // text under "error", and a call without a reply has ok false with the text under "failure".
      nlohmann::json line =
          r ? ReplyJson(*r) : nlohmann::json{{"ok", false}, {"failure", r.error().Message()}};
      line["exchange"] = exchange;
      line["method"] = method;
      // A failed call takes precedence over a failed record, so the record's error is returned
      // only when a reply came.
      if (core::Error err = record->Append(line); err && r) return err;
    }
    // A reply that carries an error still counts as success for the step; the refusal shows only
    // in the record.
    if (!r) return r.error();
    return core::Error();
  };
}

core::Result<StepRun> NotifyReady(const YAML::Node& node, Script&) {
  Args a(node, "arguments");
  KELMORIA_FINISH_ARGS(a);
  return [](Env& env) { return env.client->NotifyReady(); };
}

core::Result<StepRun> NotifyStartFailed(const YAML::Node& node, Script&) {
  Args a(node, "arguments");
  std::string message = a.Str("message");
  KELMORIA_FINISH_ARGS(a);
  return [=](Env& env) { return env.client->NotifyStartFailed(message); };
}

core::Result<StepRun> Workload(const YAML::Node& node, Script&) {
  Args a(node, "arguments");
  std::string state = a.Required("state");
  std::string workload_class = a.Str("class");
  std::string detail = a.Str("detail");
  KELMORIA_FINISH_ARGS(a);
  sdk::WorkloadState st;
  if (state == "idle") {
    st = sdk::WorkloadState::kIdle;
  } else if (state == "busy") {
    st = sdk::WorkloadState::kBusy;
  } else {
    // Any number, so the agent's refusal of other values can be tested.
    try {
      // stoi throws both for text that is not a number and for one too large for an int, and
      // either rejects the step. The cast does no range check, so 7 goes out as 7.
      st = static_cast<sdk::WorkloadState>(std::stoi(state));
    } catch (const std::exception&) {
      return core::Unexpected(
          core::Errorf("state must be idle, busy or a number, not \"{}\"", state));
    }
  }
  return [=](Env& env) { return env.client->ReportWorkloadState(st, workload_class, detail); };
}

core::Result<StepRun> Drain(const YAML::Node& node, Script&) {
  Args a(node, "arguments");
  std::string reason = a.Str("reason");
  KELMORIA_FINISH_ARGS(a);
  return [=](Env& env) { return env.client->BeginDrain(reason); };
}

core::Result<StepRun> Oversized(const YAML::Node& node, Script& script) {
  Args a(node, "arguments");
  std::string via = a.Str("via", "call");
  // By default the payload alone exceeds the message limit by 1 KiB, before any framing is added.
  auto bytes = static_cast<size_t>(a.Int("bytes", plugin::kMaxMessageBytes + 1024));
  KELMORIA_FINISH_ARGS(a);
  if (via != "call" && via != "publish") {
    return core::Unexpected(core::Errorf("via must be call or publish, not \"{}\"", via));
  }
  // Makes the process lift the client's send limit before it connects. This holds for the whole
  // session, so other steps of the same script send unchecked too.
  script.unchecked_sends = true;
  return [=](Env& env) -> core::Error {
    // Allocated when the step runs, so that loading the script does not need the memory.
    std::string payload(bytes, 'o');
    if (via == "publish") return env.client->Publish("test.v1.oversized", "big", payload);
    auto r = env.client->Call("test.v1.oversized", "big", payload);
    return r ? core::Error() : r.error();
  };
}

core::Result<StepRun> StopReadingStdin(const YAML::Node& node, Script& script) {
  Args a(node, "arguments");
  KELMORIA_FINISH_ARGS(a);
  // The relay must sit in front of standard input before the session starts to read, so the need
  // for it is noted while parsing.
  script.needs_stdin_gate = true;
  return [](Env& env) -> core::Error {
    // Set by the process when the flag above is on; the check guards an Env built without a gate.
    if (!env.stdin_gate) return core::Error("no stdin gate");
    env.stdin_gate->StopReading();
    return core::Error();
  };
}

core::Result<StepRun> IgnoreStdinEof(const YAML::Node& node, Script&) {
  Args a(node, "arguments");
  KELMORIA_FINISH_ARGS(a);
  return [](Env& env) {
    // Must run before the session ends: the watcher thread in main.cc reads this flag at that
    // moment and exits if it is not set.
    env.ignore_stdin_eof = true;
    return core::Error();
  };
}

core::Result<StepRun> WaitSessionEnd(const YAML::Node& node, Script&) {
  Args a(node, "arguments");
  int64_t timeout_ms = a.Int("timeout_ms", 60000);
  KELMORIA_FINISH_ARGS(a);
  return [=](Env& env) -> core::Error {
    // Unless ignore_stdin_eof ran earlier, the watcher exits the process when the session ends, so
    // the steps after this one may never run.
    if (env.client->Done().WaitFor(milliseconds(timeout_ms))) return core::Error();
    return core::Errorf("session still up after {} ms", timeout_ms);
  };
}

core::Result<StepRun> CloseRpcStream(const YAML::Node& node, Script&) {
  Args a(node, "arguments");
  KELMORIA_FINISH_ARGS(a);
  return [](Env& env) {
    env.client->CloseRpcStream();
    return core::Error();
  };
}

core::Result<StepRun> OpenRpcStream(const YAML::Node& node, Script&) {
  Args a(node, "arguments");
  KELMORIA_FINISH_ARGS(a);
  return [](Env& env) { return env.client->OpenRpcStream(); };
}

// Waits until `path` exists: the test's way to hold a step until it acts.
core::Result<StepRun> WaitFile(const YAML::Node& node, Script& script) {
  Args a(node, "arguments");
  auto path = script.Resolve(a.Required("path"));
  int64_t timeout_ms = a.Int("timeout_ms", 60000);
  KELMORIA_FINISH_ARGS(a);
  return [=](Env&) -> core::Error {
    // A steady clock keeps the limit right when the system time is changed.
    auto deadline = std::chrono::steady_clock::now() + milliseconds(timeout_ms);
    // Existence is tested before the deadline, so a file that is already there succeeds even with
    // a timeout of 0.
    while (!std::filesystem::exists(path)) {
      if (std::chrono::steady_clock::now() > deadline)
        return core::Errorf("{} did not appear", path.string());
      // Polling every 10 ms means the step can notice the file, or run past its limit, by about
      // that much.
      std::this_thread::sleep_for(milliseconds(10));
    }
    return core::Error();
  };
}

// Starts a child of our own that outlives us (its pid in `path`), with its
// standard streams on /dev/null so it holds none of the agent's pipes.
core::Result<StepRun> SpawnChild(const YAML::Node& node, Script& script) {
  Args a(node, "arguments");
  auto path = script.Resolve(a.Required("path"));
  KELMORIA_FINISH_ARGS(a);
  return [=](Env&) -> core::Error {
#ifdef _WIN32
    // This program again, told to do nothing but wait (main.cc), on the
    // null device and inheriting nothing.
    wchar_t self[MAX_PATH];
    // The returned length delimits the path when the string is built below.
    const DWORD len = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    // Quoted because no separate application name is passed: a path with spaces must still be read
    // as one program name.
    std::wstring command = L"\"" + std::wstring(self, len) + L"\"";
    // Widens the name one character at a time, which is right for plain ASCII. The variable is set
    // in our own environment because the child gets a copy of it, and it is removed again after
    // the start.
    std::wstring env_var(kSleepChildEnv, kSleepChildEnv + std::strlen(kSleepChildEnv));
    ::SetEnvironmentVariableW(env_var.c_str(), L"120000");
    // TRUE makes the NUL handles inheritable; without it the child could not use them as its
    // standard streams.
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE null_in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                   OPEN_EXISTING, 0, nullptr);
    HANDLE null_out = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                    OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = null_in;
    si.hStdOutput = null_out;
    si.hStdError = null_out;
    PROCESS_INFORMATION pi{};
    // The command is passed as a writable buffer because CreateProcessW may modify it.
    const BOOL ok = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                     CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    // Read at once, since the clean-up calls below may overwrite the last error.
    const DWORD err = ::GetLastError();
    ::SetEnvironmentVariableW(env_var.c_str(), nullptr);
    ::CloseHandle(null_in);
    ::CloseHandle(null_out);
    // Checked after the clean-up, so that a failed start also restores the environment and closes
    // the NUL handles.
    if (!ok) return core::Errorf("CreateProcess: error {}", err);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return LineFile(path).Append({{"pid", pi.dwProcessId}});
#else
    // The process has other threads, and one of them may hold a lock at the moment of the fork.
    // The child therefore makes only low-level calls until it becomes the sleep program.
    pid_t pid = ::fork();
    if (pid < 0) return core::Errorf("fork: {}", std::strerror(errno));
    // If the program cannot be started, the child leaves through _exit with 127, so it runs none
    // of the parent's destructors or exit handlers.
    if (pid == 0) {
      int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // exec keeps the process id, so this is the id of the sleeping program. The parent does not
    // wait for it.
    return LineFile(path).Append({{"pid", pid}});
#endif
  };
}

core::Result<StepRun> PrintEnv(const YAML::Node& node, Script& script) {
  Args a(node, "arguments");
  auto path = script.Resolve(a.Required("path"));
  KELMORIA_FINISH_ARGS(a);
  return [=](Env& env) -> core::Error {
    // Created as an array explicitly, so that an empty list is written as [] and not as null.
    nlohmann::json argv = nlohmann::json::array();
    for (int i = 0; i < env.argc; ++i) argv.push_back(env.argv[i]);
    nlohmann::json vars = nlohmann::json::array();
#ifdef _WIN32
    for (char** e = _environ; *e != nullptr; ++e) vars.push_back(*e);
#else
    // The list ends with a null pointer and has no separate count.
    for (char** e = environ; *e != nullptr; ++e) vars.push_back(*e);
#endif
    // Appends, so running the step twice with one path leaves two lines.
    return LineFile(path).Append({{"argc", env.argc}, {"argv", argv}, {"env", vars}});
  };
}

core::Result<StepRun> Touch(const YAML::Node& node, Script& script) {
  Args a(node, "arguments");
  auto path = script.Resolve(a.Required("path"));
  KELMORIA_FINISH_ARGS(a);
  return [=](Env&) -> core::Error {
#ifdef _WIN32
    int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
    // Does not truncate: an existing file keeps its content and the step succeeds.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
#endif
    if (fd < 0) return core::Errorf("touch {}: {}", path.string(), std::strerror(errno));
    ::close(fd);
    return core::Error();
  };
}

core::Result<StepRun> Stderr(const YAML::Node& node, Script&) {
  Args a(node, "arguments");
  std::string text = a.Required("text");
  KELMORIA_FINISH_ARGS(a);
  // Completes the last line: "boom" gets a line feed, while text that already ends in one stays as
  // it is.
  if (!text.empty() && text.back() != '\n') text += '\n';
  return [=](Env&) {
    WriteStderr(text);
    return core::Error();
  };
}

// A Go-style crash report, the shape the runtime's crash capture knows.
constexpr const char* kCrashText =
    "panic: test plugin crash\n"
    "\n"
    "goroutine 1 [running]:\n"
    "main.main()\n"
    "\t/src/testplugin/main.go:42 +0x1d\n";

#ifdef _WIN32
// Windows has no signals: a crash "by signal" ends the process with the
// code the system gives a process that died of the like (abort's 3, the
// access-violation and divide-by-zero status codes, a kill's 1).
int SignalNumber(const std::string& name) {
  // The status codes do not fit a positive int and are stored as negative values. Crash casts them
  // back to UINT, which restores the same bits, so the exit code is 0xC0000005 again.
  static const std::map<std::string, int> kCodes = {{"SIGABRT", 3},
                                                    {"SIGSEGV", static_cast<int>(0xC0000005)},
                                                    {"SIGKILL", 1},
                                                    {"SIGTERM", 1},
                                                    {"SIGBUS", static_cast<int>(0xC0000005)},
                                                    {"SIGFPE", static_cast<int>(0xC0000094)}};
  if (auto it = kCodes.find(name); it != kCodes.end()) return it->second;
  return 0;
}
#else
int SignalNumber(const std::string& name) {
  // Only these names are accepted. Zero can stand for an unknown one because no signal has that
  // number.
  static const std::map<std::string, int> kNames = {{"SIGABRT", SIGABRT}, {"SIGSEGV", SIGSEGV},
                                                    {"SIGKILL", SIGKILL}, {"SIGTERM", SIGTERM},
                                                    {"SIGBUS", SIGBUS},   {"SIGFPE", SIGFPE}};
  if (auto it = kNames.find(name); it != kNames.end()) return it->second;
  return 0;
}
#endif

core::Result<StepRun> Crash(const YAML::Node& node, Script&) {
  Args a(node, "arguments");
  std::string text = a.Str("text", kCrashText);
  std::string signal_name = a.Str("signal", "SIGABRT");
  // Remembered separately because 0 is a valid exit code and must still choose _exit over the
  // signal.
  bool has_code = a.Has("code");
  int code = static_cast<int>(a.Int("code"));
  KELMORIA_FINISH_ARGS(a);
  int sig = SignalNumber(signal_name);
  // With a code given the signal is never used, so an unknown name is refused only without one.
  if (!has_code && sig == 0)
    return core::Unexpected(core::Errorf("unknown signal \"{}\"", signal_name));
  if (!text.empty() && text.back() != '\n') text += '\n';
  // The text goes out before the process dies. On POSIX the default action is restored before
  // raising, because a handler or an ignored signal would let the process live on. No destructors
  // run on either path.
  return [=](Env&) -> core::Error {
    WriteStderr(text);
    if (has_code) ::_exit(code);
#ifdef _WIN32
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(sig));
#else
    ::signal(sig, SIG_DFL);
    ::raise(sig);
#endif
    ::_exit(128 + sig);  // not reached
  };
}

core::Result<StepRun> Exit(const YAML::Node& node, Script&) {
  Args a(node, "arguments");
  int code = static_cast<int>(a.Int("code"));
  KELMORIA_FINISH_ARGS(a);
  // Recorders write through, so nothing is lost by skipping destructors
  // (which could wait on handler threads).
  return [=](Env&) -> core::Error { ::_exit(code); };
}

}  // namespace

// ParseScript looks up names here by exact match, so a step without an entry is refused as
// unknown. The map is built on first use and deliberately never destroyed, which keeps it valid
// for threads still running when the process exits.
const std::map<std::string, StepFactory>& StepFactories() {
  static const auto* factories = new std::map<std::string, StepFactory>{
      {"register", Register},
      {"delay", Delay},
      {"publish", Publish},
      {"subscribe", Subscribe},
      {"unsubscribe", Unsubscribe},
      {"wait_messages", WaitMessages},
      {"serve", Serve},
      {"serve_database", ServeDatabase},
      {"call", Call},
      {"push_config", PushConfig},
      {"notify_ready", NotifyReady},
      {"notify_start_failed", NotifyStartFailed},
      {"workload", Workload},
      {"drain", Drain},
      {"oversized", Oversized},
      {"stop_reading_stdin", StopReadingStdin},
      {"ignore_stdin_eof", IgnoreStdinEof},
      {"wait_session_end", WaitSessionEnd},
      {"print_env", PrintEnv},
      {"close_rpc_stream", CloseRpcStream},
      {"open_rpc_stream", OpenRpcStream},
      {"wait_file", WaitFile},
      {"spawn_child", SpawnChild},
      {"touch", Touch},
      {"stderr", Stderr},
      {"crash", Crash},
      {"exit", Exit},
  };
  return *factories;
}

}  // namespace kelmoria::testplugin
