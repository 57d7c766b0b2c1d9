#ifndef BRIVANE_RPC_METHODS_WALLET_JSON_H
#define BRIVANE_RPC_METHODS_WALLET_JSON_H

#include <nlohmann/json.hpp>

#include "crypto/destination.h"

namespace brivane::rpc {

// Adds what replies show of an address's destination: "descriptor_hex" (hex of the 37-byte
// serialized destination) and "pq" (the witness-program description, "algo" "DIL").
void AddDestinationFields(const crypto::Destination& destination, nlohmann::json& out);

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_METHODS_WALLET_JSON_H
