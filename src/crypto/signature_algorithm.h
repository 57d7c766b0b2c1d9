#ifndef BRIVANE_CRYPTO_SIGNATURE_ALGORITHM_H
#define BRIVANE_CRYPTO_SIGNATURE_ALGORITHM_H

#include <cstdint>
#include <string_view>

namespace brivane::crypto {

// Signature algorithms the chain knows. Its one-byte wire id is a separate mapping
// (SignatureAlgorithmToId), so the enumerator values are not a wire format.
enum class SignatureAlgorithm : uint8_t {
    MlDsa65 = 0,
};

struct SignatureSchemeInfo {
    SignatureAlgorithm algorithm;
    std::string_view name;
    std::string_view hash_name;
};

// {MlDsa65, "ML-DSA (Dilithium3)", "SHA3-256"}: what the RPC server reports.
SignatureSchemeInfo GetDefaultSignatureScheme();
// "Kyber-768": the key exchange of the encrypted transport, as the RPC server names it.
std::string_view GetHandshakeKemName();
std::string_view GetHashAlgorithmName();

}  // namespace brivane::crypto

#endif  // BRIVANE_CRYPTO_SIGNATURE_ALGORITHM_H
