// A package manifest ("manifest.yaml"), as a package or a version folder
// carries it, with the lifecycle rules run over what it declares.
#include "fuzz/fuzz_util.h"
#include "shared/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace shared = kelmoria::shared;
  auto manifest = shared::ParsePackageManifestBytes(kelmoria::fuzz::AsText(data, size));
  if (!manifest) return 0;
  (void)shared::ValidateLifecycleMetadata(manifest->Lifecycle(), manifest->plugin_name);
  (void)shared::ValidateAutostartMetadata(manifest->Lifecycle(), manifest->plugin_name);
  for (const auto& file : manifest->files) (void)shared::IsPlainFileName(file.name);
  return 0;
}
