// "sendtoaddress": build and sign a payment with the wallet, hand it to the pool, and only once
// the pool took it (and the pool file holds it) record it in the wallet, save and announce it. A
// refusal by the pool is an answer, not an error: the transaction comes back unrecorded with the
// pool's reason. The answer and the wallet say what the pool holds when the reply is built.
#include <cmath>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "consensus/tx_validation.h"
#include "node/chain_state.h"
#include "primitives/amount.h"
#include "rpc/amount.h"
#include "rpc/json_params.h"
#include "rpc/rpc_server.h"
#include "rpc/tx_json.h"
#include "util/hex.h"

namespace brivane::rpc {
namespace {

using Json = nlohmann::json;

// The fee estimate aims at confirmation within this many blocks.
constexpr uint32_t kSendConfirmTarget = 3;
constexpr char kFeeRateOutOfRange[] = "fee_rate out of range";
// The reason given for a payment the pool admitted and let go again before the reply.
constexpr char kLeftThePool[] = "removed from mempool";

// The caller's "fee_rate" in dovs per virtual byte: an integer of either sign, read as
// unsigned, so a negative one wraps past the money limit and is refused as out of range.
uint64_t ExplicitFeeRate(const Json& value) {
    if (!value.is_number_integer()) throw std::runtime_error("fee_rate must be an integer");
    const uint64_t rate = ParamUnsigned(value);
    if (rate > primitives::kMaxMoney) throw std::runtime_error(kFeeRateOutOfRange);
    return rate;
}

// An estimated rate rounded up to whole dovs per virtual byte.
uint64_t WholeFeeRate(double estimate) {
    const double rounded = std::ceil(estimate);
    if (!std::isfinite(rounded) || rounded < 0.0 || rounded > static_cast<double>(primitives::kMaxMoney))
        throw std::runtime_error(kFeeRateOutOfRange);
    return static_cast<uint64_t>(rounded);
}

// The pool's maturity rule for the block after the tip, so that the wallet never builds a
// payment the pool must refuse. A coinbase output the chain does not hold unspent cannot be
// spent at all.
wallet::CoinbaseSpendable SpendableInNextBlock(const node::ChainState& chain) {
    const uint64_t next_height = chain.GetHeight() + 1;
    return [&chain, next_height](const primitives::COutPoint& outpoint) {
        uint32_t height = 0;
        bool is_coinbase = false;
        if (!chain.GetCoinInfo(outpoint, &height, &is_coinbase)) return false;
        return !is_coinbase || consensus::CoinbaseSpendableAt(height, next_height);
    };
}

}  // namespace

Json RpcServer::HandleSendToAddress(const Json& params) {
    if (!params.is_object() || !params.contains("address") || !params.contains("amount"))
        throw std::runtime_error("address and amount are required");

    // Held from here to the reply: create, admit, commit, save, announce and the JSON form.
    std::lock_guard<std::mutex> wallet_lock(wallet_mutex);
    wallet::HDWallet* held = RequireWallet();

    const std::string address = params["address"].get<std::string>();
    const std::optional<primitives::Amount> amount = ParseAmount(params["amount"]);
    if (!amount) throw std::runtime_error("invalid amount");

    uint64_t fee_rate = 0;
    if (params.contains("fee_rate")) {
        fee_rate = ExplicitFeeRate(params["fee_rate"]);
    } else {
        double estimate = 0.0;
        {
            std::lock_guard<std::mutex> pool_lock(pool.mempool_mutex);
            estimate = pool.fee_estimator.Estimate(kSendConfirmTarget, pool.mempool_min_fee);
        }
        fee_rate = WholeFeeRate(estimate);
    }

    std::string error;
    const std::optional<wallet::CreatedTransaction> created =
        held->CreateTransaction({wallet::Recipient{address, *amount}}, fee_rate, &error, SpendableInNextBlock(chain));
    if (!created) throw std::runtime_error("tx creation failed: " + error);

    std::string reason;
    const primitives::Hash256 txid = created->tx.GetTxid();
    // On disk before it enters the pool, and so before the wallet records its inputs as spent
    // and before the reply: a crash after either must not leave the wallet, or the caller, with
    // a payment no pool holds. When it cannot be, this throws with the OS reason and neither the
    // pool nor the wallet has changed.
    const bool admitted = AcceptDurably(created->tx, &reason);
    if (admitted && payment_admitted_probe) payment_admitted_probe(txid);
    // The pool may let the payment go again at any moment (a peer's transaction evicting it,
    // a block or a replacement taking its coin), and the wallet learns of that only through the
    // hand-over. So the wallet records it only while the pool holds it, under the pool's lock:
    // every later removal is handed over after the record and undoes it.
    bool accepted = false;
    if (admitted) {
        std::lock_guard<std::mutex> pool_lock(pool.mempool_mutex);
        accepted = pool.mempool.contains(txid);
        // Recorded only now, so that a refused payment leaves the outputs spendable.
        if (accepted && !held->CommitTransaction(*created, &error))
            throw std::runtime_error("wallet commit failed: " + error);
    }
    // The wallet learns from the pool what the admission did (its inputs spent, its change
    // held, and whatever a replacement or an eviction pushed out), as after a crash it would.
    FollowPoolInWalletLocked();
    if (accepted) {
        // The answer is the pool's as it stands now. A payment that left since the record is
        // let go by the wallet before the reply (its removal may have come after the hand-over).
        {
            std::lock_guard<std::mutex> pool_lock(pool.mempool_mutex);
            accepted = pool.mempool.contains(txid);
        }
        if (!accepted) FollowPoolInWalletLocked();
    }
    if (admitted && !accepted) {
        // Its record is on disk (it was admitted durably): so must its removal be before the
        // caller is told it has gone, or a power loss would bring it back.
        PersistRemovalOfPayment(txid);
        reason = kLeftThePool;
    }
    if (accepted) {
        // A failed save is warned about but does not change the answer: the pool has the payment.
        SaveWalletLocked();
        AnnounceTx(created->tx);
    }

    Json result = Json::object();
    result["accepted_to_mempool"] = accepted;
    result["hex"] = EncodeTransactionHex(created->tx);
    result["metadata"] = TransactionToJson(created->tx, held);
    if (!accepted && !reason.empty()) result["rejection_reason"] = reason;
    result["txid"] = util::HexEncode(txid.span());
    return result;
}

}  // namespace brivane::rpc
