// The payment-code codec alone: pure functions that the client is built with as well, so
// nothing here may refer to the wallet object.
#include "wallet/payment_code.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/sha3.h"

namespace brivane::wallet {
namespace {

// The offsets below tile the 80-byte payload without gaps: magic in 0 to 5, version at 6, network
// id in 7 to 10, kdf id at 11, the two 32-byte values from 12 and 44, checksum in 76 to 79. A
// field that grows or moves shifts everything after it, and codes already handed out would stop
// decoding.
constexpr std::string_view kMagic = "BRVPC1";
constexpr uint8_t kVersion = 1;
constexpr std::size_t kVersionOffset = 6;
constexpr std::size_t kNetworkOffset = 7;
constexpr std::size_t kKdfOffset = 11;
constexpr std::size_t kScanOffset = 12;
constexpr std::size_t kSpendOffset = 44;
constexpr std::size_t kChecksumOffset = 76;
constexpr std::size_t kChecksumBytes = 4;
constexpr std::string_view kBase32Alphabet = "abcdefghijklmnopqrstuvwxyz234567";

void SetError(std::string* error, const char* text) {
    if (error != nullptr) *error = text;
}

// The first four bytes of SHA3-256 over everything before the checksum.
std::array<uint8_t, kChecksumBytes> Checksum(const uint8_t* payload) {
    const primitives::Hash256 digest = crypto::Sha3_256(std::span<const uint8_t>(payload, kChecksumOffset));
    std::array<uint8_t, kChecksumBytes> out{};
    std::copy_n(digest.begin(), kChecksumBytes, out.begin());
    return out;
}

// RFC 4648 base32, lower case, most significant bit first, without padding.
std::string Base32Encode(std::span<const uint8_t> bytes) {
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (uint8_t byte : bytes) {
        // Bits already emitted are not cleared; they drift upwards and are masked off below. At
        // most 4 bits wait when a byte arrives, so 12 bits at most matter at a time.
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(kBase32Alphabet[(buffer >> bits) & 31U]);
        }
    }
    // The last bits are moved to the top of a final character and filled with zeros: the single
    // byte FF gives "7" and then 111 widened to 11100, which is "4".
    if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 31U]);
    return out;
}

// Emits a byte whenever eight bits have gathered; fails on a character outside the alphabet or
// on bits left over at the end.
bool Base32Decode(std::string_view text, std::vector<uint8_t>* out) {
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const std::size_t value = kBase32Alphabet.find(c);
        if (value == std::string_view::npos) return false;
        // At most 7 bits wait before a character adds its 5, so 12 live bits fit under the 16-bit
        // mask. Older bits above them fall away in the cast to a byte.
        buffer = ((buffer << 5) | static_cast<uint32_t>(value)) & 0xFFFFU;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out->push_back(static_cast<uint8_t>(buffer >> bits));
        }
    }
    // Five bits a character come out even only when the length is a multiple of 8, as the 128
    // characters of a code do. The two characters Base32Encode makes from one byte leave 2 bits
    // over and are refused.
    return bits == 0;
}

}  // namespace

PaymentCodePayload EncodePaymentCodePayload(const PaymentCode& code) {
    PaymentCodePayload payload{};
    std::copy(kMagic.begin(), kMagic.end(), payload.begin());
    payload[kVersionOffset] = kVersion;
    // Least significant byte first, whatever the host's byte order: 0x01020304 is stored as 04 03
    // 02 01.
    for (std::size_t i = 0; i < 4; ++i) payload[kNetworkOffset + i] = static_cast<uint8_t>(code.network_id >> (8 * i));
    // Copied as given, while the decoder accepts only kPaymentCodeKdfId, so a code that is to be
    // read back must carry that id.
    payload[kKdfOffset] = code.kdf_id;
    std::copy(code.scan_pubkey.begin(), code.scan_pubkey.end(), payload.begin() + kScanOffset);
    std::copy(code.spend_root_commitment.begin(), code.spend_root_commitment.end(), payload.begin() + kSpendOffset);
    // Has to come after all other fields, since it hashes the 76 bytes in front of it.
    const auto checksum = Checksum(payload.data());
    std::copy(checksum.begin(), checksum.end(), payload.begin() + kChecksumOffset);
    return payload;
}

bool DecodePaymentCodePayload(const uint8_t* payload, std::size_t length, PaymentCode* out, std::string* error) {
    if (error != nullptr) error->clear();
    if (out == nullptr) {
        SetError(error, "invalid output pointer");
        return false;
    }
    // Goes before any access to the payload, because every later step reads at fixed offsets
    // without a bounds check.
    if (payload == nullptr || length != kPaymentCodePayloadBytes) {
        SetError(error, "invalid payload length");
        return false;
    }
    if (!std::equal(kMagic.begin(), kMagic.end(), payload)) {
        SetError(error, "invalid magic");
        return false;
    }
    // Version and kdf id are tested ahead of the checksum, so a code in another format is reported
    // as unsupported rather than as damaged.
    if (payload[kVersionOffset] != kVersion) {
        SetError(error, "unsupported version");
        return false;
    }
    if (payload[kKdfOffset] != kPaymentCodeKdfId) {
        SetError(error, "unsupported kdf_id");
        return false;
    }
    const auto checksum = Checksum(payload);
    if (!std::equal(checksum.begin(), checksum.end(), payload + kChecksumOffset)) {
        SetError(error, "checksum mismatch");
        return false;
    }
    PaymentCode code;
    code.network_id = 0;
    // The cast comes before the shift because a plain uint8_t would be promoted to int, and a byte
    // of 0x80 or more moved up by 24 would reach the sign bit.
    for (std::size_t i = 0; i < 4; ++i) code.network_id |= static_cast<uint32_t>(payload[kNetworkOffset + i]) << (8 * i);
    code.kdf_id = payload[kKdfOffset];
    std::copy_n(payload + kScanOffset, code.scan_pubkey.size(), code.scan_pubkey.begin());
    std::copy_n(payload + kSpendOffset, code.spend_root_commitment.size(), code.spend_root_commitment.begin());
    *out = code;
    return true;
}

std::string GetPaymentCodePrefix(const std::string& hrp) { return hrp + "pay"; }

std::string EncodePaymentCode(const PaymentCode& code, const std::string& hrp) {
    const PaymentCodePayload payload = EncodePaymentCodePayload(code);
    // The separator "1" is not in the base32 alphabet, so it cannot occur in the data part. With
    // the hrp "abc" a code starts with "abcpay1".
    return GetPaymentCodePrefix(hrp) + "1" + Base32Encode(payload);
}

bool DecodePaymentCode(const std::string& text, const std::string& expected_hrp, PaymentCode* out,
                       std::string* error) {
    if (error != nullptr) error->clear();
    if (out == nullptr) {
        SetError(error, "invalid output pointer");
        return false;
    }
    // Only an early refusal of short input; the exact size is settled once the base32 text has
    // been decoded.
    if (text.size() < 16) {
        SetError(error, "payment code too short");
        return false;
    }
    const bool ascii_lower = std::all_of(text.begin(), text.end(), [](char c) {
        // Through unsigned char, bytes above 0x7F compare as large values and fail the range even
        // where char is signed. Spaces and control characters fail it as well.
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x21 && u <= 0x7E && !(u >= 'A' && u <= 'Z');
    });
    if (!ascii_lower) {
        SetError(error, "payment code must be lowercase ASCII");
        return false;
    }
    // The first "1" ends the prefix, so a human-readable part must not contain that digit itself.
    // There must be text on both sides of it.
    const std::size_t separator = text.find('1');
    if (separator == std::string::npos || separator == 0 || separator + 1 >= text.size()) {
        SetError(error, "missing separator");
        return false;
    }
    // Compares the whole text before the separator, so a prefix that merely begins with the
    // expected one is refused too.
    if (!expected_hrp.empty() && text.compare(0, separator, GetPaymentCodePrefix(expected_hrp)) != 0) {
        SetError(error, "network prefix mismatch");
        return false;
    }
    std::vector<uint8_t> payload;
    if (!Base32Decode(std::string_view(text).substr(separator + 1), &payload)) {
        SetError(error, "invalid base32 payload");
        return false;
    }
    if (payload.size() != kPaymentCodePayloadBytes) {
        SetError(error, "invalid decoded payload size");
        return false;
    }
    PaymentCode code;
    std::string payload_error;
    // The payload decoder gets a local string, so its reason is available here even when the
    // caller passed no `error`.
    if (!DecodePaymentCodePayload(payload.data(), payload.size(), &code, &payload_error)) {
        if (error != nullptr) *error = payload_error.empty() ? "invalid payment code payload" : payload_error;
        return false;
    }
    *out = code;
    return true;
}

}  // namespace brivane::wallet
