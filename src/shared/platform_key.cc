/*
 * Exposes the platform key fixed at build time; compilation stops without one.
 */
#include "shared/platform_key.h"

#ifndef KELMORIA_PLATFORM_KEY
#error "KELMORIA_PLATFORM_KEY must be defined by the build"
#endif

namespace kelmoria::shared {

std::string_view PlatformKey() { return KELMORIA_PLATFORM_KEY; }

}  // namespace kelmoria::shared
