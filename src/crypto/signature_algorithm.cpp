/*
 * Returns fixed names for the signature scheme, key exchange and hash; the views refer to string
 * literals, which never expire.
 */
#include "crypto/signature_algorithm.h"

namespace brivane::crypto {

SignatureSchemeInfo GetDefaultSignatureScheme() {
    return {SignatureAlgorithm::MlDsa65, "ML-DSA (Dilithium3)", "SHA3-256"};
}

std::string_view GetHandshakeKemName() { return "Kyber-768"; }

std::string_view GetHashAlgorithmName() { return "SHA3-256"; }

}  // namespace brivane::crypto
