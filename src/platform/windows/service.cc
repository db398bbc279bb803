#include "platform/service.h"

// <windows.h> first: the headers after it rely on it.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <atomic>

#include "core/ascii.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "platform/windows/win_util.h"

namespace kelmoria::platform {

namespace {

// What the system's callbacks, which carry no state of ours but a context
// pointer, need of the one running dispatcher.
class Dispatch {
 public:
  Dispatch(std::wstring name, ServiceHandler& handler)
      : name_(std::move(name)), handler_(handler) {}

  const std::wstring& name() const { return name_; }

  void Main(DWORD argc, LPWSTR* argv) {
    status_handle_ = ::RegisterServiceCtrlHandlerExW(name_.c_str(), &Dispatch::OnControl, this);
    if (status_handle_ == nullptr) {
      SetError(win::CallError("RegisterServiceCtrlHandlerExW", ::GetLastError()));
      return;
    }
    std::vector<std::string> args;
    for (DWORD i = 0; i < argc; ++i) args.push_back(win::Narrow(argv[i]));
    if (args.empty()) args.push_back(win::Narrow(name_));
    const auto [specific, code] =
        handler_.Execute(args, requests_, [this](const ServiceStatus& s) { Report(s); });
    requests_.Close();
    ServiceStatus stopped;
    stopped.state = kServiceStopped;
    stopped.exit_code = specific ? ERROR_SERVICE_SPECIFIC_ERROR : code;
    stopped.service_specific_exit_code = specific ? code : 0;
    Report(stopped);
  }

  core::Error error() {
    core::MutexLock lock(mu_);
    return error_;
  }

 private:
  static DWORD WINAPI OnControl(DWORD control, DWORD event_type, LPVOID event_data,
                                LPVOID context) {
    auto* self = static_cast<Dispatch*>(context);
    ChangeRequest r;
    r.cmd = control;
    r.event_type = event_type;
    r.event_data = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(event_data));
    {
      core::MutexLock lock(self->mu_);
      r.current_status = self->current_;
    }
    // Blocks while the handler is behind: a stop is never dropped. Once the
    // handler has returned the queue is closed and this returns at once.
    self->requests_.Send(r);
    return NO_ERROR;
  }

  void Report(const ServiceStatus& s) {
    core::MutexLock lock(mu_);
    current_ = s;
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = s.state;
    st.dwControlsAccepted = s.accepts;
    st.dwWin32ExitCode = s.exit_code;
    st.dwServiceSpecificExitCode = s.service_specific_exit_code;
    st.dwCheckPoint = s.check_point;
    st.dwWaitHint = s.wait_hint;
    // Nobody to tell if the manager refuses a report; the next one may pass.
    ::SetServiceStatus(status_handle_, &st);
  }

  void SetError(core::Error err) {
    core::MutexLock lock(mu_);
    error_ = std::move(err);
  }

  const std::wstring name_;
  ServiceHandler& handler_;
  core::Channel<ChangeRequest> requests_{16};
  SERVICE_STATUS_HANDLE status_handle_ = nullptr;  // set once, before any report
  // Taken by the control handler on the system's dispatcher thread, only
  // to copy current_.
  core::Mutex mu_;
  ServiceStatus current_ KELMORIA_GUARDED_BY(mu_);
  core::Error error_ KELMORIA_GUARDED_BY(mu_);
};

// The system calls ServiceMain without a context: the one dispatcher of
// the process is reached through this.
std::atomic<Dispatch*> g_dispatch{nullptr};

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  if (Dispatch* d = g_dispatch.load()) d->Main(argc, argv);
}

core::Result<std::wstring> ImagePath(HANDLE process) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD len = static_cast<DWORD>(path.size());
    if (::QueryFullProcessImageNameW(process, 0, path.data(), &len)) {
      path.resize(len);
      return path;
    }
    const DWORD err = ::GetLastError();
    if (err != ERROR_INSUFFICIENT_BUFFER || path.size() > 32768) {
      return core::Unexpected(win::CallError("QueryFullProcessImageNameW", err));
    }
    path.resize(path.size() * 2);
  }
}

uint64_t CreationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return static_cast<uint64_t>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
}

class WindowsServiceManager : public ServiceManager {
 public:
  // A service is a process the service control manager started: its parent
  // is the system's services.exe. The parent must also be older than we
  // are, so a reused process id is never taken for it.
  core::Result<bool> IsService() override {
    win::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid())
      return core::Unexpected(win::CallError("CreateToolhelp32Snapshot", ::GetLastError()));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    const DWORD self = ::GetCurrentProcessId();
    DWORD parent = 0;
    bool found = false;
    for (BOOL ok = ::Process32FirstW(snapshot.get(), &entry); ok;
         ok = ::Process32NextW(snapshot.get(), &entry)) {
      if (entry.th32ProcessID == self) {
        parent = entry.th32ParentProcessID;
        found = true;
        break;
      }
    }
    if (!found) return core::Unexpected(core::Error("Process32NextW: own process not listed"));
    win::UniqueHandle parent_process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent));
    if (!parent_process.valid()) return false;  // the parent is gone: nobody manages us
    auto image = ImagePath(parent_process.get());
    if (!image) return core::Unexpected(image.error());
    wchar_t system_dir[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(system_dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
      return core::Unexpected(win::CallError("GetSystemDirectoryW", ::GetLastError()));
    const std::string expected = win::Narrow(std::wstring(system_dir, n) + L"\\services.exe");
    if (!core::EqualFoldAscii(win::Narrow(*image), expected)) return false;
    const uint64_t parent_created = CreationTime(parent_process.get());
    const uint64_t self_created = CreationTime(::GetCurrentProcess());
    return parent_created != 0 && parent_created <= self_created;
  }

  core::Error RunDispatcher(const std::string& service_name, ServiceHandler& handler) override {
    Dispatch dispatch(win::Widen(service_name), handler);
    Dispatch* expected = nullptr;
    if (!g_dispatch.compare_exchange_strong(expected, &dispatch)) {
      return core::Error("a service dispatcher already runs in this process");
    }
    struct Clear {
      ~Clear() { g_dispatch.store(nullptr); }
    } clear;
    std::wstring name = dispatch.name();
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), &ServiceMain}, {nullptr, nullptr}};
    if (!::StartServiceCtrlDispatcherW(table)) {
      return win::CallError("StartServiceCtrlDispatcherW", ::GetLastError());
    }
    return dispatch.error();
  }
};

}  // namespace

ServiceManager& HostServiceManager() {
  static WindowsServiceManager* m = new WindowsServiceManager();
  return *m;
}

}  // namespace kelmoria::platform
