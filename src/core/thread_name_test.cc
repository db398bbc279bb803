#include "core/thread_name.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <pthread.h>
#endif

#include <string>

#include "core/task_group.h"

namespace kelmoria::core {
namespace {

// What the system reports for the calling thread, read (where it can be)
// without our own reader so that a fault in CurrentThreadName cannot hide
// one in the setter.
std::string KernelName() {
#ifdef _WIN32
  return CurrentThreadName();
#else
  char buf[64] = {};
  EXPECT_EQ(pthread_getname_np(pthread_self(), buf, sizeof buf), 0);
  return buf;
#endif
}

TEST(ThreadNameTest, SetsTheCallingThreadsNameCutTo15Bytes) {
  std::string short_name, long_name, utf8_name, own_reader;
  std::jthread([&] {
    SetCurrentThreadName("bus-reply");
    short_name = KernelName();
    own_reader = CurrentThreadName();
    // Longer than the kernel's 15 bytes: without the cut the call fails
    // (ERANGE) and the thread keeps its creator's name.
    SetCurrentThreadName("rt-exit-x7k2p9qa-and-more");
    long_name = KernelName();
    // "é" is two bytes and would straddle the 15th: it is dropped whole.
    SetCurrentThreadName("abcdefghijklmn\xC3\xA9");
    utf8_name = KernelName();
  }).join();
  EXPECT_EQ(short_name, "bus-reply");
  EXPECT_EQ(own_reader, "bus-reply");
  EXPECT_EQ(long_name, "rt-exit-x7k2p9q");
  EXPECT_EQ(utf8_name, "abcdefghijklmn");
}

TEST(ThreadNameTest, ComposesPrefixAndInstanceTag) {
  EXPECT_EQ(ThreadName("rt-exit", InstanceTag("testplugin.x7k2p9qa")), "rt-exit-x7k2p9q");
  EXPECT_EQ(ThreadName("bus-reply", ""), "bus-reply");
  EXPECT_EQ(ThreadName("a-prefix-of-15b", "tag"), "a-prefix-of-15b");
  EXPECT_EQ(InstanceTag("no-dot"), "no-dot");
}

TEST(ThreadNameTest, StartersNameTheirThreads) {
  std::string from_jthread, from_group;
  StartNamedThread("tn-jthread", [&](std::stop_token) { from_jthread = KernelName(); }).join();
  {
    TaskGroup group;
    EXPECT_FALSE(group.Spawn("tn-group", [&](std::stop_token) { from_group = KernelName(); }));
  }
  EXPECT_EQ(from_jthread, "tn-jthread");
  EXPECT_EQ(from_group, "tn-group");
}

}  // namespace
}  // namespace kelmoria::core
