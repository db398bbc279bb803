// Process-wide one-shot signals through which agent control ends the run:
// the delete request and the archive request. The host installs them before
// any module starts; agent control only closes them.
#ifndef KELMORIA_SHARED_SIGNALS_H_
#define KELMORIA_SHARED_SIGNALS_H_

#include <optional>
#include <string_view>

#include "core/signal.h"

namespace kelmoria::shared {

void SetDeleteChan(core::Signal signal);
void SetArchiveChan(core::Signal signal);
// The installed signals; nullopt before the host installed them.
std::optional<core::Signal> DeleteRequestCh();
std::optional<core::Signal> ArchiveRequestCh();

// True when the version, with surrounding blanks removed, is empty or "0.0.0".
bool IsPlaceholderAgentVersion(std::string_view version);

}  // namespace kelmoria::shared

#endif  // KELMORIA_SHARED_SIGNALS_H_
