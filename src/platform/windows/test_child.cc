// The child program of the Windows platform tests: one behaviour per first
// argument, so each test starts exactly the process it needs.
//   cat                copy standard input to standard output until its end
//   exit N             end with exit code N (decimal, 32 bits)
//   stderr TEXT        write TEXT to standard error
//   hang               wait forever
//   spawn-hang         start "hang" as a child of its own, print its id, wait
//   args ...           print each later argument as parsed, "<size>:<text>"
//   env NAME           print every variable named NAME, any case
//   touch FILE         create FILE
//   service NAME FILE  run as the service NAME: write whether it is one,
//                      each control request and "stopped" to FILE

// <windows.h> first: the headers after it rely on it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/ascii.h"
#include "platform/service.h"
#include "platform/windows/win_util.h"

namespace {

using kelmoria::platform::win::Narrow;
using kelmoria::platform::win::Widen;

void Out(const std::string& s) {
  DWORD done = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &done,
              nullptr);
}

int Cat() {
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
    Out(std::string(buf, n));
  }
  return 0;
}

int SpawnHang(const std::wstring& self) {
  std::wstring line = L"\"" + self + L"\" hang";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi))
    return 2;
  Out(std::to_string(pi.dwProcessId) + "\n");
  ::Sleep(INFINITE);
  return 0;
}

void Append(const std::string& file, const std::string& line) {
  HANDLE h = ::CreateFileW(Widen(file).c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\n";
  DWORD done = 0;
  ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
  ::CloseHandle(h);
}

// Reports as the agent's handler does: start pending, running (stop and
// shutdown), the current status on interrogate, stop pending on stop.
class RecordingHandler : public kelmoria::platform::ServiceHandler {
 public:
  explicit RecordingHandler(std::string file) : file_(std::move(file)) {}
  std::pair<bool, uint32_t> Execute(
      const std::vector<std::string>& args,
      kelmoria::core::Channel<kelmoria::platform::ChangeRequest> requests,
      kelmoria::platform::StatusSink status) override {
    using namespace kelmoria::platform;
    status(ServiceStatus{.state = kServiceStartPending});
    Append(file_, "args " + std::to_string(args.size()) + " " + (args.empty() ? "" : args[0]));
    status(ServiceStatus{.state = kServiceRunning, .accepts = kAcceptStop | kAcceptShutdown});
    Append(file_, "running");
    while (auto r = requests.Recv()) {
      Append(file_, "control " + std::to_string(r->cmd) + " current " +
                        std::to_string(r->current_status.state));
      if (r->cmd == kControlStop || r->cmd == kControlShutdown) break;
      if (r->cmd == kControlInterrogate) status(r->current_status);
    }
    status(ServiceStatus{.state = kServiceStopPending});
    return {false, 0};
  }

 private:
  std::string file_;
};

int RunService(const std::string& name, const std::string& file) {
  auto is_service = kelmoria::platform::HostServiceManager().IsService();
  Append(file, is_service ? (*is_service ? "service yes" : "service no")
                          : "service error " + is_service.error().Message());
  RecordingHandler handler(file);
  kelmoria::core::Error err = kelmoria::platform::HostServiceManager().RunDispatcher(name, handler);
  Append(file, err ? "dispatcher error " + err.Message() : "stopped");
  return err ? 1 : 0;
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* wargv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (wargv == nullptr || argc < 2) return 100;
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(Narrow(wargv[i]));
  const std::string& mode = args[1];
  if (mode == "cat") return Cat();
  if (mode == "exit" && argc == 3)
    return static_cast<int>(std::strtoul(args[2].c_str(), nullptr, 10));
  if (mode == "stderr" && argc == 3) {
    DWORD done = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), args[2].data(),
                static_cast<DWORD>(args[2].size()), &done, nullptr);
    return 0;
  }
  if (mode == "hang") {
    ::Sleep(INFINITE);
    return 0;
  }
  if (mode == "spawn-hang") return SpawnHang(wargv[0]);
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) Out(std::to_string(args[i].size()) + ":" + args[i] + "\n");
    return 0;
  }
  if (mode == "env" && argc == 3) {
    for (const std::string& entry : kelmoria::platform::win::CurrentEnvironment()) {
      const size_t eq = entry.find('=', 1);
      if (eq != std::string::npos && kelmoria::core::EqualFoldAscii(entry.substr(0, eq), args[2]))
        Out(entry + "\n");
    }
    return 0;
  }
  if (mode == "touch" && argc == 3) {
    HANDLE h =
        ::CreateFileW(Widen(args[2]).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 3;
    ::CloseHandle(h);
    return 0;
  }
  if (mode == "service" && argc == 4) return RunService(args[2], args[3]);
  return 100;
}
