// Process-wide one-shot signals through which agent control ends the run:
// the delete request and the archive request. The host installs them before
// any module starts; agent control only closes them.
#ifndef KELMORIA_CORE_PROCESS_SIGNALS_H_
#define KELMORIA_CORE_PROCESS_SIGNALS_H_

#include <optional>

#include "core/signal.h"

namespace kelmoria::core {

void SetDeleteChan(core::Signal signal);
void SetArchiveChan(core::Signal signal);
// The installed signals; nullopt before the host installed them.
std::optional<core::Signal> DeleteRequestCh();
std::optional<core::Signal> ArchiveRequestCh();

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_PROCESS_SIGNALS_H_
