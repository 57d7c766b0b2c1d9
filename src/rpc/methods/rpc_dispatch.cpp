// rpc/methods: the dispatcher and the handler members of RpcServer, one file per group of
// methods, with the JSON helpers only they use. They hold no state of their own: each handler
// takes the lock of what it touches (wallet_mutex, then the pool's mempool_mutex, in the order
// rpc_server.h states).
//
// The JSON-RPC envelope, the gates every request passes in a fixed order (rate limit, wallet,
// read-only) and the table from method names to handler members.
#include <array>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>

#include "rpc/http/rate_limit.h"
#include "rpc/rpc_error.h"
#include "rpc/rpc_server.h"
#include "util/json_wipe.h"

namespace brivane::rpc {
namespace {

using Json = nlohmann::json;
using Handler = Json (*)(RpcServer& server, const Json& params);

struct Method {
    std::string_view name;  // compared byte for byte, case-sensitive
    Handler handler;
};

// Methods whose handlers take the parameters, and those that take none (any sent are ignored).
template <Json (RpcServer::*Member)(const Json&)>
Json WithParams(RpcServer& server, const Json& params) {
    return (server.*Member)(params);
}

template <Json (RpcServer::*Member)(const Json&) const>
Json WithParamsConst(RpcServer& server, const Json& params) {
    return (server.*Member)(params);
}

template <Json (RpcServer::*Member)()>
Json WithoutParams(RpcServer& server, const Json& /*params*/) {
    return (server.*Member)();
}

template <bool ToAddress>
Json Generate(RpcServer& server, const Json& params) {
    return server.HandleGenerate(params, ToAddress);
}

// One row per served method; a new method is one more row.
constexpr std::array kMethods{
    Method{"getblockchaininfo", &WithParamsConst<&RpcServer::HandleGetBlockchainInfo>},
    Method{"getblock", &WithParams<&RpcServer::HandleGetBlock>},
    Method{"getblockhash", &WithParams<&RpcServer::HandleGetBlockHash>},
    Method{"getbestblockhash", &WithoutParams<&RpcServer::HandleGetBestBlockHash>},
    Method{"getblockcount", &WithoutParams<&RpcServer::HandleGetBlockCount>},
    Method{"waitfornewblock", &WithParams<&RpcServer::HandleWaitForNewBlock>},
    Method{"waitforblockheight", &WithParams<&RpcServer::HandleWaitForBlockHeight>},
    Method{"waitforblock", &WithParams<&RpcServer::HandleWaitForBlock>},
    Method{"getchaintips", &WithoutParams<&RpcServer::HandleGetChainTips>},
    Method{"submitblock", &WithParams<&RpcServer::HandleSubmitBlock>},
    Method{"submitblock_brv", &WithParams<&RpcServer::HandleSubmitBlockBrv>},
    Method{"generate", &Generate<false>},
    Method{"generatetoaddress", &Generate<true>},
    // Wallet methods
    Method{"getnewaddress", &WithParams<&RpcServer::HandleGetNewAddress>},
    Method{"getwalletinfo", &WithoutParams<&RpcServer::HandleGetWalletInfo>},
    Method{"listtransactions", &WithParams<&RpcServer::HandleListTransactions>},
    Method{"listutxos", &WithoutParams<&RpcServer::HandleListUtxos>},
    Method{"listaddresses", &WithoutParams<&RpcServer::HandleListAddresses>},
    Method{"forgetaddresses", &WithParams<&RpcServer::HandleForgetAddresses>},
    Method{"importaddress", &WithParams<&RpcServer::HandleImportAddress>},
    Method{"listwatchonly", &WithoutParams<&RpcServer::HandleListWatchOnly>},
    Method{"removewatchonly", &WithParams<&RpcServer::HandleRemoveWatchOnly>},
    Method{"getpqinfo", &WithoutParams<&RpcServer::HandleGetPqInfo>},
    Method{"createwallet", &WithParams<&RpcServer::HandleCreateWallet>},
    Method{"loadwallet", &WithParams<&RpcServer::HandleLoadWallet>},
    Method{"backupwallet", &WithParams<&RpcServer::HandleBackupWallet>},
    Method{"encryptwallet", &WithParams<&RpcServer::HandleEncryptWallet>},
    Method{"walletlock", &WithParams<&RpcServer::HandleWalletLock>},
    Method{"walletpassphrase", &WithParams<&RpcServer::HandleWalletPassphrase>},
    // Pool and fee methods
    Method{"getrawmempool", &WithoutParams<&RpcServer::HandleGetRawMempool>},
    Method{"getmempoolinfo", &WithoutParams<&RpcServer::HandleGetMempoolInfo>},
    Method{"getmempoolentry", &WithParams<&RpcServer::HandleGetMempoolEntry>},
    Method{"estimatesmartfee", &WithParams<&RpcServer::HandleEstimateSmartFee>},
    Method{"sendrawtransaction", &WithParams<&RpcServer::HandleSendRawTransaction>},
    // Payments
    Method{"sendtoaddress", &WithParams<&RpcServer::HandleSendToAddress>},
    // Raw transactions and templates
    Method{"createrawtransaction", &WithParams<&RpcServer::HandleCreateRawTransaction>},
    Method{"decoderawtransaction", &WithParams<&RpcServer::HandleDecodeRawTransaction>},
    Method{"getrawtransaction", &WithParams<&RpcServer::HandleGetRawTransaction>},
    Method{"getblocktemplate", &WithParams<&RpcServer::HandleGetBlockTemplate>},
    Method{"getblocktemplate_brv", &WithParams<&RpcServer::HandleGetBlockTemplateBrv>},
    // Network and mining information
    Method{"getnetworkinfo", &WithoutParams<&RpcServer::HandleGetNetworkInfo>},
    Method{"getpeerinfo", &WithoutParams<&RpcServer::HandleGetPeerInfo>},
    Method{"getseedhealth", &WithoutParams<&RpcServer::HandleGetSeedHealth>},
    Method{"listdnsseeds", &WithoutParams<&RpcServer::HandleListDnsSeeds>},
    Method{"refreshdnsseeds", &WithoutParams<&RpcServer::HandleRefreshDnsSeeds>},
    Method{"addnode", &WithParams<&RpcServer::HandleAddNode>},
    Method{"disconnectnode", &WithParams<&RpcServer::HandleDisconnectNode>},
    Method{"getaddednodeinfo", &WithoutParams<&RpcServer::HandleGetAddedNodeInfo>},
    Method{"setnetworklimits", &WithParams<&RpcServer::HandleSetNetworkLimits>},
    Method{"gethealth", &WithoutParams<&RpcServer::HandleGetHealth>},
    Method{"getmininginfo", &WithoutParams<&RpcServer::HandleGetMiningInfo>},
    Method{"getmininginfo_brv", &WithoutParams<&RpcServer::HandleGetMiningInfoBrv>},
    // Payment codes
    Method{"getpaymentcode", &WithoutParams<&RpcServer::HandleGetPaymentCode>},
    Method{"validatepaymentcode", &WithParams<&RpcServer::HandleValidatePaymentCode>},
    Method{"resolvepaymentcode", &WithParams<&RpcServer::HandleResolvePaymentCode>},
};

const Method* FindMethod(std::string_view name) {
    for (const Method& method : kMethods) {
        if (method.name == name) return &method;
    }
    return nullptr;
}

using NameSet = std::unordered_set<std::string_view>;

// Names the wallet gate applies to, whether or not this build serves them.
const NameSet& WalletMethods() {
    static const NameSet names{
        "getnewaddress",  "sendtoaddress", "getwalletinfo",   "getpaymentcode",  "validatepaymentcode",
        "resolvepaymentcode", "listtransactions", "listutxos", "listaddresses", "forgetaddresses",
        "importaddress",  "listwatchonly", "removewatchonly", "getpqinfo",       "createwallet",
        "loadwallet",     "backupwallet",  "encryptwallet",   "walletlock",      "walletpassphrase",
    };
    return names;
}

// The only names served in read-only mode; every other name, unknown ones included, is refused.
const NameSet& ReadOnlyAllowList() {
    static const NameSet names{
        "getblockchaininfo",  "getblock",          "getblockhash",         "getbestblockhash",
        "getblockcount",      "getwalletinfo",     "waitfornewblock",      "waitforblockheight",
        "waitforblock",       "getpaymentcode",    "validatepaymentcode",  "listtransactions",
        "listutxos",          "listaddresses",     "listwatchonly",        "getpqinfo",
        "getnetworkinfo",     "getpeerinfo",       "getmininginfo",        "getmempoolinfo",
        "getmininginfo_brv",  "getrawmempool",     "getmempoolentry",      "createrawtransaction",
        "decoderawtransaction", "getrawtransaction", "estimatesmartfee",   "getblocktemplate",
        "gethealth",          "getchaintips",      "getblocktemplate_brv", "getaddednodeinfo",
        "getseedhealth",      "listdnsseeds",
    };
    return names;
}

Json ErrorObject(int code, const std::string& message) {
    Json error = Json::object();
    error["code"] = code;
    error["message"] = message;
    return error;
}

}  // namespace

Json RpcServer::Dispatch(const Json& request) {
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = (request.is_object() && request.contains("id")) ? request["id"] : Json(nullptr);
    try {
        // The library's checked access: a request that is not an object, lacks "method" or
        // has a "method" that is not a string fails here with the library's own text.
        const std::string method = request.at("method").get<std::string>();
        Json params = request.contains("params") ? request["params"] : Json::object();
        const util::ScopedJsonWipe wipe_params(params);

        CheckRpcRateLimit(method);
        if (WalletMethods().contains(method)) {
            if (!wallet_enabled) ThrowRpcError(kRpcMethodNotFound, "wallet disabled");
            bool loaded = false;
            {
                std::lock_guard<std::mutex> lock(wallet_mutex);
                loaded = wallet != nullptr;
            }
            if (!loaded && method != "createwallet" && method != "loadwallet") {
                ThrowRpcError(kRpcMethodNotFound, "wallet not loaded");
            }
        }
        if (read_only && !ReadOnlyAllowList().contains(method)) {
            ThrowRpcError(kRpcReadOnly, "RPC method disabled in read-only mode");
        }

        const Method* entry = FindMethod(method);
        if (entry == nullptr) {
            reply["error"] = ErrorObject(kRpcMethodNotFound, "unknown method");
            return reply;
        }
        reply["result"] = entry->handler(*this, params);
    } catch (const RpcError& e) {
        reply["error"] = ErrorObject(e.code, e.what());
    } catch (const std::out_of_range&) {
        reply["error"] = ErrorObject(kRpcInvalidRequest, "invalid request");
    } catch (const std::exception& e) {
        reply["error"] = ErrorObject(kRpcInternalError, e.what());
    }
    return reply;
}

}  // namespace brivane::rpc
