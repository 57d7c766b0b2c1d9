#ifndef BRIVANE_CONSENSUS_SCRIPT_H
#define BRIVANE_CONSENSUS_SCRIPT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "crypto/destination.h"
#include "primitives/hash256.h"

// Output script forms. Outputs pay to fixed byte templates, never to executed scripts:
//  - P2BH, 34 bytes: 0x51 0x20 <32-byte program>, the program being the commitment of a
//    crypto::Destination (SHA3-256 of the reveal payload a spender must present). Every
//    spendable output has this form.
//  - the 36-byte form: 0x00 <u16 selector, little-endian> 0x20 <32-byte program>. Relay policy
//    accepts it but no consensus rule can spend it.
namespace brivane::consensus {

inline constexpr std::size_t kP2BHScriptSize = 34;
inline constexpr std::size_t kScript36Size = 36;

// What ClassifyScript reports; the numeric values are part of the interface.
enum class ScriptKind : uint8_t {
    NonStandard = 0,  // also the empty script
    P2BH = 1,
    Script36 = 2,
};

struct Script36Fields {
    uint16_t selector = 0;
    std::array<uint8_t, 32> program{};

    friend bool operator==(const Script36Fields&, const Script36Fields&) = default;
};

std::vector<uint8_t> MakeP2BHScript(const crypto::Destination& destination);
// True exactly for 34 bytes beginning 0x51 0x20 (the program itself is not constrained);
// then copies the program into `program` when it is not null.
bool MatchP2BHScript(std::span<const uint8_t> script, primitives::Hash256* program);

std::vector<uint8_t> MakeScript36(const Script36Fields& fields);
// True exactly for 36 bytes with byte 0 = 0x00 and byte 3 = 0x20 (the selector bytes are not
// constrained); then fills `fields` when it is not null.
bool MatchScript36(std::span<const uint8_t> script, Script36Fields* fields);

ScriptKind ClassifyScript(std::span<const uint8_t> script);

// Checks the witness of an input that spends an output with script `spent_script`, against
// `message` (the input's 32-byte signature hash). The stack must be exactly
// [reveal payload, signature]: the payload must parse, its SHA3-256 must equal the P2BH
// program of the spent script, and the ML-DSA-65 signature must verify under the revealed key.
// On refusal writes "empty witness stack", "invalid descriptor reveal", "descriptor commitment
// mismatch", "unexpected witness stack size" or "Dilithium signature failure" into `reason`
// (when not null). A spent script that is not P2BH never verifies.
bool VerifyP2BHWitness(std::span<const uint8_t> spent_script,
                       const std::vector<std::vector<uint8_t>>& witness,
                       std::span<const uint8_t> message, std::string* reason);

}  // namespace brivane::consensus

#endif  // BRIVANE_CONSENSUS_SCRIPT_H
