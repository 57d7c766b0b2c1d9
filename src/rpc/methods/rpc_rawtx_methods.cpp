// Raw transactions: hex to the transaction JSON form, a transaction found in the pool or the
// active chain, and an unsigned transaction built from JSON inputs and outputs. None of the three
// changes any state.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/current_network.h"
#include "consensus/script.h"
#include "crypto/address.h"
#include "node/block_index.h"
#include "node/chain_state.h"
#include "primitives/block.h"
#include "primitives/transaction_serialize.h"
#include "rpc/amount.h"
#include "rpc/json_params.h"
#include "rpc/rpc_server.h"
#include "rpc/tx_json.h"
#include "util/hex.h"

namespace brivane::rpc {
namespace {

using Json = nlohmann::json;

constexpr uint32_t kDefaultSequence = 0xFFFFFFFF;

// A transaction id given as text: exactly 64 hex digits, the bytes in stored order.
primitives::Hash256 ParseTxidParam(const Json& value) {
    const std::string text = value.get<std::string>();
    if (text.size() != 2 * primitives::Hash256::kSize) throw std::runtime_error("txid must be 32-byte hex");
    std::vector<uint8_t> bytes;
    if (!util::HexDecode(text, &bytes) || bytes.size() != primitives::Hash256::kSize)
        throw std::runtime_error("invalid txid hex");
    primitives::Hash256 txid;
    std::copy(bytes.begin(), bytes.end(), txid.begin());
    return txid;
}

// 32-bit numbers: a real is truncated and a boolean gives 0 or 1; a number outside 32 bits is
// refused with "<name> out of range" rather than wrapped into another index or sequence.
uint32_t ParamU32(const Json& value, const char* range_error) { return ParamNumber<uint32_t>(value, range_error); }

primitives::CTxIn ReadInput(const Json& input) {
    if (!input.is_object()) throw std::runtime_error("inputs must be objects");
    if (!input.contains("txid") || !input.contains("vout")) throw std::runtime_error("each input requires txid and vout");
    primitives::CTxIn in;
    in.prevout.txid = ParseTxidParam(input["txid"]);
    in.prevout.index = ParamU32(input["vout"], "vout out of range");
    in.sequence =
        input.contains("sequence") ? ParamU32(input["sequence"], "sequence out of range") : kDefaultSequence;
    return in;
}

primitives::CTxOut ReadOutput(const Json& output) {
    if (!output.is_object()) throw std::runtime_error("outputs must be objects");
    if (!output.contains("amount")) throw std::runtime_error("each output requires amount");
    const std::optional<primitives::Amount> amount = ParseAmount(output["amount"]);
    if (!amount) throw std::runtime_error("invalid amount in output");

    primitives::CTxOut out;
    out.value = *amount;
    if (output.contains("address")) {
        crypto::Destination destination;
        if (!crypto::DecodeAddress(output["address"].get<std::string>(), config::CurrentNetworkConfig().hrp,
                                   &destination))
            throw std::runtime_error("invalid P2BH address in output");
        out.script_pubkey = consensus::MakeP2BHScript(destination);
    } else if (output.contains("script_pubkey")) {
        if (!util::HexDecode(output["script_pubkey"].get<std::string>(), &out.script_pubkey))
            throw std::runtime_error("invalid script_pubkey hex");
    } else {
        throw std::runtime_error("each output requires address or script_pubkey");
    }
    return out;
}

// Where "getrawtransaction" found a transaction of the active chain.
struct ChainTx {
    primitives::CTransaction tx;
    std::string block_hash_hex;
    uint64_t block_height = 0;
};

// The lowest active block holding `txid`. There is no transaction index: every block from
// height 0 up is read until the match. A height without an entry or whose block cannot be
// read is skipped.
std::optional<ChainTx> FindInActiveChain(const node::ChainState& chain, const primitives::Hash256& txid) {
    const uint64_t count = chain.GetBlockCount();
    for (uint64_t height = 0; height < count; ++height) {
        // Only fields fixed at the entry's creation (hash text, height) are read through it.
        const node::BlockIndex* entry = chain.GetBlockIndexAtHeight(height);
        if (entry == nullptr) continue;
        primitives::CBlock block;
        if (!chain.GetBlock(entry, &block, nullptr)) continue;
        for (primitives::CTransaction& tx : block.vtx) {
            if (tx.GetTxid() == txid) return ChainTx{std::move(tx), entry->hash_hex, entry->height};
        }
    }
    return std::nullopt;
}

}  // namespace

Json RpcServer::HandleDecodeRawTransaction(const Json& params) {
    if (!params.is_object() || !params.contains("hex"))
        throw std::runtime_error("decoderawtransaction expects params.hex");
    std::vector<uint8_t> bytes;
    if (!util::HexDecode(params["hex"].get<std::string>(), &bytes)) throw std::runtime_error("invalid hex");
    primitives::CTransaction tx;
    std::size_t offset = 0;
    if (!primitives::DeserializeTransaction(bytes, offset, &tx, /*allow_witness=*/true,
                                            /*inline_witness_fallback=*/false, /*legacy_compact_size=*/false) ||
        offset != bytes.size())
        throw std::runtime_error("failed to deserialize transaction");
    std::lock_guard<std::mutex> lock(wallet_mutex);
    return TransactionToJson(tx, wallet.get());
}

Json RpcServer::HandleGetRawTransaction(const Json& params) {
    if (!params.is_object() || !params.contains("txid"))
        throw std::runtime_error("getrawtransaction expects params.txid");
    const primitives::Hash256 txid = ParseTxidParam(params["txid"]);

    std::optional<primitives::CTransaction> pool_tx;
    {
        std::lock_guard<std::mutex> lock(pool.mempool_mutex);
        const auto found = pool.mempool.find(txid);
        if (found != pool.mempool.end()) pool_tx = found->second.tx;
    }
    // The chain is read only after the pool mutex was released.
    std::optional<ChainTx> chain_tx;
    if (!pool_tx) {
        chain_tx = FindInActiveChain(chain, txid);
        if (!chain_tx) throw std::runtime_error("tx not found");
    }
    const primitives::CTransaction& tx = pool_tx ? *pool_tx : chain_tx->tx;

    if (!params.contains("verbose") || !params["verbose"].get<bool>()) return EncodeTransactionHex(tx);

    Json result;
    {
        std::lock_guard<std::mutex> lock(wallet_mutex);
        result = TransactionToJson(tx, wallet.get());
    }
    result["hex"] = EncodeTransactionHex(tx);
    if (pool_tx) {
        result["blockhash"] = "";
        result["blockheight"] = nullptr;
        result["confirmations"] = int64_t{0};
        result["in_mempool"] = true;
    } else {
        const uint64_t count = chain.GetBlockCount();
        result["blockhash"] = chain_tx->block_hash_hex;
        result["blockheight"] = chain_tx->block_height;
        // A block that a reorganisation has just taken off the active chain still counts once.
        result["confirmations"] = count > chain_tx->block_height ? count - chain_tx->block_height : uint64_t{1};
        result["in_mempool"] = false;
    }
    return result;
}

Json RpcServer::HandleCreateRawTransaction(const Json& params) {
    if (!params.is_object()) throw std::runtime_error("createrawtransaction expects a params object");
    if (!params.contains("inputs") || !params["inputs"].is_array())
        throw std::runtime_error("createrawtransaction requires an 'inputs' array");
    if (!params.contains("outputs") || !params["outputs"].is_array())
        throw std::runtime_error("createrawtransaction requires an 'outputs' array");

    primitives::CTransaction tx;
    tx.version = 1;
    for (const Json& input : params["inputs"]) tx.vin.push_back(ReadInput(input));
    for (const Json& output : params["outputs"]) tx.vout.push_back(ReadOutput(output));
    tx.lock_time = params.contains("lock_time") ? ParamU32(params["lock_time"], "lock_time out of range") : 0;

    std::vector<uint8_t> bytes;
    primitives::SerializeTransaction(tx, bytes, /*with_witness=*/false);
    Json result = Json::object();
    result["hex"] = util::HexEncode(bytes);
    return result;
}

}  // namespace brivane::rpc
