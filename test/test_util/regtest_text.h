#ifndef BRIVANE_TEST_UTIL_REGTEST_TEXT_H
#define BRIVANE_TEST_UTIL_REGTEST_TEXT_H

// Regtest's chain parameters, and blocks and addresses in the text forms the RPC methods take.

#include <cstdint>
#include <string>
#include <vector>

#include "config/network_config.h"
#include "config/network_id.h"
#include "consensus/chain_params.h"
#include "crypto/address.h"
#include "primitives/block.h"
#include "primitives/block_serialize.h"
#include "util/hex.h"

namespace brivane::test {

inline const consensus::ChainParameters& Regtest() { return consensus::GetChainParameters(config::NetworkId::regtest); }

// The block serialized and hex-encoded, as "submitblock" takes it.
inline std::string BlockHex(const primitives::CBlock& block) {
    std::vector<uint8_t> bytes;
    primitives::SerializeBlock(block, bytes);
    return util::HexEncode(bytes);
}

// The destination's regtest address.
inline std::string RegtestAddress(const crypto::Destination& destination) {
    return crypto::EncodeAddress(destination, config::NetworkConfigFor(config::NetworkId::regtest).hrp);
}

}  // namespace brivane::test

#endif  // BRIVANE_TEST_UTIL_REGTEST_TEXT_H
