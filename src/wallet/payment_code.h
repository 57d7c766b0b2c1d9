#ifndef BRIVANE_WALLET_PAYMENT_CODE_H
#define BRIVANE_WALLET_PAYMENT_CODE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// A payment code names a wallet on one network without naming any of its addresses: an 80-byte
// payload (magic, version, network id, kdf id, two 32-byte values, 4-byte checksum) written as
// "<hrp>pay1" followed by 128 lower-case base32 characters. Both the node and the client use
// these codecs; they are pure, never throw for bad input and may run on any thread.
namespace brivane::wallet {

inline constexpr std::size_t kPaymentCodePayloadBytes = 80;
inline constexpr uint8_t kPaymentCodeKdfId = 1;

struct PaymentCode {
    // The network's message magic read little-endian (its wire bytes in order).
    uint32_t network_id = 0;
    uint8_t kdf_id = kPaymentCodeKdfId;
    std::array<uint8_t, 32> scan_pubkey{};
    std::array<uint8_t, 32> spend_root_commitment{};

    friend bool operator==(const PaymentCode&, const PaymentCode&) = default;
};

using PaymentCodePayload = std::array<uint8_t, kPaymentCodePayloadBytes>;

PaymentCodePayload EncodePaymentCodePayload(const PaymentCode& code);
// Checks magic, version, kdf id and checksum (not the network). `out` is written only on
// success; `error` (may be null) is emptied first and holds the failure's text afterwards.
bool DecodePaymentCodePayload(const uint8_t* payload, std::size_t length, PaymentCode* out, std::string* error);

// The human-readable part followed by "pay".
std::string GetPaymentCodePrefix(const std::string& hrp);
std::string EncodePaymentCode(const PaymentCode& code, const std::string& hrp);
// An empty `expected_hrp` accepts any prefix. `out` and `error` as for the payload decoder.
bool DecodePaymentCode(const std::string& text, const std::string& expected_hrp, PaymentCode* out,
                       std::string* error);

}  // namespace brivane::wallet

#endif  // BRIVANE_WALLET_PAYMENT_CODE_H
