// Thread names: every thread the agent starts names itself first thing, so
// that a process list, a debugger and the footprint benchmark tell them
// apart. A name is the module's short prefix and the task ("rt-exit",
// "bus-reply"), with a short instance tag where one task runs many times.
// Names must not start like the libraries' own thread names (grpc, nng:,
// event_engine, timer_manager, ...), which the footprint figure counts apart.
//
// Thread-safe: each function acts on the calling thread or on values only.
#ifndef KELMORIA_CORE_THREAD_NAME_H_
#define KELMORIA_CORE_THREAD_NAME_H_

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace kelmoria::core {

// The most bytes of a name the kernel keeps (Linux: 16 with the NUL).
inline constexpr size_t kMaxThreadNameBytes = 15;

// Names the calling thread; the name is cut to kMaxThreadNameBytes (never in
// the middle of a UTF-8 sequence). Failures are ignored: a name is a help
// for people, never a reason to fail.
void SetCurrentThreadName(std::string_view name);

// The calling thread's name as the system reports it; empty where the system
// cannot tell.
std::string CurrentThreadName();

// "prefix-tag" cut to kMaxThreadNameBytes, the tag losing its end first.
// For an instance id "name.x7k2p9qa" pass InstanceTag(id).
std::string ThreadName(std::string_view prefix, std::string_view tag);

// The part of an instance id that tells instances apart: what follows the
// last '.', or the whole id when there is none.
std::string_view InstanceTag(std::string_view instance_id);

// A std::jthread that names itself before it runs `fn`; `fn` takes a
// std::stop_token or nothing, as with std::jthread.
template <typename F>
std::jthread StartNamedThread(std::string name, F&& fn) {
  return std::jthread(
      [name = std::move(name), fn = std::forward<F>(fn)](std::stop_token stop) mutable {
        SetCurrentThreadName(name);
        if constexpr (std::is_invocable_v<std::decay_t<F>&, std::stop_token>) {
          fn(std::move(stop));
        } else {
          fn();
        }
      });
}

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_THREAD_NAME_H_
