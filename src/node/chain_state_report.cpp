// The serialised process-and-report step shared by block submission, the miner and block
// synchronisation.

#include <iostream>
#include <sstream>

#include "node/chain_state.h"

namespace brivane::node {

bool ChainState::ProcessBlockAndReport(const primitives::CBlock& block, std::string* error, bool* connected,
                                       const NewlyActiveReport& report) {
    std::lock_guard lock(report_mutex);
    // No other block can move the tip between this read and the processing below.
    const std::optional<BlockIndexInfo> old_tip = GetTipInfo();
    bool tip_changed = false;
    const bool accepted = ProcessBlock(block, error, &tip_changed);
    if (connected != nullptr) {
        *connected = accepted && tip_changed;
    }
    if (!accepted || !tip_changed || !report) {
        return accepted;
    }
    const primitives::Hash256 hash = block.GetHash();
    for (const BlockIndexInfo& entry : GetActiveEntriesSince(old_tip ? old_tip->hash_hex : std::string())) {
        const auto height = static_cast<uint32_t>(entry.height);
        if (entry.hash == hash) {
            report(block, height);
            continue;
        }
        primitives::CBlock stored;
        std::string read_error;
        if (!GetBlock(FindBlockIndex(entry.hash_hex), &stored, &read_error)) {
            std::ostringstream line;
            line << "[chain] warn: cannot report block " << entry.hash_hex << ": " << read_error << '\n';
            std::cerr << line.str();
            continue;
        }
        report(stored, height);
    }
    return true;
}

}  // namespace brivane::node
