// The internal miner: a single-threaded proof-of-work search on the HTTP server thread, for
// test networks, switched on by --allow-generate. It gives up only when the node stops.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "config/current_network.h"
#include "crypto/address.h"
#include "primitives/merkle.h"
#include "rpc/json_params.h"
#include "rpc/mining/block_template.h"
#include "rpc/rpc_server.h"
#include "util/hex.h"

namespace brivane::rpc {
namespace {

using Json = nlohmann::json;

// Compared with a strict greater-than, so the clock is refreshed once a full second has passed.
constexpr std::chrono::nanoseconds kTimeRefresh{999'999'999};
constexpr char kShuttingDown[] = "shutting down";
constexpr char kBlocksOutOfRange[] = "blocks out of range";

struct GenerateRequest {
    // Used when the request names no count.
    int32_t blocks = 1;
    std::optional<std::string> address;  // generatetoaddress only
};

// Positional parameters are the count, then the address. Parameters that are neither array nor
// object keep the defaults, so plain generate mines one block while generatetoaddress fails the
// address check at the end.
GenerateRequest ReadGenerateParams(const Json& params, bool to_address) {
    GenerateRequest request;
    if (params.is_array()) {
        if (to_address && params.size() < 2) throw std::runtime_error("generatetoaddress requires address");
        if (!params.empty()) request.blocks = ParamNumber<int32_t>(params[0], kBlocksOutOfRange);
        if (to_address) request.address = params[1].get<std::string>();
    } else if (params.is_object()) {
        if (params.contains("blocks")) request.blocks = ParamNumber<int32_t>(params["blocks"], kBlocksOutOfRange);
        if (to_address && params.contains("address")) request.address = params["address"].get<std::string>();
    }
    if (request.blocks <= 0) throw std::runtime_error("blocks must be > 0");
    // Catches a named request without an address, and an empty address in either form.
    if (to_address && (!request.address || request.address->empty()))
        throw std::runtime_error("generatetoaddress requires address");
    return request;
}

uint32_t NowSeconds32() {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

}  // namespace

// Decodes with the current network's hrp and throws on failure, so callers need no check of their
// own.
crypto::Destination RpcServer::ParseP2BHAddress(const std::string& address) {
    crypto::Destination destination;
    if (!crypto::DecodeAddress(address, config::CurrentNetworkConfig().hrp, &destination))
        throw std::runtime_error("invalid P2BH address");
    return destination;
}

// Builds, fills, solves and submits one block on the calling thread. The hash and height are
// written only on success, the error text only on failure, and each of these pointers may be null.
bool RpcServer::MineBlock(const crypto::Destination& payout, std::string* hash_out, int32_t* height_out,
                          std::string* error) {
    auto fail = [error](std::string text) {
        if (error != nullptr) *error = std::move(text);
        return false;
    };
    // Checked before any work, so a request for many blocks also stops between two quickly found
    // ones.
    if (StopRequested()) return fail(kShuttingDown);

    BlockTemplate tmpl;
    std::string build_error;
    if (!CreateBlockTemplate(chain, payout, &tmpl, &build_error))
        return fail(build_error.empty() ? "failed to build block template" : build_error);
    FillBlockFromMempool(&tmpl.block, tmpl.height);
    // Looked up after filling, which rebuilds the descriptor. From here on the field is
    // overwritten in place, so the offset stays valid for the whole search.
    const std::optional<std::size_t> offset = FindExtraNonceOffset(tmpl.block);
    if (!offset) return fail("template coinbase missing [height||extra_nonce] layout");

    primitives::CBlock& block = tmpl.block;
    auto mark = std::chrono::steady_clock::now();
    uint64_t extra_nonce = 0;
    // Each extra nonce changes the coinbase and with it the merkle root, which opens a fresh range
    // of 2^32 header nonces.
    for (bool found = false; !found; ++extra_nonce) {
        SetExtraNonce(&block, *offset, extra_nonce);
        block.merkle_root = primitives::ComputeMerkleRoot(block.vtx);
        block.nonce = 0;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            // The interval is measured on the steady clock, so adjusting the system time does not
            // disturb it.
            if (now - mark > kTimeRefresh) {
                const uint32_t seconds = NowSeconds32();
                // The time only moves forward, so it cannot fall below the minimum the template
                // chose.
                if (static_cast<uint32_t>(block.time) < seconds) block.time = seconds;
                mark = now;
                // A long search ends when the node stops; nothing was submitted.
                if (StopRequested()) return fail(kShuttingDown);
            }
            // The hash is tested before the nonce advances, so both 0 and 0xFFFFFFFF are tried.
            // Leaving before the increment keeps the nonce from wrapping to 0 and repeating the
            // range.
            if (consensus::HashMeetsTarget(block.GetHash(), tmpl.target)) {
                found = true;
                break;
            }
            if (block.nonce == 0xFFFFFFFF) break;  // the nonce space is spent: next extra nonce
            ++block.nonce;
        }
        if (found) break;
    }

    // The block lock is taken inside this call and not during the search. Acceptance also covers a
    // block stored beside the active chain, as can happen when another block took the tip
    // meanwhile.
    const BlockSubmission submission = ProcessAndReport(block);
    if (!submission.accepted) return fail(submission.reason);
    if (hash_out != nullptr) *hash_out = util::HexEncode(block.GetHash().span());
    if (height_out != nullptr) *height_out = static_cast<int32_t>(tmpl.height);
    return true;
}

// The answer may be out of date once the lock is released, so FreshWalletPayout goes through
// RequireWallet again under its own lock.
bool RpcServer::WalletObjectExists() const {
    std::lock_guard<std::mutex> lock(wallet_mutex);
    return wallet != nullptr;
}

crypto::Destination RpcServer::FreshWalletPayout() {
    std::string address;
    {
        // Held only while the address is allocated; decoding it needs no wallet state.
        std::lock_guard<std::mutex> lock(wallet_mutex);
        address = RequireWallet()->GetNewAddress();
    }
    // An allocation that could not be saved (a locked wallet) gives no address, which fails here.
    return ParseP2BHAddress(address);
}

Json RpcServer::HandleGenerate(const Json& params, bool to_address) {
    // Refused before the parameters are even read.
    if (!allow_generate) throw std::runtime_error("generate disabled (start brivod with --allow-generate)");
    const GenerateRequest request = ReadGenerateParams(params, to_address);

    // The payout: the address given, else the configured mining address, else a fresh wallet
    // address for every block.
    std::optional<crypto::Destination> fixed_payout;
    // A fixed address is decoded once, before the first block, so a bad one fails before any
    // mining is done.
    if (to_address) {
        fixed_payout = ParseP2BHAddress(*request.address);
    } else if (!mining_address.empty()) {
        fixed_payout = ParseP2BHAddress(mining_address);
    } else if (!WalletObjectExists()) {
        throw std::runtime_error(
            "no mining payout configured; pass an address, set --mining-address, or load a wallet");
    }

    Json hashes = Json::array();
    for (int32_t i = 0; i < request.blocks; ++i) {
        const crypto::Destination payout = fixed_payout ? *fixed_payout : FreshWalletPayout();
        std::string hash;
        std::string error;
        // An error ends the whole request: if the third of five blocks fails, the reply carries no
        // hashes, although the first two were already accepted.
        if (!MineBlock(payout, &hash, nullptr, &error))
            throw std::runtime_error("failed to mine block: " + (error.empty() ? std::string("unknown error") : error));
        hashes.push_back(std::move(hash));
    }
    return hashes;
}

}  // namespace brivane::rpc
