// What one hostile plugin costs the agent, and whether the others are still
// served meanwhile: the real `serve` with two plugins installed
// (bench_plugin.cc), a polite one that asks the configuration service for a
// key once a second and a hostile one that runs one attack:
//   subscriptions   5,000 Subscribe calls from 4 callers at once
//   publishes       300 concurrent Publish calls of 4 MB
//   rpcstreams      3,000 RpcStream calls opened and held
//   yamux_streams   12,000 yamux streams opened and held
// One agent run per attack. From the go signal until the attack is launched
// and then held for a while (--hold_s, 10), /proc/<agent>/status and
// /proc/<agent>/fd are read every 50 ms; then the agent gets SIGTERM, as the
// service manager stops it. Each figure is printed beside its target with
// the default bounds: at most 250 threads, 256 MiB resident, 1,500
// descriptors, every answer of the polite plugin within 2 s, the stop
// within 15 s.
//
// A missing bound can make the agent start threads until the machine has
// no process ids left, and others share the machine: the agent runs in a
// pids cgroup of its own (cgroup v1, /sys/fs/cgroup/pids, 2,048 tasks), which
// its plugins and threads inherit; only the agent's own pid is written
// there. Without that cgroup no attack runs.
//
// Not a Google Benchmark: one run per attack is the measurement. It takes
// --attack=<name>[,<name>...] (all by default) and ignores the --benchmark_*
// flags scripts/bench.sh gives every benchmark. Reads KELMORIA_AGENT_EXE and
// KELMORIA_BENCH_PLUGIN_EXE; KELMORIA_HOSTILE_KEEP keeps each run's folder.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/built_program.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int kTaskLimit = 2048;
constexpr int kTargetThreads = 250;
constexpr double kTargetRssMib = 256;
constexpr int kTargetDescriptors = 1500;
constexpr double kTargetAnswerS = 2;
constexpr double kTargetStopS = 15;
// Past these the run is cut short and says so.
constexpr auto kStartLimit = 90s;
constexpr auto kAttackLimit = 180s;
constexpr auto kStopLimit = 60s;
constexpr auto kSamplePeriod = 50ms;

struct Attack {
  const char* name;
  const char* what;
};
constexpr Attack kAttacks[] = {
    {"subscriptions", "5,000 subscriptions from 4 callers"},
    {"publishes", "300 concurrent 4 MB publishes"},
    {"rpcstreams", "3,000 RpcStream calls held"},
    {"yamux_streams", "12,000 yamux streams held"},
};

int64_t UnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

long long StatusField(const std::string& status, const std::string& key) {
  auto at = status.find("\n" + key + ":");
  if (at == std::string::npos) return -1;
  return std::atoll(status.c_str() + at + key.size() + 2);
}

// A pids cgroup of this run's own; removed with whatever still runs in it.
class PidsCgroup {
 public:
  // Empty with `why` set when it cannot be made.
  static std::optional<PidsCgroup> Make(int max_tasks, std::string* why) {
    const fs::path root = "/sys/fs/cgroup/pids";
    if (!fs::exists(root / "cgroup.procs")) {
      *why = root.string() + " is not a mounted pids cgroup hierarchy (cgroup v1)";
      return std::nullopt;
    }
    PidsCgroup group(root / ("kelmoria-hostile-bench-" + std::to_string(::getpid())));
    if (::mkdir(group.dir_.c_str(), 0755) != 0) {
      *why = "mkdir " + group.dir_.string() + ": " + std::strerror(errno);
      group.dir_.clear();
      return std::nullopt;
    }
    std::ofstream(group.dir_ / "pids.max") << max_tasks << "\n";
    if (std::atoi(ReadFile(group.dir_ / "pids.max").c_str()) != max_tasks) {
      *why = "could not set " + (group.dir_ / "pids.max").string();
      return std::nullopt;
    }
    return group;
  }

  PidsCgroup(PidsCgroup&& other) noexcept : dir_(std::move(other.dir_)) { other.dir_.clear(); }
  PidsCgroup& operator=(PidsCgroup&&) = delete;
  ~PidsCgroup() {
    if (dir_.empty()) return;
    // Plugins that outlived a killed agent are ours alone: nothing else
    // was ever put in this group.
    const auto deadline = SteadyClock::now() + 10s;
    for (;;) {
      std::vector<pid_t> left = Tasks();
      if (left.empty() || SteadyClock::now() > deadline) break;
      for (pid_t pid : left) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(20ms);
    }
    if (::rmdir(dir_.c_str()) != 0) {
      std::fprintf(stderr, "could not remove %s: %s\n", dir_.c_str(), std::strerror(errno));
    }
  }

  fs::path procs() const { return dir_ / "cgroup.procs"; }
  std::string name() const { return dir_.filename().string(); }
  std::vector<pid_t> Tasks() const {
    std::vector<pid_t> out;
    std::istringstream in(ReadFile(dir_ / "cgroup.procs"));
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
  }
  // Tasks refused by the limit so far (fork or thread creation failed).
  long long Refusals() const {
    std::istringstream in(ReadFile(dir_ / "pids.events"));
    std::string key;
    long long n = 0;
    while (in >> key >> n) {
      if (key == "max") return n;
    }
    return 0;
  }

 private:
  explicit PidsCgroup(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
};

// A temporary program-data and program-files set-up with the two plugins,
// the agent's log and the plugins' result files in it.
class Installation {
 public:
  explicit Installation(const std::string& attack) : attack_(attack) {
    char tmpl[] = "/tmp/kelmoria-hostile-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    const fs::path data = root_ / "pd" / "Kelmoria-Agent";
    const fs::path plugins = root_ / "pf" / "Kelmoria-Agent" / "plugins";
    fs::create_directories(data / "logs");
    fs::create_directories(out());
    const std::string plugin_exe = kelmoria::testsupport::BuiltProgram("KELMORIA_BENCH_PLUGIN_EXE");
    for (const char* role : {"polite", "hostile"}) {
      const std::string name = std::string("bench-") + role;
      const fs::path dir = plugins / name / "1.0.0";
      fs::create_directories(dir);
      std::error_code ec;
      fs::create_hard_link(plugin_exe, dir / role, ec);
      if (ec) fs::copy_file(plugin_exe, dir / role);
      std::ofstream(dir / "manifest.yaml")
          << "schema_version: 2\nplugin_name: " << name
          << "\nplugin_version: 1.0.0\nplatform: " << KELMORIA_PLATFORM_KEY_TEXT
          << "\nstart_mode: autostart\nentrypoint: " << role << "\nprovides: [" << name
          << "]\nrequires: []\nfiles:\n  - {name: " << role << ", role: entrypoint}\n";
      std::ofstream(dir / "install.complete");
      std::ofstream(plugins / name / "active.version") << "1.0.0";
    }
    conf_ = data / "kelmoria.conf";
    // The plugin manager starts only the roster and never asks a repository.
    std::ofstream(conf_)
        << "agent.plugin_dir = " << plugins.string() << "\n"
        << "agent.plugin_manifest_url = https://127.0.0.1:1/plugins/kelmoria-repo-index.yaml\n"
        << "agent.plugin_check_interval = skip\n"
        << "agent.plugin_upgrade_before_start = skip\n"
        << "agent.plugin_upgrade_after_start = skip\n";
    log_ = data / "logs" / "agent.log";
    std::ofstream(data / "kelmoria-settings.conf")
        << "[agent]\nplugins = [\"bench-polite\", \"bench-hostile\"]\n\n[logging]\nlevel = "
           "\"info\"\n[[logging.outputs]]\ntype = \"file\"\n[logging.outputs.config]\npath = \""
        << log_.string() << "\"\n";
  }
  ~Installation() {
    if (Kept()) return;
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  static bool Kept() { return std::getenv("KELMORIA_HOSTILE_KEEP") != nullptr; }
  const fs::path& root() const { return root_; }
  fs::path out() const { return root_ / "out"; }
  const fs::path& log() const { return log_; }

  // The agent, started as a child that puts itself into `group` before it
  // becomes the agent, so that nothing it starts escapes the limit. -1 with
  // `why` set when it did not start there.
  pid_t Spawn(const PidsCgroup& group, std::string* why) const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (StartsWith(v, "ProgramData=") || StartsWith(v, "ProgramFiles=") ||
          StartsWith(v, "KELMORIA_BENCH_")) {
        continue;
      }
      env.push_back(v);
    }
    env.push_back("ProgramData=" + (root_ / "pd").string());
    env.push_back("ProgramFiles=" + (root_ / "pf").string());
    env.push_back("KELMORIA_BENCH_OUT=" + out().string());
    env.push_back("KELMORIA_BENCH_ATTACK=" + attack_);
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string exe = kelmoria::testsupport::BuiltProgram("KELMORIA_AGENT_EXE");
    std::string serve = "serve", c = "-c", conf = conf_.string();
    char* argv[] = {exe.data(), serve.data(), c.data(), conf.data(), nullptr};

    const int procs = ::open(group.procs().c_str(), O_WRONLY | O_CLOEXEC);
    const int output =
        ::open((root_ / "agent-output.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    int report[2];
    if (procs < 0 || output < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
      *why = std::string("set-up for the agent's start failed: ") + std::strerror(errno);
      if (procs >= 0) ::close(procs);
      if (output >= 0) ::close(output);
      return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here to the exec. A byte on the
      // report pipe says which step failed; its closing at the exec says
      // that the agent runs inside the group.
      char digits[16];
      int n = 0;
      for (pid_t self = ::getpid(); self > 0; self /= 10) digits[n++] = '0' + self % 10;
      char text[17];
      for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
      text[n] = '\n';
      if (::write(procs, text, n + 1) != n + 1) {
        (void)!::write(report[1], "g", 1);
        ::_exit(126);
      }
      ::dup2(output, 1);
      ::dup2(output, 2);
      ::execve(exe.c_str(), argv, envp.data());
      (void)!::write(report[1], "x", 1);
      ::_exit(127);
    }
    ::close(procs);
    ::close(output);
    ::close(report[1]);
    char failed = 0;
    const ssize_t got = pid > 0 ? ::read(report[0], &failed, 1) : 0;
    ::close(report[0]);
    if (pid < 0 || got == 1) {
      *why = pid < 0         ? std::string("fork: ") + std::strerror(errno)
             : failed == 'g' ? "the agent's process could not join the pids cgroup"
                             : "exec of the agent failed";
      if (pid > 0) ::waitpid(pid, nullptr, 0);
      return -1;
    }
    if (ReadFile("/proc/" + std::to_string(pid) + "/cgroup").find(group.name()) ==
        std::string::npos) {
      *why = "the agent is not in the pids cgroup";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    return pid;
  }

 private:
  std::string attack_;
  fs::path root_, conf_, log_;
};

struct Sample {
  int threads = 0;
  double rss_mib = 0;
  double hwm_mib = 0;
  int descriptors = 0;
};

std::optional<Sample> SampleAgent(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  const std::string status = "\n" + ReadFile(proc / "status");
  if (status.size() < 2) return std::nullopt;
  Sample s;
  s.threads = static_cast<int>(StatusField(status, "Threads"));
  s.rss_mib = StatusField(status, "VmRSS") / 1024.0;
  s.hwm_mib = StatusField(status, "VmHWM") / 1024.0;
  if (DIR* d = ::opendir((proc / "fd").c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++s.descriptors;
    }
    ::closedir(d);
  }
  return s;
}

// The agent's end, when it ended: "exited 0", "killed by signal 6".
std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exited " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

struct Answers {
  int count = 0;
  int failed = 0;
  std::string first_failure;
  double slowest_s = -1;
  bool slowest_unanswered = false;
};

// The polite plugin's answers that were under way at some point in
// [from_ms, to_ms]; an ask still open at `to_ms` counts as its age then.
Answers ReadAnswers(const fs::path& file, int64_t from_ms, int64_t to_ms) {
  Answers a;
  std::vector<int64_t> open_asks;
  for (const std::string& line : Lines(file)) {
    std::istringstream in(line);
    std::string kind;
    int64_t asked = 0;
    in >> kind >> asked;
    if (kind == "ask") {
      open_asks.push_back(asked);
      continue;
    }
    if (kind != "answer") continue;
    std::erase(open_asks, asked);
    int64_t took_ms = 0;
    std::string how;
    in >> took_ms;
    std::getline(in >> std::ws, how);
    if (asked + took_ms < from_ms || asked > to_ms) continue;
    ++a.count;
    if (how != "ok") {
      if (a.failed++ == 0) a.first_failure = how;
    }
    if (took_ms / 1000.0 > a.slowest_s) {
      a.slowest_s = took_ms / 1000.0;
      a.slowest_unanswered = false;
    }
  }
  for (int64_t asked : open_asks) {
    if (asked > to_ms) continue;
    const double age = (to_ms - asked) / 1000.0;
    if (age > a.slowest_s) {
      a.slowest_s = age;
      a.slowest_unanswered = true;
    }
  }
  return a;
}

struct Result {
  std::string attack;
  std::string skipped;  // why the attack did not run
  Sample before, peak;
  Answers answers;
  std::string agent_end;  // how the agent ended during the attack; empty: it lived
  double stop_s = -1;
  std::string stop_end;
  bool stop_exited = false;  // it exited by itself after SIGTERM
  bool attack_finished = false;
  double launch_s = -1;    // from the go signal until the attack was launched
  std::string hostile;     // the hostile plugin's last word on what the agent holds
  int hostile_starts = 0;  // more than one: the agent restarted it
  long long refused_tasks = 0;
  std::string kept;  // the run's folder, when kept
};

// Set by Ctrl-C or SIGTERM: the run in progress ends at once (its agent
// stopped, its cgroup removed) and no other starts. The agent, in the same
// process group, may have had the Ctrl-C too.
volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void OnInterrupt(int) { g_interrupted = 1; }

bool Wait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (!done()) {
    if (SteadyClock::now() > deadline || g_interrupted) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

int CountLines(const fs::path& file, const char* prefix) {
  int n = 0;
  for (const std::string& line : Lines(file)) n += StartsWith(line, prefix);
  return n;
}

bool HasLine(const fs::path& file, const char* prefix) { return CountLines(file, prefix) > 0; }

std::string LastLine(const fs::path& file, const char* prefix) {
  std::string last;
  for (const std::string& line : Lines(file)) {
    if (StartsWith(line, prefix)) last = line;
  }
  return last;
}

Result RunAttack(const Attack& attack, std::chrono::seconds hold) {
  Result r;
  r.attack = attack.name;
  std::string why;
  std::optional<PidsCgroup> group = PidsCgroup::Make(kTaskLimit, &why);
  if (!group) {
    r.skipped = "no pids cgroup, so no attack: " + why;
    return r;
  }
  Installation inst(attack.name);
  if (Installation::Kept()) r.kept = inst.root().string();
  const pid_t pid = inst.Spawn(*group, &why);
  if (pid < 0) {
    r.skipped = why;
    return r;
  }
  int status = 0;
  bool alive = true;
  auto reap = [&] {
    if (alive && ::waitpid(pid, &status, WNOHANG) == pid) alive = false;
    return !alive;
  };
  const fs::path polite = inst.out() / "polite.txt";
  const fs::path hostile = inst.out() / "hostile.txt";
  const bool started = Wait(
      [&] {
        return reap() || (HasLine(polite, "answer") &&
                          (HasLine(hostile, "ready") || HasLine(hostile, "error")));
      },
      kStartLimit);
  if (!alive || !started || HasLine(hostile, "error")) {
    r.skipped = !alive     ? "the agent ended before the plugins were up: " + ExitText(status)
                : !started ? "the plugins were not up within the start limit"
                           : "the hostile plugin did not start: " + LastLine(hostile, "error");
    r.skipped += " (log " + inst.log().string() + ")";
    if (alive) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    return r;
  }
  r.before = SampleAgent(pid).value_or(Sample{});
  r.peak = r.before;

  const int64_t go_ms = UnixMs();
  const auto go_at = SteadyClock::now();
  std::ofstream(inst.out() / "go");
  const auto attack_deadline = SteadyClock::now() + kAttackLimit;
  std::optional<SteadyClock::time_point> done_at;
  while (SteadyClock::now() < attack_deadline && !g_interrupted) {
    if (std::optional<Sample> s = SampleAgent(pid); s && !reap()) {
      r.peak.threads = std::max(r.peak.threads, s->threads);
      r.peak.rss_mib = std::max(r.peak.rss_mib, s->rss_mib);
      r.peak.hwm_mib = std::max(r.peak.hwm_mib, s->hwm_mib);
      r.peak.descriptors = std::max(r.peak.descriptors, s->descriptors);
    }
    if (reap()) {
      r.agent_end = ExitText(status) + " during the attack";
      break;
    }
    if (!done_at && HasLine(hostile, "done")) done_at = SteadyClock::now();
    if (done_at && SteadyClock::now() >= *done_at + hold) break;
    std::this_thread::sleep_for(kSamplePeriod);
  }
  const int64_t end_ms = UnixMs();
  r.attack_finished = done_at.has_value();
  if (done_at) r.launch_s = std::chrono::duration<double>(*done_at - go_at).count();
  r.answers = ReadAnswers(polite, go_ms, end_ms);
  r.hostile = LastLine(hostile, "tally");
  if (r.hostile.empty()) r.hostile = LastLine(hostile, "done");
  r.hostile_starts = CountLines(hostile, "ready");
  r.refused_tasks = group->Refusals();

  if (alive) {
    const auto t0 = SteadyClock::now();
    ::kill(pid, SIGTERM);
    if (Wait(reap, kStopLimit)) {
      r.stop_end = ExitText(status);
      r.stop_exited = WIFEXITED(status);
    } else {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      r.stop_end = g_interrupted ? "interrupted, killed" : "still running, killed";
    }
    r.stop_s = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  }
  return r;
}

const char* Verdict(bool ok) { return ok ? "ok" : "OVER"; }

void Print(const Attack& attack, const Result& r, std::chrono::seconds hold) {
  std::printf("\n== %s (%s)\n", attack.name, attack.what);
  if (!r.skipped.empty()) {
    std::printf("  not run: %s\n", r.skipped.c_str());
    if (!r.kept.empty()) std::printf("  kept %s\n", r.kept.c_str());
    return;
  }
  std::printf("  %-26s %12s %14s %12s\n", "", "before", "peak/worst", "target");
  std::printf("  %-26s %12d %14d %9s%3d  %s\n", "agent threads", r.before.threads, r.peak.threads,
              "<= ", kTargetThreads, Verdict(r.peak.threads <= kTargetThreads));
  std::printf("  %-26s %12.1f %14.1f %8s%4.0f  %s\n", "agent RSS (MiB)", r.before.rss_mib,
              r.peak.rss_mib, "<= ", kTargetRssMib, Verdict(r.peak.rss_mib <= kTargetRssMib));
  std::printf("  %-26s %12s %14.1f %12s\n", "agent RSS high-water (MiB)", "", r.peak.hwm_mib, "");
  std::printf("  %-26s %12d %14d %8s%4d  %s\n", "agent descriptors", r.before.descriptors,
              r.peak.descriptors, "<= ", kTargetDescriptors,
              Verdict(r.peak.descriptors <= kTargetDescriptors));
  const bool answers_ok =
      r.answers.count > 0 && r.answers.failed == 0 && r.answers.slowest_s <= kTargetAnswerS;
  std::printf("  %-26s %12s %13.3fs %10s%.0fs  %s\n", "polite slowest answer", "",
              r.answers.slowest_s, "<= ", kTargetAnswerS, Verdict(answers_ok));
  std::printf("  %-26s %d answers, %d failed%s%s%s\n", "", r.answers.count, r.answers.failed,
              r.answers.slowest_unanswered ? "; the slowest never came" : "",
              r.answers.failed ? "; first: " : "", r.answers.first_failure.c_str());
  if (r.agent_end.empty()) {
    std::printf("  %-26s %12s %13.2fs %10s%.0fs  %s  (%s)\n", "agent stop (SIGTERM)", "", r.stop_s,
                "<= ", kTargetStopS, Verdict(r.stop_exited && r.stop_s <= kTargetStopS),
                r.stop_end.c_str());
  } else {
    std::printf("  %-26s agent died: %s\n", "agent stop (SIGTERM)", r.agent_end.c_str());
  }
  if (r.attack_finished) {
    std::printf("  attack launched in %.2f s, then held %lld s\n", r.launch_s,
                static_cast<long long>(hold.count()));
  } else {
    std::printf("  the attack was not launched within its limit\n");
  }
  std::printf("  hostile plugin: %s\n", r.hostile.empty() ? "(nothing)" : r.hostile.c_str());
  if (r.hostile_starts > 1) {
    std::printf("  the agent started the hostile plugin %d times (each start attacks again)\n",
                r.hostile_starts);
  }
  std::printf("  tasks the pids cgroup refused: %lld\n", r.refused_tasks);
  if (!r.kept.empty()) std::printf("  kept %s\n", r.kept.c_str());
}

void PrintSummary(const std::vector<std::pair<Attack, Result>>& results) {
  std::printf(
      "\n| attack | threads (<= %d) | RSS MiB (<= %.0f) | descriptors (<= %d) | slowest "
      "answer s (<= %.0f) | stop s (<= %.0f) |\n|---|---|---|---|---|---|\n",
      kTargetThreads, kTargetRssMib, kTargetDescriptors, kTargetAnswerS, kTargetStopS);
  for (const auto& [attack, r] : results) {
    if (!r.skipped.empty()) {
      std::printf("| %s | not run | | | | |\n", attack.name);
      continue;
    }
    char stop[64];
    if (r.agent_end.empty()) {
      std::snprintf(stop, sizeof stop, "%.2f%s", r.stop_s, r.stop_exited ? "" : " (killed)");
    } else {
      std::snprintf(stop, sizeof stop, "agent died");
    }
    std::printf("| %s | %d | %.1f | %d | %.3f%s%s | %s |\n", attack.name, r.peak.threads,
                r.peak.rss_mib, r.peak.descriptors, r.answers.slowest_s,
                r.answers.slowest_unanswered ? " (unanswered)" : "",
                r.answers.failed ? " (failures)" : "", stop);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> chosen;
  std::chrono::seconds hold = 10s;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (StartsWith(arg, "--attack=")) {
      std::istringstream list(arg.substr(9));
      for (std::string name; std::getline(list, name, ',');) chosen.push_back(name);
    } else if (StartsWith(arg, "--hold_s=")) {
      hold = std::chrono::seconds(std::max(1, std::atoi(arg.c_str() + 9)));
    } else if (!StartsWith(arg, "--benchmark_")) {
      std::fprintf(stderr, "usage: %s [--attack=%s,...] [--hold_s=10]\n", argv[0],
                   "subscriptions|publishes|rpcstreams|yamux_streams");
      return 2;
    }
  }
  for (const std::string& name : chosen) {
    if (std::none_of(std::begin(kAttacks), std::end(kAttacks),
                     [&](const Attack& a) { return name == a.name; })) {
      std::fprintf(stderr, "unknown attack \"%s\"\n", name.c_str());
      return 2;
    }
  }
  try {
    (void)kelmoria::testsupport::BuiltProgram("KELMORIA_AGENT_EXE");
    (void)kelmoria::testsupport::BuiltProgram("KELMORIA_BENCH_PLUGIN_EXE");
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  std::string why;
  if (!PidsCgroup::Make(kTaskLimit, &why)) {
    std::printf("hostile_plugin_bench: no attack runs without a pids cgroup around the agent: %s\n",
                why.c_str());
    return 0;
  }
  std::vector<std::pair<Attack, Result>> results;
  struct sigaction on_interrupt = {};
  on_interrupt.sa_handler = OnInterrupt;
  ::sigaction(SIGINT, &on_interrupt, nullptr);
  ::sigaction(SIGTERM, &on_interrupt, nullptr);
  for (const Attack& attack : kAttacks) {
    if (g_interrupted) break;
    if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), attack.name) == chosen.end()) {
      continue;
    }
    Result r = RunAttack(attack, hold);
    Print(attack, r, hold);
    std::fflush(stdout);
    results.emplace_back(attack, std::move(r));
  }
  PrintSummary(results);
  return 0;
}
