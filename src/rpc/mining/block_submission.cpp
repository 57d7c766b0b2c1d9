// The one road by which a block the node is handed over JSON-RPC enters the chain state, and
// the two submission methods on it.
#include <cstdint>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "node/chain_state.h"
#include "primitives/block_serialize.h"
#include "rpc/rpc_error.h"
#include "rpc/rpc_server.h"
#include "util/hex.h"

namespace brivane::rpc {
namespace {

using Json = nlohmann::json;

// One block read from the start of `bytes`; how many bytes it used goes to `*consumed`.
std::optional<primitives::CBlock> ReadBlock(const std::vector<uint8_t>& bytes, std::size_t* consumed) {
    primitives::CBlock block;
    std::size_t offset = 0;
    if (!primitives::DeserializeBlock(bytes, offset, &block, false)) return std::nullopt;
    *consumed = offset;
    return block;
}

}  // namespace

RpcServer::BlockSubmission RpcServer::ProcessAndReport(const primitives::CBlock& block) {
    std::lock_guard<std::mutex> lock(block_process_mutex);
    const primitives::Hash256 hash = block.GetHash();
    BlockSubmission result;
    // The block is announced at the first report, once the chain state holds it as active and
    // before the wallet follows it (a wallet save never holds up the relay). Each block that
    // joined the active chain, the side blocks a reorganisation made active included, is then
    // followed (a switch of branches, the wallet) before the pool forgets what it confirmed. A
    // block stored beside the chain is announced without reports.
    bool announced = false;
    const auto report = [&](const primitives::CBlock& reported, uint32_t height) {
        if (!announced) {
            AnnounceBlock(hash);
            announced = true;
        }
        FollowNewlyActiveBlock(reported, height);
        RemoveForBlock(reported, height);
    };
    result.accepted = chain.ProcessBlockAndReport(block, &result.reason, &result.connected, report);
    if (result.accepted && !announced) AnnounceBlock(hash);
    return result;
}

Json RpcServer::HandleSubmitBlock(const Json& params) {
    std::string hex;
    if (params.is_array() && !params.empty()) {
        hex = params[0].get<std::string>();
    } else if (params.is_object() && params.contains("hex")) {
        hex = params["hex"].get<std::string>();
    } else {
        throw std::runtime_error("submitblock expects hex string");
    }
    std::vector<uint8_t> bytes;
    if (!util::HexDecode(hex, &bytes)) throw std::runtime_error("invalid hex");
    std::size_t consumed = 0;  // bytes after the block are ignored here
    const std::optional<primitives::CBlock> block = ReadBlock(bytes, &consumed);
    if (!block) throw std::runtime_error("failed to deserialize block");

    const BlockSubmission submission = ProcessAndReport(*block);
    if (!submission.accepted) throw std::runtime_error("block rejected: " + submission.reason);
    Json result = Json::object();
    result["hash"] = util::HexEncode(block->GetHash().span());
    result["height"] = static_cast<int64_t>(chain.GetBlockCount()) - 1;
    result["status"] = "accepted";
    return result;
}

Json RpcServer::HandleSubmitBlockBrv(const Json& params) {
    if (!params.is_object() || !params.contains("block_hex")) ThrowRpcError(kRpcInvalidParams, "missing block_hex");
    std::vector<uint8_t> bytes;
    if (!util::HexDecode(params["block_hex"].get<std::string>(), &bytes))
        ThrowRpcError(kRpcInvalidParams, "invalid hex");
    std::size_t consumed = 0;
    const std::optional<primitives::CBlock> block = ReadBlock(bytes, &consumed);
    if (!block || consumed != bytes.size()) ThrowRpcError(kRpcInvalidParams, "failed to deserialize block");

    const primitives::Hash256 hash = block->GetHash();
    const BlockSubmission submission = ProcessAndReport(*block);
    Json result = Json::object();
    result["block_hash"] = util::HexEncode(hash.span());
    result["rpc_version"] = 1;
    if (!submission.accepted) {
        result["status"] = "rejected";
        result["reject_reason"] = submission.reason.empty() ? std::string("rejected") : submission.reason;
        return result;
    }
    const std::optional<node::BlockIndexInfo> tip = chain.GetTipInfo();
    if (tip && tip->hash == hash) {
        result["status"] = "accepted";
        result["reject_reason"] = nullptr;
    } else {
        result["status"] = "rejected";
        result["reject_reason"] = "stale tip";
    }
    return result;
}

}  // namespace brivane::rpc
