/*
 * Builds and recognises two fixed output templates and checks the witness that spends the first. A
 * match looks at length and marker bytes alone, and since the two lengths differ, no script can
 * match both. VerifyP2BHWitness combines the matcher with the reveal parser: the revealed payload
 * must reproduce the program in the spent script before its public key is used to check the
 * signature.
 */
#include "consensus/script.h"

#include <algorithm>

#include "crypto/dilithium_key.h"
#include "crypto/reveal_payload.h"

namespace brivane::consensus {
namespace {

constexpr uint8_t kP2BHOp = 0x51;
constexpr uint8_t kScript36Op = 0x00;
constexpr uint8_t kProgramPush = 0x20;  // push of the 32-byte program

bool Fail(std::string* reason, const char* text) {
    if (reason) *reason = text;
    return false;
}

}  // namespace

std::vector<uint8_t> MakeP2BHScript(const crypto::Destination& destination) {
    std::vector<uint8_t> script;
    script.reserve(kP2BHScriptSize);
    script.push_back(kP2BHOp);
    script.push_back(kProgramPush);
    script.insert(script.end(), destination.commitment.begin(), destination.commitment.end());
    return script;
}

bool MatchP2BHScript(std::span<const uint8_t> script, primitives::Hash256* program) {
    // The length is tested first, so the indexed reads stay in bounds for an empty or short
    // script.
    if (script.size() != kP2BHScriptSize || script[0] != kP2BHOp || script[1] != kProgramPush)
        return false;
    if (program) std::copy(script.begin() + 2, script.end(), program->begin());
    return true;
}

std::vector<uint8_t> MakeScript36(const Script36Fields& fields) {
    std::vector<uint8_t> script;
    script.reserve(kScript36Size);
    script.push_back(kScript36Op);
    // Low byte first: selector 0x1234 is written as 0x34 0x12, and MatchScript36 reads it back in
    // that order.
    script.push_back(static_cast<uint8_t>(fields.selector & 0xFF));
    script.push_back(static_cast<uint8_t>(fields.selector >> 8));
    script.push_back(kProgramPush);
    script.insert(script.end(), fields.program.begin(), fields.program.end());
    return script;
}

bool MatchScript36(std::span<const uint8_t> script, Script36Fields* fields) {
    if (script.size() != kScript36Size || script[0] != kScript36Op || script[3] != kProgramPush)
        return false;
    if (fields) {
        fields->selector = static_cast<uint16_t>(script[1] | (script[2] << 8));
        std::copy(script.begin() + 4, script.end(), fields->program.begin());
    }
    return true;
}

ScriptKind ClassifyScript(std::span<const uint8_t> script) {
    if (script.empty()) return ScriptKind::NonStandard;
    if (MatchP2BHScript(script, nullptr)) return ScriptKind::P2BH;
    if (MatchScript36(script, nullptr)) return ScriptKind::Script36;
    return ScriptKind::NonStandard;
}

// The checks run from cheap to costly and the first failure fixes the reason, so their order is
// visible to callers.
bool VerifyP2BHWitness(std::span<const uint8_t> spent_script,
                       const std::vector<std::vector<uint8_t>>& witness,
                       std::span<const uint8_t> message, std::string* reason) {
    if (witness.empty()) return Fail(reason, "empty witness stack");
    const std::vector<uint8_t>& reveal = witness[0];
    crypto::RevealPayload payload;
    if (!crypto::ParseRevealPayload(reveal.data(), reveal.size(), &payload))
        return Fail(reason, "invalid descriptor reveal");

    primitives::Hash256 program;
    // The program is filled in only when the match succeeds; the short-circuit keeps the
    // comparison from running on an unmatched script.
    if (!MatchP2BHScript(spent_script, &program) ||
        crypto::DestinationFromRevealPayload(reveal).commitment != program)
        return Fail(reason, "descriptor commitment mismatch");

    // This must precede the read of witness[1]. Coming after the commitment check, it lets a lone
    // wrong payload report a commitment mismatch rather than a bad stack size.
    if (witness.size() != 2) return Fail(reason, "unexpected witness stack size");
    // A signature of the wrong length is refused here too, without an exception.
    if (!crypto::VerifySignature(crypto::SignatureAlgorithm::MlDsa65, message, witness[1], payload.public_key))
        return Fail(reason, "Dilithium signature failure");
    return true;
}

}  // namespace brivane::consensus
