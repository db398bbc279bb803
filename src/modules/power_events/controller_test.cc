// The controller's transitions against a real bus whose control and
// backend exchanges are answered by scripted responders, on a fake clock.
#include "modules/power_events/controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bus/testing/forwarding_bus.h"
#include "bus/v1/bus.h"
#include "core/thread_name.h"
#include "logging/format.h"
#include "modules/common/topic_listener.h"
#include "modules/power_events/testing_clock.h"
#include "plugincontrol/messages.h"
#include "testsupport/log_capture.h"
#include "testsupport/static_agent_config.h"

namespace kelmoria::modules::power_events {
namespace {

using namespace std::chrono_literals;
using ::kelmoria::config::Value;

// A record and the thread that logged it: the intake's task logs its own
// start whenever the scheduler lets it, so a check of what one task logged
// picks that task's lines.
struct ThreadedEntry : testsupport::TextEntry {
  explicit ThreadedEntry(const logging::Record& r)
      : TextEntry(r), thread(core::CurrentThreadName()) {}
  std::string thread;
};
using ThreadedRecorder = testsupport::LogRecorder<ThreadedEntry>;

struct Seen {
  std::string method;
  std::string source;
  core::Metadata metadata;
  std::string payload;
  std::chrono::nanoseconds at;  // fake steady time since the fixture began
};

// Fails the publications of one source and passes everything else on to a
// real bus: the one failure a real bus cannot be made to show on demand.
class PublishFailingBus : public bus::testing::ForwardingBus {
 public:
  PublishFailingBus(std::shared_ptr<core::MessageBus> bus, std::string failing_source)
      : ForwardingBus(std::move(bus)), failing_source_(std::move(failing_source)) {}
  core::Error Publish(const std::string& exchange, const std::string& topic,
                      const std::string& source, const core::Metadata& metadata,
                      std::string_view payload) override {
    if (source == failing_source_) return core::Error("publish refused by test");
    return real().Publish(exchange, topic, source, metadata, payload);
  }

 private:
  std::string failing_source_;
};

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> seq{0};
    bus::v1::Bus::Options options;
    options.address_prefix = "inproc://power-controller-test-" + std::to_string(seq++) + "/";
    bus_ = *bus::v1::Bus::NewBus(&agent_config_, options);
    start_ = clock_.SteadyNow();
    ASSERT_FALSE(
        bus_->Serve("plugin.v1.control", [this](const core::RpcRequest& r) { return Control(r); }));
    ASSERT_FALSE(
        bus_->Serve("api.v1.rpc", [this](const core::RpcRequest& r) { return Backend(r); }));
    ASSERT_FALSE(events_.Start(*bus_, "plugin.v1.event", {"autostart."}, [this](const BusEvent& e) {
      std::lock_guard lock(mu_);
      autostarts_.push_back(e);
      cv_.notify_all();
    }));
  }
  void TearDown() override {
    Release();
    controller_.reset();
    events_.Stop();
    (void)bus_->Close();
  }

  // A controller on the fake clock with the fixture's store and recorded
  // log-forwarding switches; the detector only when asked for.
  PowerEventsController& Controller(bool with_detector = false,
                                    std::shared_ptr<core::MessageBus> bus = nullptr) {
    ControllerOptions opts;
    trace_ = platform::NewMemoryPowerTrace();
    opts.trace = trace_;
    opts.clock = &clock_;
    opts.logger = logging::Logger(log_);
    opts.config = [this](std::string_view key) -> std::optional<Value> {
      std::lock_guard lock(mu_);
      auto it = store_.find(std::string(key));
      if (it == store_.end()) return std::nullopt;
      return it->second;
    };
    opts.shutdown_log_forwarding = [this] { ++forwarding_shutdowns_; };
    opts.resume_log_forwarding = [this] { ++forwarding_resumes_; };
    opts.resume_detector = with_detector;
    controller_ = std::make_unique<PowerEventsController>(opts);
    EXPECT_FALSE(controller_->Start(core::Context::Background(), kModuleName, bus ? bus : bus_,
                                    nullptr, nullptr));
    return *controller_;
  }

  // Forgets what the responders, the event listener and the log saw.
  void Reset() {
    {
      std::lock_guard lock(mu_);
      control_.clear();
      backend_.clear();
      autostarts_.clear();
      store_.clear();
    }
    log_->Take();
    forwarding_shutdowns_ = 0;
    forwarding_resumes_ = 0;
  }

  void Set(const std::string& key, Value v) {
    std::lock_guard lock(mu_);
    store_[key] = std::move(v);
  }

  // The responder of "plugin.v1.control", as the runtime would answer.
  core::RpcResult Control(const core::RpcRequest& r) {
    std::unique_lock lock(mu_);
    control_.push_back({r.method, r.source, r.metadata, r.payload, clock_.SteadyNow() - start_});
    cv_.notify_all();
    if (r.method == "expected_host_transition") {
      if (expected_error_) return core::RpcResult::Fail(core::Error("runtime unavailable"));
      return core::RpcResult::Ok(expected_reply_);
    }
    if (r.method == "stop_all_ordered") {
      cv_.wait(lock, [&] { return !hold_stop_; });
      if (stop_error_) return core::RpcResult::Fail(core::Error("stop failed"));
      return core::RpcResult::Ok("stopped");
    }
    if (r.method == "get_plugin_instance_id") {
      if (gateway_down_probes_ > 0) {
        --gateway_down_probes_;
        return core::RpcResult::Fail(core::Error("plugin executable not found"));
      }
      return core::RpcResult::Ok("api-gateway.abcd1234");
    }
    if (r.method == "are_plugins_stopped") {
      plugincontrol::PluginsStoppedStatus status;
      if (!all_stopped_) status.running_plugins = running_;
      status.all_stopped = status.running_plugins.empty();
      return core::RpcResult::Ok(plugincontrol::EncodePluginsStoppedStatus(status));
    }
    return core::RpcResult::Fail(core::Errorf("unknown method topic: {}", r.method));
  }

  // The responder of "api.v1.rpc", standing in for the gateway plugin.
  core::RpcResult Backend(const core::RpcRequest& r) {
    std::lock_guard lock(mu_);
    backend_.push_back({r.method, r.source, r.metadata, r.payload, clock_.SteadyNow() - start_});
    cv_.notify_all();
    if (backend_failures_ > 0) {
      --backend_failures_;
      return core::RpcResult::Fail(core::Error("backend unavailable"));
    }
    return core::RpcResult::Ok("ignored");
  }

  void Release() {
    std::lock_guard lock(mu_);
    hold_stop_ = false;
    cv_.notify_all();
  }

  std::vector<Seen> ControlCalls() {
    std::lock_guard lock(mu_);
    return control_;
  }
  std::vector<std::string> ControlMethods() {
    std::vector<std::string> out;
    for (const Seen& s : ControlCalls()) out.push_back(s.method);
    return out;
  }
  std::vector<Seen> BackendCalls() {
    std::lock_guard lock(mu_);
    return backend_;
  }
  std::vector<EventType> Notified() {
    std::vector<EventType> out;
    for (const Seen& s : BackendCalls()) {
      Notification n;
      EXPECT_TRUE(n.ParseFromString(s.payload));
      out.push_back(n.event_type());
    }
    return out;
  }
  std::optional<BusEvent> WaitForAutostart(size_t n = 1) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 20s, [&] { return autostarts_.size() >= n; })) return std::nullopt;
    return autostarts_[n - 1];
  }
  size_t Autostarts() {
    std::lock_guard lock(mu_);
    return autostarts_.size();
  }

  // Runs `op` on a task of its own and moves the fake clock on whenever
  // something sleeps on it, until `op` returns.
  template <typename F>
  void Driven(F op) {
    std::atomic<bool> done{false};
    std::thread task([&] {
      op();
      done = true;
    });
    while (!done) clock_.Step(20ms);
    task.join();
  }

  testsupport::StaticAgentConfig agent_config_;
  testing::SteppingClock clock_;
  core::Clock::MonoTime start_;
  std::shared_ptr<platform::MemoryPowerTrace> trace_;  // the intake's, made by Controller
  std::shared_ptr<core::MessageBus> bus_;
  std::shared_ptr<ThreadedRecorder> log_ = std::make_shared<ThreadedRecorder>();
  TopicListener events_;
  std::unique_ptr<PowerEventsController> controller_;
  std::atomic<int> forwarding_shutdowns_{0};
  std::atomic<int> forwarding_resumes_{0};

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::map<std::string, Value> store_;
  std::vector<Seen> control_;
  std::vector<Seen> backend_;
  std::vector<BusEvent> autostarts_;
  std::string expected_reply_ = R"({"active":false})";
  bool expected_error_ = false;
  bool hold_stop_ = false;
  bool stop_error_ = false;
  int gateway_down_probes_ = 0;
  int backend_failures_ = 0;
  bool all_stopped_ = true;
  std::vector<std::string> running_ = {"demo.abcd1234"};  // the instances while not all stopped
};

// Each entry stops the plugins once, with the keep-running list of its own
// policy, a second entry of any kind before the resume changes nothing,
// and the resume restarts them once.
TEST_F(ControllerTest, EachEntryStopsPluginsOnceAndTheResumeRestartsThemOnce) {
  struct Case {
    const char* name;
    core::Error (PowerEventsController::*enter)();
    const char* kind;
    const char* policy;  // the event whose keys are read
    EventType type;
    std::optional<Value> keep;
    const char* want_body;
    size_t want_ignored_names;
  };
  const std::vector<Case> cases = {
      {"suspend", &PowerEventsController::HandleSuspend, "suspend", "suspend",
       Notification::SUSPEND, Value(Value::List{Value("database")}),
       R"({"only":[],"except":["database"]})", 0},
      {"hibernate", &PowerEventsController::HandleHibernate, "hibernate", "hibernate",
       Notification::HIBERNATE, Value("database, ,api-gateway"),
       R"({"only":[],"except":["database","api-gateway"]})", 1},
      {"modern standby", &PowerEventsController::HandleModernStandbyEntry, "modern_standby",
       "sleep", Notification::SLEEP, std::nullopt, R"({"only":[],"except":[]})", 0},
      {"sleep", &PowerEventsController::HandleSleep, "sleep", "sleep", Notification::SLEEP,
       Value(Value::List{}), R"({"only":[],"except":[]})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Set(std::string("power_events.") + c.policy + ".notify_backend", Value(true));
    if (c.keep) Set(std::string("power_events.") + c.policy + ".keep_running_plugins", *c.keep);
    PowerEventsController& pe = Controller();

    ASSERT_FALSE((pe.*c.enter)());
    EXPECT_EQ(Notified(), std::vector<EventType>{c.type});
    EXPECT_EQ(ControlMethods(),
              (std::vector<std::string>{"expected_host_transition", "stop_all_ordered"}));
    std::vector<Seen> calls = ControlCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].source, "agent-core:power-events");
    EXPECT_EQ(calls[1].source, "agent-core:power-events");
    EXPECT_EQ(calls[1].metadata.at("suspend"), "true");
    EXPECT_EQ(calls[1].payload, c.want_body);
    EXPECT_EQ(log_->Count("keep-running plugin name ignored"), c.want_ignored_names);
    EXPECT_EQ(forwarding_shutdowns_, 1);
    EXPECT_EQ(log_->Count("suspend stop signaled for power event"), 1u);

    // Another entry while the transition lasts: nothing is sent or stopped.
    ASSERT_FALSE(pe.HandleSuspend());
    ASSERT_FALSE(pe.HandleHibernate());
    EXPECT_EQ(log_->Count("duplicate suspend signal ignored"), 1u);
    EXPECT_EQ(log_->Count("duplicate hibernate signal ignored"), 1u);
    EXPECT_EQ(ControlCalls().size(), 2u);
    EXPECT_EQ(BackendCalls().size(), 1u);
    EXPECT_EQ(forwarding_shutdowns_, 1);

    ASSERT_FALSE(pe.HandleResume());
    EXPECT_EQ(forwarding_resumes_, 1);
    auto autostart = WaitForAutostart();
    ASSERT_TRUE(autostart);
    EXPECT_EQ(autostart->topic, "autostart.begin");
    EXPECT_EQ(autostart->envelope.source, "agent-core:power-events");
    EXPECT_EQ(autostart->envelope.payload, "power_resume");
    auto handled = log_->Find("handling system resume");
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0].At("previous_state"), c.kind);

    // The second resume finds nothing to restore.
    ASSERT_FALSE(pe.HandleResume());
    EXPECT_EQ(log_->Count("duplicate resume signal ignored"), 1u);
    EXPECT_EQ(log_->Count("publishing autostart event"), 1u);
    EXPECT_EQ(forwarding_resumes_, 1);
    EXPECT_EQ(BackendCalls().size(), 1u) << "no resume notification without its policy";
  }
}

TEST_F(ControllerTest, ResumeWithoutSuspendStartsNothingAndDisplayEventsKeepTheState) {
  Set("power_events.resume.notify_backend", Value(true));
  PowerEventsController& pe = Controller();
  ASSERT_FALSE(pe.HandleScreenOff());
  ASSERT_FALSE(pe.HandleScreenOn());
  ASSERT_FALSE(pe.HandleResume());
  EXPECT_EQ(log_->Count("duplicate resume signal ignored"), 1u);
  EXPECT_EQ(log_->Count("publishing autostart event"), 0u);
  EXPECT_TRUE(ControlCalls().empty()) << "no gateway probe, no stop";
  EXPECT_TRUE(BackendCalls().empty());
  EXPECT_EQ(forwarding_resumes_, 0);

  // A display event during a transition neither ends nor claims it.
  ASSERT_FALSE(pe.HandleSuspend());
  ASSERT_FALSE(pe.HandleScreenOff());
  ASSERT_FALSE(pe.HandleSuspend());
  EXPECT_EQ(log_->Count("duplicate suspend signal ignored"), 1u);
  EXPECT_EQ(ControlMethods(),
            (std::vector<std::string>{"expected_host_transition", "stop_all_ordered"}));
}

// A display notification waits for the gateway (a minute when it is
// down); the suspend the intake takes in right behind it is handled at
// once, and the notification still goes out once the gateway runs.
TEST_F(ControllerTest, ADisplayNotificationDoesNotHoldUpTheSuspendBehindIt) {
  Set("power_events.screen_off.notify_backend", Value(true));
  {
    std::lock_guard lock(mu_);
    gateway_down_probes_ = 2;
  }
  Controller();
  const auto consumer_deadline = std::chrono::steady_clock::now() + 10s;
  while (!trace_->ConsumerRunning() && std::chrono::steady_clock::now() < consumer_deadline) {
    std::this_thread::sleep_for(1ms);
  }
  platform::PowerEventRecord display_off;
  display_off.provider_name = kProviderName;
  display_off.id = 149;
  platform::PowerEventRecord suspend = display_off;
  suspend.id = 42;
  suspend.properties.emplace("TargetState", int64_t{3});
  ASSERT_TRUE(trace_->Deliver(display_off));
  ASSERT_TRUE(trace_->Deliver(suspend));
  ASSERT_TRUE(trace_->WaitIdle());  // the fake clock has not moved

  std::vector<Seen> calls = ControlCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().method, "stop_all_ordered");
  EXPECT_EQ(calls.back().at, 0s);
  EXPECT_EQ(forwarding_shutdowns_, 1);

  const auto sent_deadline = std::chrono::steady_clock::now() + 20s;
  while (Notified().empty() && std::chrono::steady_clock::now() < sent_deadline) clock_.Step(20ms);
  EXPECT_EQ(Notified(), std::vector<EventType>{Notification::SCREEN_OFF});
  ASSERT_EQ(BackendCalls().size(), 1u);
  EXPECT_EQ(BackendCalls()[0].at, 15s) << "the third probe finds the gateway";
}

// Only an active reply with a transition id counts as prepared; then the
// plugins are left to the host-transition machinery and the resume starts
// nothing.
TEST_F(ControllerTest, APreparedHostTransitionLeavesThePluginsAlone) {
  struct Case {
    const char* reply;  // null: the request fails
    bool prepared;
    const char* debug_line;
  };
  const std::vector<Case> cases = {
      {R"({"active":true,"transition_id":"t-7","revision":3})", true, ""},
      {R"({"active":true})", false, ""},
      {R"({"active":false,"transition_id":"t-7","revision":3})", false, ""},
      {"not json", false, "expected actions transition query returned invalid data"},
      {nullptr, false, "expected actions transition query unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply ? c.reply : "failed request");
    {
      std::lock_guard lock(mu_);
      control_.clear();
      expected_error_ = c.reply == nullptr;
      expected_reply_ = c.reply ? c.reply : "";
    }
    log_->Take();
    forwarding_shutdowns_ = 0;
    PowerEventsController& pe = Controller();
    ASSERT_FALSE(pe.HandleSuspend());
    if (*c.debug_line) {
      EXPECT_EQ(log_->Count(c.debug_line), 1u);
    }
    if (c.prepared) {
      auto lines = log_->Find("expected actions transition already prepared");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].At("transition_id"), "t-7");
      EXPECT_EQ(lines[0].At("receipt_revision"), "3");
      EXPECT_EQ(ControlMethods(), std::vector<std::string>{"expected_host_transition"});
      EXPECT_EQ(forwarding_shutdowns_, 0);
    } else {
      EXPECT_EQ(ControlMethods(),
                (std::vector<std::string>{"expected_host_transition", "stop_all_ordered"}));
      EXPECT_EQ(forwarding_shutdowns_, 1);
    }
    ASSERT_FALSE(pe.HandleResume());
    EXPECT_EQ(log_->Count("publishing autostart event"), c.prepared ? 0u : 1u);
    EXPECT_EQ(log_->Count("resume required no plugin restoration"), c.prepared ? 1u : 0u);
  }
}

// The runtime answers after its stop; a stop that outlasts the 1 s wait, or
// a request that fails, still leaves the transition marked for restart.
TEST_F(ControllerTest, AStopRequestThatTimesOutOrFailsStillRestartsOnResume) {
  for (bool hold : {true, false}) {
    SCOPED_TRACE(hold ? "stop outlasts the wait" : "stop request fails");
    {
      std::lock_guard lock(mu_);
      hold_stop_ = hold;
      stop_error_ = !hold;
    }
    log_->Take();
    PowerEventsController& pe = Controller();
    ASSERT_FALSE(pe.HandleSuspend());
    auto lines = log_->Find("suspend stop request returned while handler continues");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].At("event_type"), "SUSPEND");
    EXPECT_EQ(log_->Count("suspend stop signaled for power event"), 1u);
    Release();
    const size_t before = Autostarts();
    ASSERT_FALSE(pe.HandleResume());
    ASSERT_TRUE(WaitForAutostart(before + 1));
  }
}

TEST_F(ControllerTest, PoliciesDecideNotificationAndStop) {
  Set("power_events.suspend.notify_backend", Value(false));
  Set("power_events.suspend.stop_plugins", Value("false"));
  PowerEventsController& pe = Controller();
  ASSERT_FALSE(pe.HandleSuspend());
  EXPECT_EQ(log_->Count("plugin stopping disabled for this event type"), 1u);
  EXPECT_TRUE(ControlCalls().empty());
  EXPECT_TRUE(BackendCalls().empty());
  ASSERT_FALSE(pe.HandleResume());
  EXPECT_EQ(log_->Count("resume required no plugin restoration"), 1u);
  EXPECT_EQ(log_->Count("publishing autostart event"), 0u);

  // The pre-transition notification is one attempt: a failure is reported
  // and the plugins are stopped all the same.
  Set("power_events.hibernate.notify_backend", Value(true));
  {
    std::lock_guard lock(mu_);
    backend_failures_ = 1;
  }
  ASSERT_FALSE(pe.HandleHibernate());
  EXPECT_EQ(BackendCalls().size(), 1u);
  auto warn = log_->Find("power event notification not delivered");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].At("reason"), "backend notification failed before the power transition");
  EXPECT_EQ(ControlMethods(),
            (std::vector<std::string>{"expected_host_transition", "stop_all_ordered"}));
}

// After a resume the backend is told once a gateway instance runs: probes
// every 5 s, then attempts with pauses of 2 and 4 s until one goes through.
TEST_F(ControllerTest, ResumeNotificationWaitsForTheGatewayAndRetries) {
  Set("power_events.resume.notify_backend", Value(true));
  Set("power_events.suspend.notify_backend", Value(false));
  {
    std::lock_guard lock(mu_);
    gateway_down_probes_ = 2;
    backend_failures_ = 2;
  }
  PowerEventsController& pe = Controller();
  ASSERT_FALSE(pe.HandleSuspend());
  const auto resumed_at = clock_.SteadyNow() - start_;
  core::Error err;
  Driven([&] { err = pe.HandleResume(); });
  ASSERT_FALSE(err);
  ASSERT_TRUE(WaitForAutostart());

  std::vector<std::chrono::nanoseconds> probes;
  for (const Seen& s : ControlCalls()) {
    if (s.method != "get_plugin_instance_id") continue;
    EXPECT_EQ(s.payload, "api-gateway");
    EXPECT_EQ(s.source, "agent-core:power-events");
    probes.push_back(s.at - resumed_at);
  }
  EXPECT_EQ(probes, (std::vector<std::chrono::nanoseconds>{5s, 10s, 15s}));
  std::vector<std::chrono::nanoseconds> attempts;
  for (const Seen& s : BackendCalls()) attempts.push_back(s.at - resumed_at);
  EXPECT_EQ(attempts, (std::vector<std::chrono::nanoseconds>{15s, 17s, 21s}));
  EXPECT_EQ(Notified(), (std::vector<EventType>(3, Notification::RESUME)));
  EXPECT_EQ(log_->Count("backend notification sent"), 1u);
  EXPECT_EQ(log_->Count("autostart event published for resume"), 1u);
}

TEST_F(ControllerTest, ANotificationThatCannotBeDeliveredIsReportedAndGivenUp) {
  struct Case {
    const char* name;
    int gateway_down_probes;
    int backend_failures;
    size_t want_probes;
    size_t want_attempts;
    std::chrono::nanoseconds want_elapsed;
    const char* want_line;
  };
  const std::vector<Case> cases = {
      {"gateway never runs", 1000, 0, 11, 0, 60s, "power event notification skipped"},
      {"backend keeps failing", 0, 1000, 1, 5, 5s + 30s, "power event notification not delivered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      control_.clear();
      backend_.clear();
      gateway_down_probes_ = c.gateway_down_probes;
      backend_failures_ = c.backend_failures;
    }
    log_->Take();
    Set("power_events.screen_on.notify_backend", Value(true));
    PowerEventsController& pe = Controller();
    const auto began = clock_.SteadyNow();
    // The notification runs on the module's display task; its outcome is
    // reported only through the log.
    Driven([&] {
      ASSERT_FALSE(pe.HandleScreenOn());
      ASSERT_TRUE(log_->WaitFor(c.want_line, 1, 30s));
    });
    EXPECT_EQ(clock_.SteadyNow() - began, c.want_elapsed);
    EXPECT_EQ(ControlCalls().size(), c.want_probes);
    EXPECT_EQ(BackendCalls().size(), c.want_attempts);
    auto lines = log_->Find(c.want_line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logging::kLevelWarn);
    EXPECT_EQ(lines[0].At("event_type"), "SCREEN_ON");
    if (c.backend_failures > 0) {
      auto detail = log_->Find("failed to send power event backend notification");
      ASSERT_EQ(detail.size(), 1u);
      EXPECT_EQ(detail[0].At("error"), "failed to send backend notification after 5 attempts");
    }
  }
}

// The detector ticks every 60 s on the steady clock and compares wall
// times: a jump of 6 min between two ticks is a sleep it may have missed.
// The plugins the suspend kept running may run on.
TEST_F(ControllerTest, TheDetectorRecoversAMissedResumeOnAJumpedWallClock) {
  struct Case {
    const char* name;
    std::optional<Value> keep;  // the suspend's keep-running list
    bool all_stopped;
    std::vector<std::string> running;
  };
  const std::vector<Case> cases = {
      {"every plugin stopped", std::nullopt, true, {}},
      {"a kept plugin runs",
       Value(Value::List{Value("database"), Value("auditor")}),
       false,
       {"database.abcd1234"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    {
      std::lock_guard lock(mu_);
      all_stopped_ = c.all_stopped;
      running_ = c.running;
    }
    if (c.keep) Set("power_events.suspend.keep_running_plugins", *c.keep);
    PowerEventsController& pe = Controller(/*with_detector=*/true);
    ASSERT_FALSE(pe.HandleSuspend());  // the resume event never comes
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.SetWall(clock_.Now() + 6min);
    clock_.Advance(60s);

    auto autostart = WaitForAutostart();
    ASSERT_TRUE(autostart);
    EXPECT_EQ(autostart->envelope.source, "agent-core:power-events");
    EXPECT_EQ(autostart->envelope.payload, "power_resume");
    ASSERT_TRUE(log_->WaitFor("recovering plugins after missed resume event"));
    size_t status_checks = 0;
    for (const Seen& s : ControlCalls()) {
      if (s.method != "are_plugins_stopped") continue;
      ++status_checks;
      EXPECT_EQ(s.source, "power_events_controller");
    }
    EXPECT_EQ(status_checks, 2u);
    EXPECT_EQ(forwarding_resumes_, 1);

    // The resume event that arrives late finds the transition consumed.
    ASSERT_TRUE(log_->WaitFor("autostart event published for resume"));
    ASSERT_FALSE(pe.HandleResume());
    EXPECT_EQ(log_->Count("duplicate resume signal ignored"), 1u);
    EXPECT_EQ(log_->Count("publishing autostart event"), 1u);
    EXPECT_EQ(log_->Count("suspend gap observed, plugins stopped, invoking backup recovery"), 1u);
  }
}

TEST_F(ControllerTest, TheDetectorLeavesAloneWhatNeedsNoRecovery) {
  struct Case {
    const char* name;
    bool resume_handled;  // after the jump, before the tick
    bool all_stopped;
    const char* want_line;
    std::optional<Value> keep = std::nullopt;  // the suspend's keep-running list
    std::vector<std::string> running = {"demo.abcd1234"};
  };
  const std::vector<Case> cases = {
      {"resume already handled", true, true, "suspend gap observed, resume already handled by etw"},
      {"plugins running", false, false, "suspend gap observed, plugins running, no action"},
      {"a stopped plugin runs again beside a kept one",
       false,
       false,
       "suspend gap observed, plugins running, no action",
       Value(Value::List{Value("database")}),
       {"database.abcd1234", "demo.abcd1234"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      all_stopped_ = c.all_stopped;
      running_ = c.running;
      autostarts_.clear();
      store_.clear();
    }
    if (c.keep) Set("power_events.suspend.keep_running_plugins", *c.keep);
    log_->Take();
    PowerEventsController& pe = Controller(/*with_detector=*/true);
    ASSERT_FALSE(pe.HandleSuspend());
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.SetWall(clock_.Now() + 6min);
    if (c.resume_handled) {
      ASSERT_FALSE(pe.HandleResume());
      ASSERT_TRUE(WaitForAutostart());
      EXPECT_EQ(log_->Count("reset backup detector timer due to legitimate resume event"), 1u);
    }
    clock_.Advance(60s);
    ASSERT_TRUE(log_->WaitFor(c.want_line));
    EXPECT_EQ(log_->Find(c.want_line).front().thread, "pwr-resume");
    EXPECT_EQ(log_->Count("recovering plugins after missed resume event"), 0u);
    EXPECT_EQ(log_->Count("publishing autostart event"), c.resume_handled ? 1u : 0u);

    // A tick without a gap does nothing at all: the detector's task asks
    // nothing and logs nothing.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    log_->Take();
    const size_t asked = ControlCalls().size();
    clock_.Step(10s);
    ASSERT_TRUE(clock_.WaitForSleepers(1));  // the tick is over
    EXPECT_EQ(ControlCalls().size(), asked);
    std::string seen;
    for (const ThreadedEntry& e : log_->Entries()) {
      if (e.thread == "pwr-resume") seen += "\n  " + e.message;
    }
    EXPECT_EQ(seen, "");
  }
}

// Only when the resume path cannot publish does the detector publish its
// own restart, with the reason, trigger and time in the metadata.
TEST_F(ControllerTest, TheDetectorPublishesItsFallbackWhenTheResumePathFails) {
  auto failing = std::make_shared<PublishFailingBus>(bus_, "agent-core:power-events");
  PowerEventsController& pe = Controller(/*with_detector=*/true, failing);
  ASSERT_FALSE(pe.HandleSuspend());
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.SetWall(clock_.Now() + 6min);
  clock_.Advance(60s);

  auto autostart = WaitForAutostart();
  ASSERT_TRUE(autostart);
  EXPECT_EQ(autostart->envelope.source, "time_based_detector");
  EXPECT_EQ(autostart->envelope.payload, "missed_resume_recovery");
  EXPECT_EQ(autostart->envelope.metadata.at("reason"), "missed_resume_recovery");
  EXPECT_EQ(autostart->envelope.metadata.at("trigger"), "time_based_detection");
  std::string local_now;
  logging::AppendRfc3339(local_now, clock_.Now(), logging::Fraction::kNone);
  EXPECT_EQ(autostart->envelope.metadata.at("timestamp"), local_now);
  EXPECT_EQ(log_->Count("failed to publish autostart event during resume"), 1u);
  EXPECT_EQ(log_->Count("backup resume recovery failed"), 1u);
}

}  // namespace
}  // namespace kelmoria::modules::power_events
