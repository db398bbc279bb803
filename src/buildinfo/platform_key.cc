/*
 * Hands out the platform key that the build passes in as a macro.
 */
#include "buildinfo/platform_key.h"

#ifndef KELMORIA_PLATFORM_KEY
#error "KELMORIA_PLATFORM_KEY must be defined by the build"
#endif

namespace kelmoria::buildinfo {

std::string_view PlatformKey() { return KELMORIA_PLATFORM_KEY; }

}  // namespace kelmoria::buildinfo
