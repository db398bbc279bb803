// The service control manager, console control and the power trace's real
// session, as far as a test process can reach them.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/console.h"
#include "platform/paths.h"
#include "platform/power_trace.h"
#include "platform/process_run.h"
#include "platform/service.h"
#include "platform/windows/test_util.h"

namespace kelmoria::platform {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(std::filesystem::path(win::Widen(path)), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls `done` until it holds or 60 s (emulated service starts are slow).
template <typename F>
bool Eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(WindowsServiceTest, AConsoleProcessIsNoServiceAndCannotDispatch) {
  auto is = HostServiceManager().IsService();
  ASSERT_TRUE(is) << is.error().Message();
  EXPECT_FALSE(*is);

  struct Never : ServiceHandler {
    std::pair<bool, uint32_t> Execute(const std::vector<std::string>&, core::Channel<ChangeRequest>,
                                      StatusSink) override {
      ADD_FAILURE() << "ran outside the service manager";
      return {false, 0};
    }
  } never;
  core::Error err = HostServiceManager().RunDispatcher("Kelmoria-Agent", never);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("StartServiceCtrlDispatcherW: ", 0), 0u) << err.Message();
}

// The real thing: installed with sc.exe, started, asked, stopped, deleted.
TEST(WindowsServiceTest, ServiceRunsUnderTheServiceManagerAndStops) {
  testing::TestFolder dir;
  const std::string name = "KelmoriaPlatformTest" + std::to_string(::GetCurrentProcessId());
  const std::string log = dir / "service.log";
  const std::string bin =
      "\"" + testing::ChildProgram() + "\" service " + name + " \"" + log + "\"";
  auto created = RunProgram("sc.exe", {"create", name, "binPath=", bin});
  ASSERT_TRUE(created && created->Succeeded())
      << (created ? created->output : created.error().Message());
  struct Delete {
    std::string name;
    ~Delete() { (void)RunProgram("sc.exe", {"delete", name}); }
  } remove{name};

  auto started = RunProgram("sc.exe", {"start", name});
  ASSERT_TRUE(started && started->Succeeded())
      << (started ? started->output : started.error().Message());
  ASSERT_TRUE(Eventually([&] { return ReadFile(log).find("running\n") != std::string::npos; }))
      << ReadFile(log);
  auto query = [&] {
    auto q = RunProgram("sc.exe", {"query", name});
    return q ? q->output : q.error().Message();
  };
  EXPECT_TRUE(Eventually([&] { return query().find("RUNNING") != std::string::npos; })) << query();

  auto stopped = RunProgram("sc.exe", {"stop", name});
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_TRUE(Eventually([&] { return ReadFile(log).find("stopped\n") != std::string::npos; }))
      << ReadFile(log);
  EXPECT_TRUE(Eventually([&] { return query().find("STOPPED") != std::string::npos; })) << query();
  EXPECT_EQ(ReadFile(log),
            "service yes\nargs 1 " + name + "\nrunning\ncontrol 1 current 4\nstopped\n");
}

// Handlers run newest first until one takes the event; OS signals reach the
// queue.
TEST(WindowsConsoleTest, HandlersAndSignalQueue) {
  std::vector<std::string> calls;
  ASSERT_FALSE(AddConsoleCtrlHandler([&](uint32_t t) {
    calls.push_back("first " + std::to_string(t));
    return t == kCtrlCEvent;
  }));
  ASSERT_FALSE(AddConsoleCtrlHandler([&](uint32_t t) {
    calls.push_back("second " + std::to_string(t));
    return false;
  }));
  EXPECT_TRUE(RaiseConsoleControl(kCtrlCEvent));
  EXPECT_FALSE(RaiseConsoleControl(3));
  EXPECT_EQ(calls, (std::vector<std::string>{"second 0", "first 0", "second 3", "first 3"}));
  EXPECT_TRUE(AddConsoleCtrlHandler(nullptr));

  core::Channel<OsSignal> queue(1);
  ASSERT_FALSE(NotifyOsSignals(queue));
  EXPECT_TRUE(InjectOsSignal(SIGINT));
  EXPECT_FALSE(InjectOsSignal(SIGINT));  // one slot
  auto sig = queue.TryRecv();
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->Name(), "interrupt");
  EXPECT_EQ(OsSignal{SIGTERM}.Name(), "terminated");
}

TEST(WindowsPathsTest, FoldersComeFromTheSystem) {
  // Test programs follow the environment; the agent does not.
  UseEnvironmentFoldersForTests(false);
  AppFolders f = HostAppFolders();
  EXPECT_EQ(f.separator, '\\');
  // Not redirected by the environment.
  ::SetEnvironmentVariableW(L"ProgramData", L"C:\\elsewhere");
  EXPECT_EQ(HostAppFolders().program_data, f.program_data);
  ::SetEnvironmentVariableW(L"ProgramData", nullptr);
  EXPECT_NE(f.program_data.find(":\\"), std::string::npos) << f.program_data;
  EXPECT_TRUE(f.program_data.ends_with("\\Kelmoria-Agent")) << f.program_data;
  EXPECT_TRUE(f.program_files.ends_with("\\Kelmoria-Agent")) << f.program_files;
  const std::string tmp = TempFolder();
  EXPECT_FALSE(tmp.empty());
  EXPECT_NE(tmp.back(), '\\');
  UseEnvironmentFoldersForTests(true);
}

// Wine, whose trace consumer refuses every session (power events cannot be
// seen there at all).
bool UnderWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// A real-time session on the kernel power provider: created, enabled,
// consumed and stopped (no event is expected; the system decides when
// power events come).
TEST(WindowsPowerTraceTest, SessionLifecycle) {
  auto trace = NewEtwPowerTrace();
  auto session = trace->CreateSession("KelmoriaPlatformTestSession");
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_TRUE((*session)->EnableProvider("not a guid", 255, 0).Message() ==
              "invalid provider guid not a guid");
  ASSERT_FALSE((*session)->EnableProvider("{331C3B3A-2005-44C2-AC5E-77220C37D6B4}", 255,
                                          0x8000000000009601ull));
  core::Error started = (*session)->StartConsumer([](const PowerEventRecord&) {});
  if (UnderWine()) {
    // The failure is reported, and the session still stops cleanly.
    ASSERT_TRUE(started);
    EXPECT_EQ(started.Message().rfind("OpenTraceW: ", 0), 0u) << started.Message();
  } else {
    ASSERT_FALSE(started) << started.Message();
    EXPECT_TRUE((*session)->StartConsumer([](const PowerEventRecord&) {}));
  }
  (*session)->StopConsumer();
  (*session)->Stop();
  (*session)->Stop();
  // The name is free again.
  auto again = trace->CreateSession("KelmoriaPlatformTestSession");
  ASSERT_TRUE(again) << again.error().Message();
}

}  // namespace
}  // namespace kelmoria::platform
