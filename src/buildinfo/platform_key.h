// The platform key of this build: the operating system and the
// architecture joined by "_" ("windows_amd64", "linux_amd64"). It selects
// builds in the repository index and must match what manifests and package
// archives carry. Set once, by the build; nothing else spells it.
#ifndef KELMORIA_BUILDINFO_PLATFORM_KEY_H_
#define KELMORIA_BUILDINFO_PLATFORM_KEY_H_

#include <string_view>

namespace kelmoria::buildinfo {

std::string_view PlatformKey();

}  // namespace kelmoria::buildinfo

#endif  // KELMORIA_BUILDINFO_PLATFORM_KEY_H_
