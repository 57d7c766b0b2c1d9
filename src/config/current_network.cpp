#include "config/current_network.h"

#include <atomic>

namespace brivane::config {
namespace {

// Points at one of the table records of NetworkConfigFor, which are never modified and live
// until exit; null means "not selected yet", which reads as mainnet. Constant-initialised, so
// it is usable from any static initialiser.
std::atomic<const NetworkConfig*> g_current{nullptr};

}  // namespace

const NetworkConfig& CurrentNetworkConfig() {
    const NetworkConfig* current = g_current.load(std::memory_order_acquire);
    return current != nullptr ? *current : NetworkConfigFor(NetworkId::mainnet);
}

void SelectNetwork(NetworkId id) {
    g_current.store(&NetworkConfigFor(id), std::memory_order_release);
}

}  // namespace brivane::config
