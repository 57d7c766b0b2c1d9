// The mnemonic branch of "createwallet". Restoring from a phrase is not available yet: the
// branch fails before anything changes.
#include <stdexcept>

#include "rpc/rpc_server.h"

namespace brivane::rpc {

void RpcServer::CreateWalletFromMnemonic(const nlohmann::json& /*params*/) {
    throw std::runtime_error("failed to create wallet from mnemonic");
}

}  // namespace brivane::rpc
