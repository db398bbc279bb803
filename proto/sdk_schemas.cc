// Registers the schemas the SDK shares with plugins and the backend when the
// program starts: asking for one descriptor of each file links the file in
// and builds it in the generated pool, the inventory file before the
// configuration-sync file that imports it.
#include "proto/config/config_sync.pb.h"
#include "proto/db/db.pb.h"
#include "proto/inventory/inventory_sync.pb.h"
#include "proto/shipping/shipping.pb.h"

namespace {

const bool kSdkSchemasRegistered = [] {
  kelmoria::inventory::v2::InventoryManifest::descriptor();
  kelmoria::config::v1::ConfigSyncPush::descriptor();
  db::v1::QueryRequest::descriptor();
  shipping::v1::ShipmentRequest::descriptor();
  return true;
}();

}  // namespace
