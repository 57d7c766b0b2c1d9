/*
 * Puts a destination into a JSON reply in two forms: the serialized bytes as hex, and its
 * commitment described.
 */
#include "rpc/methods/wallet_json.h"

#include "rpc/tx_json.h"
#include "util/hex.h"

namespace brivane::rpc {

void AddDestinationFields(const crypto::Destination& destination, nlohmann::json& out) {
    out["descriptor_hex"] = util::HexEncode(crypto::SerializeDestination(destination));
    out["pq"] = WitnessProgramToJson(destination, destination.commitment.span());
}

}  // namespace brivane::rpc
