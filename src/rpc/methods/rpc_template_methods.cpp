// Block templates for external miners: "getblocktemplate" (familiar field names, an optional
// long poll, every transaction re-checked) and "getblocktemplate_brv" (the node's own format,
// which spells out the coinbase layout a miner must keep). Both build a fresh template on the
// tip and fill it from the pool.
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/current_network.h"
#include "consensus/block_validation.h"
#include "consensus/chain_params.h"
#include "consensus/subsidy.h"
#include "consensus/weight.h"
#include "node/block_index.h"
#include "node/chain_state.h"
#include "primitives/amount.h"
#include "rpc/json_params.h"
#include "rpc/mining/block_template.h"
#include "rpc/mining/template_recheck.h"
#include "rpc/rpc_error.h"
#include "rpc/rpc_server.h"
#include "rpc/tx_json.h"
#include "util/hex.h"

namespace brivane::rpc {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The compact target as exactly eight lower-case hex digits with leading zeros kept, so 0x00ffff
// becomes "0000ffff". The buffer holds those eight digits and the terminating zero.
std::string BitsHex(uint32_t bits) {
    char text[9];
    std::snprintf(text, sizeof(text), "%08" PRIx32, bits);
    return text;
}

// What "getblocktemplate" reads from its params. An empty string means the same as an absent
// field, and a long poll takes place only with both a non-empty longpollid and a timeout above
// zero.
struct TemplateRequest {
    std::string address;
    std::string longpollid;
    std::optional<int32_t> timeout_seconds;
};

// Only an object is read; an array or null gives every default.
TemplateRequest ReadTemplateRequest(const Json& params) {
    TemplateRequest request;
    if (!params.is_object()) return request;
    // A field that is present must have the right type: get<std::string>() throws on a number or
    // null instead of falling back to the default.
    if (params.contains("address")) request.address = params["address"].get<std::string>();
    if (params.contains("longpollid")) request.longpollid = params["longpollid"].get<std::string>();
    if (params.contains("timeout")) {
        request.timeout_seconds = ParamNumber<int32_t>(params["timeout"], "timeout out of range");
    }
    return request;
}

// Fixed values that depend on neither the chain nor the template; they are sent so that a miner
// can rebuild the coinbase in the layout expected here.
Json CoinbaseRules() {
    Json rules = Json::object();
    rules["extra_nonce_bytes"] = 8;
    rules["height_varint"] = "canonical";
    rules["no_trailing_bytes"] = true;
    rules["tag"] = "BRVW01";
    rules["witness_root_bytes"] = 32;
    return rules;
}

}  // namespace

// Names the state a template is built from: tip hash, pool bytes and pool count joined by colons,
// for instance "<hash>:1500:4", or ":0:0" without a tip and with an empty pool. It takes the pool
// mutex itself, so a caller must not hold it.
std::string RpcServer::GetLongPollId() {
    const std::optional<node::BlockIndexInfo> tip = chain.GetTipInfo();
    uint64_t bytes = 0;
    std::size_t count = 0;
    {
        // Both numbers are read under one lock so that they describe the same pool.
        std::lock_guard<std::mutex> lock(pool.mempool_mutex);
        bytes = pool.mempool_bytes;
        count = pool.mempool.size();
    }
    return (tip ? tip->hash_hex : std::string()) + ":" + std::to_string(bytes) + ":" + std::to_string(count);
}

// Picks the payout in a fixed order: the configured mining address, then the address cached for
// the current tip, then a new wallet address. The cache keeps repeated template requests on one
// tip from using up a new address each time. The wallet mutex is taken inside, so callers must not
// hold it; address_out may be null.
crypto::Destination RpcServer::ResolveMiningPayout(std::string* address_out) {
    if (!mining_address.empty()) {
        if (address_out != nullptr) *address_out = mining_address;
        return ParseP2BHAddress(mining_address);
    }
    {
        // Checked ahead of the cache lookup, so a cached payout is not handed out once no wallet
        // is loaded.
        std::lock_guard<std::mutex> lock(wallet_mutex);
        if (wallet == nullptr)
            throw std::runtime_error(
                "mining payout not configured; pass params.address, set --mining-address, or load a wallet");
    }
    const std::optional<node::BlockIndexInfo> tip = chain.GetTipInfo();
    // The height of the block to be mined: 1 on a tip at height 0, and 0 without a tip.
    const auto block_count = static_cast<int32_t>(tip ? tip->height + 1 : 0);
    const std::string tip_hash = tip ? tip->hash_hex : std::string();

    // The tip hash is part of the key because a reorganisation can put another block at the same
    // height.
    std::optional<MiningPayoutCache::Payout> payout = mining_payout_cache.Find(block_count, tip_hash);
    if (!payout) {
        std::string address;
        {
            // The mutex was released after the first check, so the wallet is required again before
            // it is used.
            std::lock_guard<std::mutex> lock(wallet_mutex);
            address = RequireWallet()->GetNewAddress();
        }
        // The address is parsed before Store, so one that makes the parser throw is never cached.
        payout = MiningPayoutCache::Payout{address, ParseP2BHAddress(address)};
        mining_payout_cache.Store(block_count, tip_hash, *payout);
    }
    if (address_out != nullptr) *address_out = payout->address;
    return payout->destination;
}

Json RpcServer::HandleGetBlockTemplate(const Json& params) {
    const TemplateRequest request = ReadTemplateRequest(params);
    // Without a positive timeout or without an id the template is built at once.
    if (request.timeout_seconds && *request.timeout_seconds > 0 && !request.longpollid.empty()) {
        // The wait ends when the id changes, when the timeout has passed, or when the server is
        // asked to stop; a template for the state of that moment is built in every case.
        const auto start = Clock::now();
        const auto timeout = std::chrono::seconds(*request.timeout_seconds);
        // The id is compared before the first sleep, so a caller with an outdated id does not
        // wait. No lock is held while sleeping, and the steady clock keeps the timeout independent
        // of changes to the system time.
        while (GetLongPollId() == request.longpollid && Clock::now() - start < timeout) {
            if (!SleepOnePollUnlessStopping()) break;
        }
    }

    // Resolved after the wait, because the wallet payout is tied to the tip and the tip may have
    // changed meanwhile.
    const crypto::Destination payout =
        request.address.empty() ? ResolveMiningPayout(nullptr) : ParseP2BHAddress(request.address);
    BlockTemplate tmpl;
    std::string build_error;
    if (!CreateBlockTemplate(chain, payout, &tmpl, &build_error))
        throw std::runtime_error("failed to build template: " + build_error);
    FillBlockFromMempool(&tmpl.block, tmpl.height);
    const primitives::CBlock& block = tmpl.block;

    // One object checks all transactions in block order and gathers their fees, so TotalFees() is
    // read only after the loop.
    TemplateRecheck recheck(chain, tmpl.height);
    Json transactions = Json::array();
    // The coinbase at index 0 is left out, and positions count without it: vtx[1] is entry 0.
    for (std::size_t i = 1; i < block.vtx.size(); ++i) transactions.push_back(recheck.Check(block.vtx[i], i - 1));

    const primitives::CTransaction& coinbase = block.vtx.front();
    Json result = Json::object();
    result["bits"] = BitsHex(block.bits);
    result["capabilities"] = Json::array();
    result["coinbasetxn"] = EncodeTransactionHex(coinbase);
    result["coinbasevalue"] = coinbase.vout.empty() ? primitives::Amount{0} : coinbase.vout.front().value;
    result["curtime"] = block.time;
    result["height"] = tmpl.height;
    result["longpollid"] = GetLongPollId();
    result["merkleroot"] = util::HexEncode(block.merkle_root.span());
    result["mutable"] = Json::array({"coinbase/append", "time"});
    result["previousblockhash"] = util::HexEncode(block.prev_block_hash.span());
    result["rules"] = Json::array();
    result["target"] = util::HexEncode(tmpl.target);
    result["totalfees"] = recheck.TotalFees();
    result["transactions"] = std::move(transactions);
    result["version"] = block.version;
    return result;
}

// Has no long poll, and reports a failed build under the internal error code with the builder's
// own text when there is one.
Json RpcServer::HandleGetBlockTemplateBrv(const Json& params) {
    std::string address;
    if (params.is_object() && params.contains("address")) address = params["address"].get<std::string>();
    const crypto::Destination payout = address.empty() ? ResolveMiningPayout(nullptr) : ParseP2BHAddress(address);

    BlockTemplate tmpl;
    std::string build_error;
    if (!CreateBlockTemplate(chain, payout, &tmpl, &build_error))
        ThrowRpcError(kRpcInternalError, build_error.empty() ? std::string("failed to build template") : build_error);
    FillBlockFromMempool(&tmpl.block, tmpl.height);
    const primitives::CBlock& block = tmpl.block;
    const consensus::ChainParameters& chain_params =
        consensus::GetChainParameters(config::CurrentNetworkConfig().network_id);

    // Filled completely before any entry is written, so that dependencies can be looked up among
    // all transactions of the block. Positions match the "transactions" array: vtx[3] is 2.
    TemplatePositions positions;
    for (std::size_t i = 1; i < block.vtx.size(); ++i) positions.emplace(block.vtx[i].GetTxid(), i - 1);
    Json transactions = Json::array();
    for (std::size_t i = 1; i < block.vtx.size(); ++i) {
        const primitives::CTransaction& tx = block.vtx[i];
        const primitives::Hash256 txid = tx.GetTxid();
        Json entry = Json::object();
        entry["data"] = EncodeTransactionHex(tx);
        entry["depends"] = TemplateDepends(tx, positions);
        {
            // Locked anew for each transaction. One that has left the pool since the block was
            // filled gets a null fee, which differs from a known fee of 0.
            std::lock_guard<std::mutex> lock(pool.mempool_mutex);
            const auto found = pool.mempool.find(txid);
            entry["fee_dovs"] = found != pool.mempool.end() ? Json(found->second.fee_dovs) : Json(nullptr);
        }
        entry["txid"] = util::HexEncode(txid.span());
        entry["weight"] = TemplateTransactionWeight(tx);
        entry["wtxid"] = util::HexEncode(tx.GetWtxid().span());
        transactions.push_back(std::move(entry));
    }

    // Stays null when the block has no coinbase output to describe.
    Json coinbase_json(nullptr);
    if (!block.vtx.empty() && !block.vtx.front().vout.empty()) {
        const primitives::CTxOut& reward = block.vtx.front().vout.front();
        const primitives::Amount subsidy = consensus::BlockSubsidy(tmpl.height);
        coinbase_json = Json::object();
        coinbase_json["payout_script"] = util::HexEncode(reward.script_pubkey);
        coinbase_json["reward_unlocking_descriptor_rules"] = CoinbaseRules();
        coinbase_json["subsidy_dovs"] = subsidy;
        // Fees are what the first coinbase output pays above the subsidy: a reward of 53 with a
        // subsidy of 50 gives 3. A reward at or below the subsidy gives 0, so the subtraction
        // cannot go below zero.
        coinbase_json["total_fees_dovs"] = reward.value > subsidy ? reward.value - subsidy : primitives::Amount{0};
        // With an activation height of 100 this is false for a template at 99 and true at 100; an
        // activation height of 0 makes it true at every height.
        coinbase_json["witness_commitment_required"] =
            chain_params.witness_commitment_height == 0 || chain_params.witness_commitment_height <= tmpl.height;
        coinbase_json["witness_commitment_tag"] = util::HexEncode(consensus::kWitnessCommitmentTag);
    }

    Json limits = Json::object();
    // The size limit comes from the selected network's parameters, while the weight limit is one
    // constant for all networks.
    limits["max_block_serialized_bytes"] = chain_params.max_block_serialized_size;
    limits["max_block_weight"] = consensus::kMaxBlockWeight;

    Json result = Json::object();
    result["coinbase"] = std::move(coinbase_json);
    result["curtime"] = block.time;
    // A plain number here, where "getblocktemplate" gives the same field as hex text.
    result["difficulty_bits"] = block.bits;
    result["height"] = tmpl.height;
    result["limits"] = std::move(limits);
    result["mutable_fields"] = Json::array({"time", "transactions"});
    result["prev_block_hash"] = util::HexEncode(block.prev_block_hash.span());
    result["rpc_version"] = 1;
    result["target"] = util::HexEncode(tmpl.target);
    // The same form as "longpollid", so "getblocktemplate" can wait on it.
    result["template_id"] = GetLongPollId();
    result["transactions"] = std::move(transactions);
    result["version"] = block.version;
    return result;
}

}  // namespace brivane::rpc
