// The pool and fee methods: "getrawmempool", "getmempoolinfo", "getmempoolentry",
// "estimatesmartfee" and "sendrawtransaction". Errors are plain runtime errors (-32603).
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpc/json_params.h"
#include "rpc/mempool/mempool_tx.h"
#include "rpc/rpc_server.h"
#include "util/hex.h"

namespace brivane::rpc {
namespace {

using Json = nlohmann::json;

constexpr uint32_t kDefaultTargetBlocks = 3;
constexpr std::size_t kTxidHexLength = 64;

constexpr char kTargetOutOfRange[] = "target_blocks out of range";

// The target read as the JSON library's integer conversion reads it, held in 32 bits: a boolean
// is 0 or 1, an integer keeps its low 32 bits (so -1 asks for 4294967295 blocks, which every
// sample meets), a real is truncated toward zero first. Only a real that no 64-bit integer holds
// (an infinity, a NaN, or one beyond either end) is refused: converting it would be undefined.
// 0 means the next block.
uint32_t TargetFrom(const Json& value) {
    uint64_t whole = 0;
    if (value.is_number_float()) {
        if (const std::optional<int64_t> negative = ParamNumber<int64_t>(value); negative && *negative < 0) {
            whole = static_cast<uint64_t>(*negative);
        } else {
            whole = ParamNumber<uint64_t>(value, kTargetOutOfRange);
        }
    } else {
        whole = ParamUnsigned(value);  // an integer in two's complement, a boolean, or the type error
    }
    const auto target = static_cast<uint32_t>(whole);
    return target == 0 ? 1 : target;
}

}  // namespace

Json RpcServer::HandleGetRawMempool() {
    Json txids = Json::array();
    std::lock_guard<std::mutex> lock(pool.mempool_mutex);
    for (const auto& [txid, entry] : pool.mempool) txids.push_back(util::HexEncode(txid.span()));
    return txids;
}

Json RpcServer::HandleGetMempoolInfo() {
    Json result = Json::object();
    std::lock_guard<std::mutex> lock(pool.mempool_mutex);
    result["bytes"] = pool.mempool_bytes;
    result["limit_bytes"] = pool.mempool_limit_bytes;
    result["mempoolminfee"] = pool.mempool_min_fee;
    result["minrelaytxfee"] = 1.0;
    result["size"] = pool.mempool.size();
    return result;
}

Json RpcServer::HandleGetMempoolEntry(const Json& params) {
    if (!params.is_object() || !params.contains("txid"))
        throw std::runtime_error("getmempoolentry expects params.txid");
    const std::string text = params["txid"].get<std::string>();
    if (text.size() != kTxidHexLength) throw std::runtime_error("txid must be 32-byte hex");
    std::vector<uint8_t> bytes;
    if (!util::HexDecode(text, &bytes) || bytes.size() != primitives::Hash256::kSize)
        throw std::runtime_error("invalid txid hex");
    const primitives::Hash256 txid =
        primitives::Hash256::FromSpan(std::span<const uint8_t, primitives::Hash256::kSize>(bytes.data(), bytes.size()));

    std::lock_guard<std::mutex> lock(pool.mempool_mutex);
    const auto it = pool.mempool.find(txid);
    if (it == pool.mempool.end()) throw std::runtime_error("tx not in mempool");
    const MempoolEntry& entry = it->second;
    Json result = Json::object();
    result["entry_height"] = entry.entry_height;
    result["fee_dovs"] = entry.fee_dovs;
    result["feerate_dovs_per_vb"] = entry.feerate_dovs_per_vb;
    result["size_bytes"] = entry.size_bytes;
    result["time_first_seen"] = static_cast<uint64_t>(entry.time_first_seen);
    result["vbytes"] = entry.vbytes;
    return result;
}

Json RpcServer::HandleEstimateSmartFee(const Json& params) {
    uint32_t target = kDefaultTargetBlocks;
    if (params.is_array() && !params.empty()) {
        target = TargetFrom(params.front());
    } else if (params.is_object() && params.contains("target_blocks")) {
        target = TargetFrom(params["target_blocks"]);
    }
    double feerate = 0.0;
    {
        std::lock_guard<std::mutex> lock(pool.mempool_mutex);
        feerate = pool.fee_estimator.Estimate(target, pool.mempool_min_fee);
    }
    Json result = Json::object();
    result["blocks"] = target;
    result["feerate"] = feerate;
    return result;
}

Json RpcServer::HandleSendRawTransaction(const Json& params) {
    if (!params.is_object() || !params.contains("hex")) throw std::runtime_error("sendrawtransaction expects params.hex");
    const std::string hex = params["hex"].get<std::string>();
    std::vector<uint8_t> bytes;
    if (!util::HexDecode(hex, &bytes)) throw std::runtime_error("invalid hex");
    primitives::CTransaction tx;
    if (!DecodeWholeTransaction(bytes, &tx)) throw std::runtime_error("failed to deserialize transaction");
    if (tx.IsCoinBase()) throw std::runtime_error("sendrawtransaction cannot be used with coinbase transactions");
    std::string reason;
    // On disk before it enters the pool, or an error with the OS reason and no change.
    if (!AcceptDurably(tx, &reason))
        throw std::runtime_error("transaction rejected: " + (reason.empty() ? std::string("rejected") : reason));
    FollowPoolInWallet();
    AnnounceTx(tx);
    return util::HexEncode(tx.GetTxid().span());
}

}  // namespace brivane::rpc
