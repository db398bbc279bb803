// What the agent costs while nothing happens: the real `serve` with 0, 1, 4
// and 16 idle test plugins (registered, ready, then quiet), the plugin
// manager's repository checks off. Over a fixed idle window after start-up
// has settled it reads, from /proc, every thread of the agent process: its
// name, its context switches (voluntary ones are wake-ups from a wait) and
// its CPU time. Threads named by gRPC or nng count as the libraries'; every
// other thread is the agent's own.
//
// Counters per plugin count: threads (all, own), rss_mib (and its
// anonymous part, rss_anon_mib), cpu_ms and
// wakeups_per_s (all, own); after the runs, one table per plugin count of
// the threads by name and one of where the resident set goes (from
// /proc/PID/smaps: each library's pages and their anonymous part, the
// heap, the threads' stacks and the other anonymous memory).
// KELMORIA_FOOTPRINT_WINDOW_S sets the window (20 s).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testsupport/built_program.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::chrono::seconds Window() {
  const char* v = std::getenv("KELMORIA_FOOTPRINT_WINDOW_S");
  int s = v ? std::atoi(v) : 0;
  return std::chrono::seconds(s > 0 ? s : 20);
}

struct ThreadSample {
  std::string name;
  long long wakeups = 0;    // voluntary context switches
  long long switches = 0;   // voluntary and involuntary
  long long cpu_ticks = 0;  // utime + stime
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

long long StatusField(const std::string& status, const std::string& key) {
  auto at = status.find(key + ":");
  if (at == std::string::npos) return 0;
  return std::atoll(status.c_str() + at + key.size() + 1);
}

// Every thread of `pid` by thread id.
std::map<int, ThreadSample> SampleThreads(pid_t pid) {
  std::map<int, ThreadSample> out;
  std::error_code ec;
  for (const auto& e :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    ThreadSample t;
    std::string comm = ReadFile(e.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    t.name = comm;
    std::string status = ReadFile(e.path() / "status");
    t.wakeups = StatusField(status, "voluntary_ctxt_switches");
    t.switches = t.wakeups + StatusField(status, "nonvoluntary_ctxt_switches");
    // Fields 14 and 15 of stat, counted after the parenthesised name.
    std::string stat = ReadFile(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos) {
      std::istringstream rest(stat.substr(close + 2));
      std::string field;
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14 || i == 15) t.cpu_ticks += std::atoll(field.c_str());
      }
    }
    out[std::atoi(e.path().filename().c_str())] = t;
  }
  return out;
}

bool LibraryThread(const std::string& name) {
  static const char* kPrefixes[] = {"grpc",           "nng:",          "default-executo",
                                    "resolver-execu", "timer_manager", "global_tim",
                                    "event_engine",   "nexting_thread"};
  for (const char* p : kPrefixes) {
    if (name.rfind(p, 0) == 0) return true;
  }
  return false;
}

// Resident kibibytes of one kind of mapping, and the anonymous part (for a
// file mapping, its pages written since it was mapped).
struct Resident {
  long long rss_kib = 0;
  long long anon_kib = 0;
};

// The agent's resident set by mapping: a library or the program by file
// name, "[heap]", "[thread stacks]" (the mappings that hold a thread's
// stack pointer, read from /proc/PID/task/TID/syscall where the system lets
// us) and "[other anonymous]".
std::map<std::string, Resident> ResidentByMapping(pid_t pid) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::vector<unsigned long long> stack_pointers;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(proc / "task", ec)) {
    // "nr arg1 ... arg6 sp pc" while the thread waits in a system call.
    std::istringstream in(ReadFile(e.path() / "syscall"));
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    if (fields.size() >= 9) stack_pointers.push_back(std::stoull(fields[7], nullptr, 16));
  }
  std::map<std::string, Resident> out;
  std::ifstream in(proc / "smaps");
  std::string line, key;
  while (std::getline(in, line)) {
    // A mapping's first line, "lo-hi perms offset dev inode [path]", then
    // its fields ("Rss:   316 kB").
    const bool first_line = !line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
                            line.find('-') < line.find(' ');
    if (first_line) {
      unsigned long long lo = 0, hi = 0;
      char dash = 0;
      std::istringstream head(line);
      head >> std::hex >> lo >> dash >> hi;
      std::string perms, offset, dev, inode, path;
      head >> perms >> offset >> dev >> inode;
      std::getline(head >> std::ws, path);
      if (path.empty()) {
        key = "[other anonymous]";
        for (unsigned long long sp : stack_pointers) {
          if (sp >= lo && sp < hi) key = "[thread stacks]";
        }
      } else if (path[0] == '[') {
        key = path;
      } else {
        key = fs::path(path).filename().string();
      }
      continue;
    }
    if (line.rfind("Rss:", 0) == 0) out[key].rss_kib += std::atoll(line.c_str() + 4);
    if (line.rfind("Anonymous:", 0) == 0) out[key].anon_kib += std::atoll(line.c_str() + 10);
  }
  return out;
}

struct Row {
  int threads = 0;
  long long wakeups = 0;
  long long cpu_ticks = 0;
  bool library = false;
};

struct Report {
  int plugins = 0;
  double seconds = 0;
  std::map<std::string, Row> by_name;
  std::map<std::string, Resident> resident;
};
std::vector<Report> g_reports;

// A temporary program-data and program-files set-up with `n` copies of the
// test plugin that register, say ready and stay quiet.
class Setup {
 public:
  explicit Setup(int n) {
    char tmpl[] = "/tmp/kelmoria-footprint-XXXXXX";
    root_ = mkdtemp(tmpl);
    data_ = root_ / "pd" / "Kelmoria-Agent";
    fs::path plugins = root_ / "pf" / "Kelmoria-Agent" / "plugins";
    fs::create_directories(data_ / "logs");
    fs::create_directories(plugins);
    std::string roster;
    for (int i = 0; i < n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "idle-%02d", i);
      fs::path dir = plugins / name / "1.0.0";
      fs::create_directories(dir);
      fs::copy_file(kelmoria::testsupport::BuiltProgram("KELMORIA_TEST_PLUGIN_EXE"),
                    dir / "kelmoria-test-plugin");
      std::ofstream(dir / "manifest.yaml")
          << "schema_version: 2\nplugin_name: " << name
          << "\nplugin_version: 1.0.0\nplatform: " << KELMORIA_PLATFORM_KEY_TEXT
          << "\nstart_mode: autostart\nentrypoint: kelmoria-test-plugin\nprovides: [" << name
          << "]\n"
             "requires: []\nfiles:\n  - {name: kelmoria-test-plugin, role: entrypoint}\n";
      std::ofstream(dir / "behaviour.yaml")
          << "manifest: {name: " << name << ", version: 1.0.0}\nsteps:\n  - register\n"
          << "  - notify_ready\n";
      std::ofstream(dir / "install.complete");
      std::ofstream(plugins / name / "active.version") << "1.0.0";
      roster += std::string(roster.empty() ? "" : ", ") + "\"" + name + "\"";
    }
    conf_ = data_ / "kelmoria.conf";
    std::ofstream(conf_) << "agent.plugin_dir = " << plugins.string() << "\n"
                         << "agent.plugin_check_interval = skip\n"
                         << "agent.plugin_upgrade_before_start = skip\n"
                         << "agent.plugin_upgrade_after_start = skip\n";
    // An empty roster is refused by the plugin manager; a name that is not
    // installed starts nothing.
    if (roster.empty()) roster = "\"none-installed\"";
    std::ofstream(data_ / "kelmoria-settings.conf")
        << "[agent]\nplugins = [" << roster << "]\n\n[logging]\nlevel = \"info\"\n"
        << "[[logging.outputs]]\ntype = \"file\"\n[logging.outputs.config]\npath = \""
        << (data_ / "logs" / "agent.log").string() << "\"\n";
  }
  ~Setup() {
    if (std::getenv("KELMORIA_FOOTPRINT_KEEP")) return;
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  pid_t Spawn() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("ProgramData=", 0) != 0 && v.rfind("ProgramFiles=", 0) != 0) env.push_back(v);
    }
    env.push_back("ProgramData=" + (root_ / "pd").string());
    env.push_back("ProgramFiles=" + (root_ / "pf").string());
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string exe = kelmoria::testsupport::BuiltProgram("KELMORIA_AGENT_EXE");
    std::string serve = "serve", c = "-c", conf = conf_.string();
    char* argv[] = {exe.data(), serve.data(), c.data(), conf.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

 private:
  fs::path root_, data_, conf_;
};

// The number of live children of `pid` (the plugin processes).
int Children(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::istringstream in(ReadFile(e.path() / "children"));
    for (int child; in >> child;) ++n;
  }
  return n;
}

void BM_IdleFootprint(benchmark::State& state) {
  const int plugins = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Setup setup(plugins);
    pid_t pid = setup.Spawn();
    if (pid < 0) {
      state.SkipWithError("the agent did not start");
      return;
    }
    // Start-up is over once every plugin runs and a few quiet seconds passed
    // (registration, readiness and the first heartbeat-free stretch).
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Children(pid) < plugins && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    auto before = SampleThreads(pid);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(Window());
    auto after = SampleThreads(pid);
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::string status_text = ReadFile("/proc/" + std::to_string(pid) + "/status");
    long long rss_kib = StatusField(status_text, "VmRSS");
    // Most of the resident set is pages of the program and its libraries,
    // shared with every other process that maps them; the anonymous part
    // is the agent's own memory.
    long long rss_anon_kib = StatusField(status_text, "RssAnon");
    auto resident = ResidentByMapping(pid);
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);

    Report report{plugins, seconds, {}, std::move(resident)};
    int threads = 0, own_threads = 0;
    long long wakeups = 0, own_wakeups = 0, ticks = 0;
    for (const auto& [tid, t] : after) {
      auto b = before.find(tid);
      long long w = t.wakeups - (b == before.end() ? 0 : b->second.wakeups);
      long long c = t.cpu_ticks - (b == before.end() ? 0 : b->second.cpu_ticks);
      Row& row = report.by_name[t.name];
      row.threads++;
      row.wakeups += w;
      row.cpu_ticks += c;
      row.library = LibraryThread(t.name);
      threads++;
      wakeups += w;
      ticks += c;
      if (!row.library) {
        own_threads++;
        own_wakeups += w;
      }
    }
    g_reports.push_back(report);
    state.SetIterationTime(seconds);
    state.counters["threads"] = threads;
    state.counters["own_threads"] = own_threads;
    state.counters["rss_mib"] = rss_kib / 1024.0;
    state.counters["rss_anon_mib"] = rss_anon_kib / 1024.0;
    state.counters["cpu_ms"] = ticks * 1000.0 / sysconf(_SC_CLK_TCK);
    state.counters["wakeups_per_s"] = wakeups / seconds;
    state.counters["own_wakeups_per_s"] = own_wakeups / seconds;
  }
}
BENCHMARK(BM_IdleFootprint)
    ->Arg(0)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void PrintTables() {
  for (const Report& r : g_reports) {
    std::printf("\nidle agent with %d plugins, %.1f s window: threads by name\n", r.plugins,
                r.seconds);
    std::printf("%-16s %-7s %7s %10s %8s\n", "name", "owner", "threads", "wakeups/s", "cpu ms");
    for (const auto& [name, row] : r.by_name) {
      std::printf("%-16s %-7s %7d %10.2f %8.0f\n", name.c_str(), row.library ? "library" : "agent",
                  row.threads, row.wakeups / r.seconds,
                  row.cpu_ticks * 1000.0 / sysconf(_SC_CLK_TCK));
    }
    std::vector<std::pair<std::string, Resident>> by_size(r.resident.begin(), r.resident.end());
    std::sort(by_size.begin(), by_size.end(),
              [](const auto& a, const auto& b) { return a.second.rss_kib > b.second.rss_kib; });
    std::printf(
        "\nidle agent with %d plugins: resident set by mapping (KiB; under 256 KiB summed)\n",
        r.plugins);
    std::printf("%-34s %8s %8s\n", "mapping", "rss", "anon");
    Resident rest, all;
    for (size_t i = 0; i < by_size.size(); ++i) {
      const auto& [name, res] = by_size[i];
      all.rss_kib += res.rss_kib;
      all.anon_kib += res.anon_kib;
      if (res.rss_kib >= 256) {
        std::printf("%-34s %8lld %8lld\n", name.c_str(), res.rss_kib, res.anon_kib);
      } else {
        rest.rss_kib += res.rss_kib;
        rest.anon_kib += res.anon_kib;
      }
    }
    std::printf("%-34s %8lld %8lld\n", "(the rest)", rest.rss_kib, rest.anon_kib);
    std::printf("%-34s %8lld %8lld\n", "(all)", all.rss_kib, all.anon_kib);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintTables();
  return 0;
}
