// Plugin package installation from a local HTTPS repository, beside the
// same download and extraction done by curl, zstd and tar in the same run:
//   - a 10 MiB package (incompressible content) installed by the plugin
//     repository code: signed index, streamed download into the file and
//     its SHA-256, extraction, completion marker, pointers;
//   - `curl | zstd -d | tar -x` of the same package;
//   - the peak resident memory of a process doing only that install, which
//     must stay below the package size plus 32 MiB (streamed, never whole).
//
// The bench binary runs itself again for the memory figure:
//   package_install_bench --install-child <index url> <ca file> <key hex> <plugin dir>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "buildinfo/platform_key.h"
#include "buildinfo/repo_index_key.h"
#include "core/clock.h"
#include "modules/plugin_manager/repository/fetcher.h"
#include "modules/plugin_manager/repository/repository.h"
#include "testing/repo_server/repo_server.h"
#include "testing/repo_server/test_repository.h"
#include "testsupport/temp_dir.h"

namespace kelmoria::modules::plugin_manager {
namespace {

namespace fs = std::filesystem;
constexpr size_t kContentBytes = size_t{10} << 20;

struct Repo {
  reposerver::RepoServer server;
  reposerver::TestRepository repo{server};
  std::string package;
  Repo() {
    testpkg::PackageSpec spec;
    spec.plugin = "bulk";
    spec.version = "1.0.0";
    std::mt19937_64 rng(42);
    spec.entrypoint_content.resize(kContentBytes);
    for (size_t i = 0; i + 8 <= kContentBytes; i += 8) {
      uint64_t v = rng();
      std::memcpy(spec.entrypoint_content.data() + i, &v, 8);
    }
    package = repo.Add(spec);
    repo.Publish();
  }
};

Repo& Shared() {
  static Repo* repo = new Repo();
  return *repo;
}

core::Error InstallOnce(const std::string& index_url, const std::string& ca_file,
                        const std::string& key, const std::string& plugin_dir) {
  auto fetcher = NewCurlFetcher({.ca_file = ca_file});
  auto log = logging::NewModuleLogger("bench");
  auto index = FetchVerifiedRepoIndex({}, *fetcher, index_url, key, log);
  if (!index) return index.error();
  auto latest = index->index.LatestVersionInfo("bulk", std::string(buildinfo::PlatformKey()));
  if (!latest) return latest.error();
  InstallerOptions o;
  o.fetcher = fetcher.get();
  o.clock = &core::RealClock();
  o.plugin_dir = plugin_dir;
  o.index_url = index_url;
  return PackageInstaller(std::move(o)).InstallPlugin("bulk", latest->version, latest->info);
}

void BM_InstallPackage(benchmark::State& state) {
  Repo& r = Shared();
  testsupport::TempDir dir("bench-install");
  for (auto _ : state) {
    fs::remove_all(dir.path() / "bulk");
    if (core::Error err = InstallOnce(r.repo.IndexUrl(), r.server.CaFile(),
                                      r.repo.key().PublicKey(), dir.path().string())) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.package.size()));
}
BENCHMARK(BM_InstallPackage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlZstdTar(benchmark::State& state) {
  if (std::system("command -v curl >/dev/null && command -v zstd >/dev/null") != 0) {
    state.SkipWithError("curl or zstd is not installed");
    return;
  }
  Repo& r = Shared();
  testsupport::TempDir dir("bench-curl");
  const std::string cmd = fmt::format(
      "rm -rf '{0}/x' && mkdir '{0}/x' && curl -sSf --cacert '{1}' '{2}' | zstd -q -d -c | "
      "tar -x -C '{0}/x'",
      dir.path().string(), r.server.CaFile(),
      r.server.BaseUrl() + r.repo.PackagePath("bulk", "1.0.0"));
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("curl | zstd | tar failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.package.size()));
}
BENCHMARK(BM_CurlZstdTar)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peak RSS of a fresh process that only installs the package. The child
// reports its own high-water mark (VmHWM): the rusage of a forked child
// would carry the parent's resident pages, which exec does not reset.
void BM_InstallPeakRss(benchmark::State& state) {
  Repo& r = Shared();
  testsupport::TempDir dir("bench-rss");
  const std::string cmd =
      fmt::format("/proc/{}/exe --install-child '{}' '{}' {} '{}'", ::getpid(), r.repo.IndexUrl(),
                  r.server.CaFile(), r.repo.key().PublicKeyHex(), dir.path().string());
  double peak_mib = 0;
  for (auto _ : state) {
    fs::remove_all(dir.path() / "bulk");
    std::unique_ptr<FILE, decltype(&::pclose)> child(::popen(cmd.c_str(), "r"), &::pclose);
    long kib = 0;
    if (!child || std::fscanf(child.get(), "peak_kib %ld", &kib) != 1 || kib <= 0) {
      state.SkipWithError("install child failed");
      return;
    }
    peak_mib = static_cast<double>(kib) / 1024.0;
  }
  const double package_mib = static_cast<double>(r.package.size()) / (1 << 20);
  state.counters["peak_rss_MiB"] = peak_mib;
  state.counters["package_MiB"] = package_mib;
  state.counters["within_bound"] = peak_mib < package_mib + 32 ? 1 : 0;
}
BENCHMARK(BM_InstallPeakRss)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace kelmoria::modules::plugin_manager

int main(int argc, char** argv) {
  using namespace kelmoria;
  if (argc == 6 && std::string(argv[1]) == "--install-child") {
    auto key = buildinfo::DecodePublicKeyHex(argv[4]);
    if (!key) return 2;
    core::Error err = modules::plugin_manager::InstallOnce(argv[2], argv[3], *key, argv[5]);
    if (err) {
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      return 1;
    }
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) std::printf("peak_kib %ld\n", std::stol(line.substr(6)));
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
