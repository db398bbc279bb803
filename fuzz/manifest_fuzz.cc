// A package manifest ("manifest.yaml"), as a package or a version folder
// carries it, with the lifecycle rules run over what it declares.
#include "fuzz/fuzz_util.h"
#include "packagestore/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace packagestore = kelmoria::packagestore;
  auto manifest = packagestore::ParsePackageManifestBytes(kelmoria::fuzz::AsText(data, size));
  if (!manifest) return 0;
  (void)packagestore::ValidateLifecycleMetadata(manifest->Lifecycle(), manifest->plugin_name);
  (void)packagestore::ValidateAutostartMetadata(manifest->Lifecycle(), manifest->plugin_name);
  for (const auto& file : manifest->files) (void)packagestore::IsPlainFileName(file.name);
  return 0;
}
