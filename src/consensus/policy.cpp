/*
 * Judges loose transactions by their shape alone, without looking up any coins. Rules run in a
 * fixed order and stop at the first failure, whose text goes to `reason`; on success `reason` is
 * left untouched.
 */
#include "consensus/policy.h"

#include <algorithm>
#include <unordered_set>

#include "consensus/coins.h"
#include "consensus/script.h"

namespace brivane::consensus {
namespace {

constexpr uint32_t kFinalSequence = 0xFFFFFFFF;

bool Fail(std::string* reason, const char* text) {
    if (reason) *reason = text;
    return false;
}

}  // namespace

bool IsStandardTransaction(const primitives::CTransaction& tx, std::string* reason) {
    // Comes before the descriptor rule, which a coinbase carrying its commitment there would
    // otherwise fail with a misleading text.
    if (tx.IsCoinBase()) return Fail(reason, "coinbase transactions are not relayed");
    if (tx.vin.empty()) return Fail(reason, "transaction has no inputs");
    if (tx.vout.empty()) return Fail(reason, "transaction has no outputs");
    for (const auto& in : tx.vin) {
        if (!in.unlocking_descriptor.empty())
            return Fail(reason, "unlocking_descriptor must be empty for standard P2BH spends");
    }
    for (const auto& out : tx.vout) {
        // Exactly 10'000 bytes still pass. Testing the size first means longer scripts are never
        // classified here.
        if (out.script_pubkey.size() > kMaxStandardScriptSize)
            return Fail(reason, "script too large for standard relay");
        if (ClassifyScript(out.script_pubkey) == ScriptKind::NonStandard)
            return Fail(reason, "non-standard scriptPubKey");
    }
    return true;
}

bool CheckPackageStandard(const std::vector<primitives::CTransaction>& package, std::string* reason) {
    if (package.empty()) return Fail(reason, "empty package");
    // Shared by the whole package, so it catches a repeat within one transaction as well as
    // between two.
    std::unordered_set<primitives::COutPoint, OutPointHasher> spent;
    for (const auto& tx : package) {
        if (!IsStandardTransaction(tx, reason)) return false;
        for (const auto& in : tx.vin) {
            if (!spent.insert(in.prevout).second)
                return Fail(reason, "package double-spends the same outpoint");
        }
    }
    return true;
}

// One input is enough: sequences 0xFFFFFFFF and 0xFFFFFFFE give true. Without inputs the result is
// false.
bool SignalsRBF(const primitives::CTransaction& tx) {
    return std::any_of(tx.vin.begin(), tx.vin.end(),
                       [](const primitives::CTxIn& in) { return in.sequence != kFinalSequence; });
}

}  // namespace brivane::consensus
