// A power-event file as another process drops it into the folder the
// folder trace watches. Each run writes the input as one event file, starts
// a consumer (its first pass reads the folder at once), waits until the
// file was taken, and stops the consumer; every property of a delivered
// event is read.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "fuzz/fuzz_util.h"
#include "platform/power_trace.h"

namespace {

namespace fs = std::filesystem;
namespace platform = kelmoria::platform;

const fs::path& Folder() {
  static const fs::path* dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "kelmoria-fuzz-power-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) kelmoria::fuzz::Fail("mkdtemp");
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(Folder(), ec);
    });
    return new fs::path(tmpl);
  }();
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::unique_ptr<platform::PowerTrace> trace =
      platform::NewFolderPowerTrace(Folder().string());
  const fs::path file = Folder() / "event.json";
  {
    const fs::path tmp = Folder() / "event.tmp";
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    fs::rename(tmp, file);
  }
  auto session = trace->CreateSession("fuzz");
  if (!session) kelmoria::fuzz::Fail("create session");
  (void)(*session)->EnableProvider("{331c3b3a-2005-44c2-ac5e-77220c37d6b4}", 4, 0);
  auto err = (*session)->StartConsumer([](const platform::PowerEventRecord& r) {
    for (const auto& entry : r.properties) {
      (void)r.GetInt(entry.first);
      (void)r.GetString(entry.first);
    }
  });
  if (err) kelmoria::fuzz::Fail("start consumer");
  std::error_code ec;
  while (fs::exists(file, ec)) std::this_thread::sleep_for(std::chrono::microseconds(100));
  (*session)->StopConsumer();
  return 0;
}
