/*
 * Runs posted tasks one after another on a single thread, in two builds chosen by the platform. On
 * Windows that thread sleeps on a condition variable. Elsewhere it sleeps in epoll_wait, and an
 * eventfd in the same epoll set turns a post into an event like those of the watched sockets. Post
 * fills tasks_ under mu_, TakeTasks swaps the whole batch out, and Run calls it with the lock
 * released, so a task may post more. Once stopping_ is set, queued tasks are dropped and Post runs
 * new ones on the caller's thread.
 */
#include "yamux/relay_loop.h"

#ifndef _WIN32
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#endif

#include <utility>

#include "core/signal.h"
#include "core/thread_name.h"

namespace kelmoria::yamux {

RelayLoop& RelayLoop::Shared() {
  static RelayLoop loop;
  return loop;
}

#ifdef _WIN32

RelayLoop::RelayLoop() {
  thread_ = core::StartNamedThread("ymx-relay", [this] { Run(); });
}

RelayLoop::~RelayLoop() {
  {
    core::MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.NotifyAll();
  if (thread_.joinable()) thread_.join();
}

void RelayLoop::Post(Task task) {
  {
    core::MutexLock lock(mu_);
    if (!stopping_) {
      tasks_.push_back(std::move(task));
      cv_.NotifyOne();
      return;
    }
  }
  // At exit, after the loop: a relay that outlived it still ends.
  task();
}

bool RelayLoop::TakeTasks(std::vector<Task>* tasks) {
  core::MutexLock lock(mu_);
  cv_.Wait(lock, [&] {
    mu_.AssertHeld();
    return stopping_ || !tasks_.empty();
  });
  if (stopping_) return false;
  // The caller passes a cleared vector, so the swap empties tasks_ and hands its old storage back
  // for the next batch.
  tasks->swap(tasks_);
  return true;
}

void RelayLoop::Run() {
  std::vector<Task> tasks;
  while (TakeTasks(&tasks)) {
    for (Task& t : tasks) t();
    tasks.clear();
  }
}

#else

RelayLoop::RelayLoop()
    : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (epoll_fd_ >= 0 && wake_fd_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_fd_;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) == 0) {
      thread_ = core::StartNamedThread("ymx-relay", [this] { Run(); });
      return;
    }
  }
  // Without its descriptors the loop cannot run at all, and every relay
  // would hang silently: better to stop here, loudly.
  std::fprintf(stderr, "yamux relay loop: %s\n", std::strerror(errno));
  std::abort();
}

RelayLoop::~RelayLoop() {
  {
    core::MutexLock lock(mu_);
    stopping_ = true;
  }
  // stopping_ is set before this write, so the TakeTasks call it causes is sure to see it and end
  // Run.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

void RelayLoop::Post(Task task) {
  bool first;
  bool stopped;
  {
    core::MutexLock lock(mu_);
    stopped = stopping_;
    first = tasks_.empty();
    if (!stopped) tasks_.push_back(std::move(task));
  }
  if (stopped) {
    // At exit, after the loop: a relay that outlived it still ends.
    task();
    return;
  }
  // The loop empties the queue whole, so one wake-up per batch suffices.
  if (first) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
}

bool RelayLoop::TakeTasks(std::vector<Task>* tasks) {
  uint64_t count;
  // Resets the eventfd before the swap, not after. A task posted between the two is taken by this
  // swap; in the other order, the read would swallow its wake-up and leave it waiting.
  [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
  core::MutexLock lock(mu_);
  if (stopping_) return false;
  tasks->swap(tasks_);
  return true;
}

core::Error RelayLoop::Watch(int fd, Task on_ready) {
  epoll_event ev{};
  // One registration covers both directions and is not re-armed. Since it reports changes, a
  // handler that stops before its descriptor would block gets no new event for what it left.
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    return core::Errorf("epoll_ctl: {}", std::strerror(errno));
  }
  watched_[fd] = std::make_shared<Task>(std::move(on_ready));
  return {};
}

void RelayLoop::Unwatch(int fd) {
  if (watched_.erase(fd) > 0) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

void RelayLoop::Run() {
  constexpr int kMaxEvents = 64;
  epoll_event events[kMaxEvents];
  std::vector<Task> tasks;
  for (;;) {
    const int n = ::epoll_wait(epoll_fd_, events, kMaxEvents, -1);
    // After EINTR n is -1, so the loop below runs zero times and the wait starts again.
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "yamux relay loop: epoll_wait: %s\n", std::strerror(errno));
      std::abort();
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_fd_) {
        if (!TakeTasks(&tasks)) return;
        for (Task& t : tasks) t();
        tasks.clear();
        continue;
      }
      auto it = watched_.find(fd);
      // Held: the handler may unwatch itself.
      if (it != watched_.end()) std::shared_ptr<Task>(it->second)->operator()();
    }
  }
}

#endif

void RelayLoop::RunAndWait(const Task& task) {
  // Posting from the loop thread and then waiting would have the thread wait for itself.
  if (InLoop()) {
    task();
    return;
  }
  core::Signal ran;
  // Capturing `task` by reference holds because this call does not return before the task has run.
  Post([&task, ran] {
    task();
    ran.Close();
  });
  ran.Wait();
}

bool RelayLoop::InLoop() const { return std::this_thread::get_id() == thread_.get_id(); }

}  // namespace kelmoria::yamux
