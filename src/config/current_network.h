#ifndef BRIVANE_CONFIG_CURRENT_NETWORK_H
#define BRIVANE_CONFIG_CURRENT_NETWORK_H

#include "config/network_config.h"
#include "config/network_id.h"

namespace brivane::config {

// The process-wide network record: mainnet until SelectNetwork runs. The reference is to one of
// the immutable table records, so it stays valid (and unchanged) until exit even if another
// network is selected later; any thread may read it. Code that needs different values takes a
// copy and changes the copy.
const NetworkConfig& CurrentNetworkConfig();

// Makes the table record of `id` the process-wide one (ids outside 1..3 select mainnet).
// Start-up calls it once, before other threads exist; it is nevertheless safe against
// concurrent readers.
void SelectNetwork(NetworkId id);

}  // namespace brivane::config

#endif  // BRIVANE_CONFIG_CURRENT_NETWORK_H
