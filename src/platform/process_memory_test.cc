#include "platform/process_memory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/latch.h"
#include "testsupport/time_factor.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kelmoria::platform {
namespace {

#ifdef __GLIBC__
// The allocator's arenas as malloc_info reports them, one <heap> each.
int Arenas() {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return -1;
  malloc_info(0, out);
  std::fclose(out);
  std::string info(text, size);
  std::free(text);
  int n = 0;
  for (size_t at = info.find("<heap nr="); at != std::string::npos;
       at = info.find("<heap nr=", at + 1)) {
    ++n;
  }
  return n;
}

// A thread's first allocation takes an arena that no live thread uses, or
// makes a new one while the limit allows, so sixteen threads that allocate
// while all of them live show the limit (the default of eight per core
// gives them an arena each, beside the main one).
[[noreturn]] void AllocateOnManyThreadsAndExitWithArenaCount() {
  LimitAllocatorArenas();
  std::vector<void*> held(16, nullptr);
  testsupport::Latch all_allocated(static_cast<ptrdiff_t>(held.size()));
  std::vector<std::thread> threads;
  for (auto& slot : held) {
    threads.emplace_back([&slot, &all_allocated] {
      slot = std::malloc(1024);
      all_allocated.ArriveAndWait();
    });
  }
  for (auto& t : threads) t.join();
  int arenas = Arenas();
  for (void* p : held) std::free(p);
  std::exit(arenas);
}
#endif

TEST(LimitAllocatorArenas, ThreadsShareTwoArenas) {
#ifndef __GLIBC__
  GTEST_SKIP() << "the setting is for the GNU C library's own allocator only";
#else
  // A sanitizer's allocator takes malloc over, and the C library's arenas
  // then say nothing about it.
  if (testsupport::kSanitizerBuild) GTEST_SKIP() << "a sanitizer's allocator serves malloc";
  // A fresh process: the limit counts only before any thread has taken an
  // arena, as in the agent's main.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(AllocateOnManyThreadsAndExitWithArenaCount(), testing::ExitedWithCode(2), "");
#endif
}

}  // namespace
}  // namespace kelmoria::platform
