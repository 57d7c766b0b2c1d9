#ifndef BRIVANE_RPC_RPC_SERVER_H
#define BRIVANE_RPC_RPC_SERVER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "consensus/coins.h"
#include "crypto/destination.h"
#include "primitives/block.h"
#include "primitives/hash256.h"
#include "primitives/transaction.h"
#include "rpc/follow/chain_follower.h"
#include "rpc/follow/chain_pool_view.h"
#include "rpc/follow/wallet_hand_over.h"
#include "rpc/mempool/maintenance_schedule.h"
#include "rpc/mempool/mempool.h"
#include "rpc/mining/mining_payout_cache.h"
#include "wallet/hd_wallet.h"
#include "wallet/wallet_reconcile.h"

namespace brivane::node {
class ChainState;
class BlockSyncManager;
}  // namespace brivane::node

namespace brivane::net {
class PeerManager;
class AddrManager;
class DnsSeedManager;
}  // namespace brivane::net

namespace brivane::rpc {

class PoolRestore;

// The node's one object behind JSON-RPC: the dispatcher and one handler member per method. It
// refers to the chain state and, where they exist, to the peer manager, the block sync
// manager, the address book and the DNS seed manager; none of them is owned, and each outlives
// this object (start-up destroys it first).
//
// Threads: Dispatch and every handler run on the HTTP server thread, one request at a time.
// RequestStop may be called from any thread. With wallet support on, the wallet follows the
// blocks that peers report, and the pool changes made while it was busy, on a thread of its own
// (wallet_follow_thread), so that no block or pool thread waits for the wallet.
//
// Lock order, outer first: block_process_mutex, the chain state's report mutex (held while a
// processed block is reported), wallet_mutex, mempool_save_mutex, the pool's mempool_mutex, then
// the chain state's own lock (taken inside its readers). The pool journal's lock is a leaf, taken
// under any of these, mempool_mutex included (an admission writes ahead of its change).
// added_nodes_mutex, followed_tip_mutex, stop_mutex and the lock inside pending_wallet_blocks
// guard only their own data and are never held while anything else is called or locked.
class RpcServer {
public:
    // One transaction of the pool (mempool/mempool.h).
    using MempoolEntry = rpc::MempoolEntry;

    // Arguments in the order start-up passes them. The server owns the wallet (none when null).
    RpcServer(std::unique_ptr<wallet::HDWallet> wallet_in, bool wallet_enabled_in, node::ChainState& chain_in,
              net::PeerManager* peers_in, node::BlockSyncManager* sync_in, net::AddrManager* addrman_in,
              net::DnsSeedManager* dns_seeds_in, bool is_seed_node_in, std::string mining_address_in,
              bool allow_generate_in, bool read_only_in, uint64_t mempool_limit_bytes_in,
              std::string mempool_persist_path_in, uint64_t mempool_expiry_seconds_in,
              uint64_t rebroadcast_interval_seconds_in, uint64_t mempool_persist_interval_seconds_in);
    // Arguments 1 to 12 only: no persistence and no timed maintenance.
    RpcServer(std::unique_ptr<wallet::HDWallet> wallet_in, bool wallet_enabled_in, node::ChainState& chain_in,
              net::PeerManager* peers_in, node::BlockSyncManager* sync_in, net::AddrManager* addrman_in,
              net::DnsSeedManager* dns_seeds_in, bool is_seed_node_in, std::string mining_address_in,
              bool allow_generate_in, bool read_only_in, uint64_t mempool_limit_bytes_in);
    ~RpcServer();
    RpcServer(const RpcServer&) = delete;
    RpcServer& operator=(const RpcServer&) = delete;
    RpcServer(RpcServer&&) = delete;
    RpcServer& operator=(RpcServer&&) = delete;

    // The loaded wallet. Throws RpcError -32601 "wallet disabled" when wallet support is off,
    // else "wallet not loaded" when none is loaded. Call with wallet_mutex held and use the
    // pointer only while it stays held. The wallet has followed the pool's hand-over first
    // (FollowPoolInWalletLocked; takes mempool_mutex for it).
    wallet::HDWallet* RequireWallet();
    const wallet::HDWallet* RequireWallet() const;

    // The shutdown save: writes the held wallet, when there is one (a locked wallet refuses).
    // A failure is warned about (SaveWalletLocked); the caller has stopped every thread that
    // uses the wallet.
    void SaveWallet();

    // Start-up: the loaded wallet catches up with every active block it has not scanned (a
    // crash or a failed save left it behind), from its scan record, and saves when that changed
    // anything; a wallet that has scanned further than the chain reaches waits for the chain
    // instead (its first block that gets there runs the catch-up). Nothing without a wallet.
    // Takes wallet_mutex itself.
    void CatchUpWallet();

    // Where a failed wallet save is reported besides standard error (start-up passes the debug
    // log), one line per failure without line feed. Install before other threads use the
    // server; guarded by wallet_mutex.
    void SetWalletWarningLog(std::function<void(const std::string&)> log);

    // One JSON-RPC request in, one reply object out ("jsonrpc", "id", and "result" or
    // "error"). Never throws for anything a client sends.
    nlohmann::json Dispatch(const nlohmann::json& request);

    // Ends every wait in progress, and every later one, with its result for the chain as it
    // stands. Raised once at shutdown, before the HTTP server is stopped, so that stopping
    // never depends on a new block arriving.
    void RequestStop();
    [[nodiscard]] bool StopRequested() const;

    // ---- Chain queries ----
    nlohmann::json HandleGetBestBlockHash();
    nlohmann::json HandleGetBlockCount();
    nlohmann::json HandleGetBlockHash(const nlohmann::json& params);
    nlohmann::json HandleGetBlock(const nlohmann::json& params);
    nlohmann::json HandleGetBlockchainInfo(const nlohmann::json& params) const;
    nlohmann::json HandleGetChainTips();
    nlohmann::json HandleWaitForNewBlock(const nlohmann::json& params);
    nlohmann::json HandleWaitForBlockHeight(const nlohmann::json& params);
    nlohmann::json HandleWaitForBlock(const nlohmann::json& params);

    // ---- Block submission and the internal miner ----
    nlohmann::json HandleSubmitBlock(const nlohmann::json& params);
    nlohmann::json HandleSubmitBlockBrv(const nlohmann::json& params);
    nlohmann::json HandleGenerate(const nlohmann::json& params, bool to_address);
    // Mines one block on the tip paying `payout` and submits it. Fails with "shutting down"
    // once a stop is requested (blocks accepted before stay accepted).
    bool MineBlock(const crypto::Destination& payout, std::string* hash_out, int32_t* height_out,
                   std::string* error);
    // Decodes a payout address of the selected network; throws "invalid P2BH address".
    static crypto::Destination ParseP2BHAddress(const std::string& address);
    // Whether a wallet object is held. Takes wallet_mutex itself.
    bool WalletObjectExists() const;
    // A new wallet address as a payout ("generate" without a mining address). Takes
    // wallet_mutex itself; throws RequireWallet's errors and "invalid P2BH address" when no
    // address could be allocated.
    crypto::Destination FreshWalletPayout();
    // Adds pool transactions to a template block at `height` (its first transaction the
    // coinbase), credits their fees to the coinbase and rewrites the witness commitment.
    void FillBlockFromMempool(primitives::CBlock* block, unsigned int height);

    // ---- Mempool entry points ----
    bool HasMempoolTx(const primitives::Hash256& txid);
    bool GetMempoolTx(const primitives::Hash256& txid, std::vector<uint8_t>* out);
    // The block-connected handler of the block sync manager: FollowBlockFromPeer. Never waits
    // for the wallet.
    void OnBlockConnected(const primitives::CBlock& block, uint32_t height);
    // What every block that joined the active chain does before the pool forgets what it
    // confirmed; called for each such block in height order from the fork point up, after the
    // chain state has finished the switch. When the block does not extend the block followed
    // before, the chain switched branches: the blocks it left are read once, one at a time,
    // and their transactions offered to the pool again through normal admission (those
    // refused are dropped; ReadmitAfterSwitch), and pool entries whose inputs the new chain and
    // the pool no longer hold are removed with their descendants. Then the wallet follows the
    // pool's changes and the chain to the block (FollowBlockInWalletLocked). Defined in
    // chain_follower.cpp. Takes wallet_mutex and mempool_mutex itself, never both at once.
    void FollowNewlyActiveBlock(const primitives::CBlock& block, uint32_t height);
    // Clean-up after `block` joined the active chain at `height`; the wallet then follows the
    // pool (FollowPoolInWalletIfFree). Takes mempool_mutex, then wallet_mutex, never both at once.
    void RemoveForBlock(const primitives::CBlock& block, uint32_t height);
    // Removes the entries first seen at least mempool_expiry_seconds before `now`; the wallet
    // then follows the pool (FollowPoolInWalletIfFree: never waited for).
    void ExpireMempool(uint64_t now);
    // Start-up's fee estimator settings (FeeEstimator::Configure), before requests arrive.
    void ConfigureFeeEstimator(uint64_t max_samples, double decay);

    // ---- Relay announcements ----
    void AnnounceTx(const primitives::CTransaction& tx);
    void AnnounceBlock(const primitives::Hash256& block_hash);

    // ---- Wallet scanning ----
    // Offers every output of `block` to the wallet (a transaction of coinbase shape with the
    // coinbase flag) and marks the wallet outputs its inputs spend; when `save` is set and
    // either changed the wallet, saves it. Caller holds wallet_mutex; throws RequireWallet's
    // errors.
    void ScanBlockIntoWallet(const primitives::CBlock& block, bool save);
    // Scans the active chain from a start height to the tip (use_start false: the wallet's
    // last_scan_height, else its birth_height, else `start_height`), then records the block
    // count as last_scan_height and saves when anything changed. Before the walk, outputs the
    // wallet scanned on a branch the chain has left are taken back (the walk then starts at the
    // fork point at the latest); after it, the pool's transactions are learnt
    // (LearnWholePoolLocked) and outputs spent by transactions that are neither in the chain
    // nor in the pool become spendable again (wallet::RestoreSpendable). A scan tip
    // the chain state does not know at all sends a use_start false walk back to height 0.
    // Nothing at all on an empty chain. Caller holds wallet_mutex; the chain lock and
    // mempool_mutex are taken per call inside.
    void RescanWallet(uint64_t start_height, bool use_start);
    // ScanBlockIntoWallet when a wallet is loaded, else nothing. Takes wallet_mutex itself.
    // Blocks that join the active chain take FollowNewlyActiveBlock instead, which also keeps
    // the wallet's scan tip.
    void ScanBlockIfWalletLoaded(const primitives::CBlock& block, bool save);

    // ---- Wallet methods ----
    // Queries and address-list changes. Each takes wallet_mutex itself.
    nlohmann::json HandleGetWalletInfo();
    nlohmann::json HandleListUtxos();
    nlohmann::json HandleListTransactions(const nlohmann::json& params);
    nlohmann::json HandleListAddresses();
    nlohmann::json HandleListWatchOnly();
    nlohmann::json HandleGetPqInfo();
    nlohmann::json HandleImportAddress(const nlohmann::json& params);
    nlohmann::json HandleRemoveWatchOnly(const nlohmann::json& params);
    nlohmann::json HandleForgetAddresses(const nlohmann::json& params);
    nlohmann::json HandleGetNewAddress(const nlohmann::json& params);
    // Lifecycle. Each holds wallet_mutex from its first touch of the wallet pointer to its
    // result; "createwallet" never writes over anything already at "wallet_path".
    nlohmann::json HandleCreateWallet(const nlohmann::json& params);
    nlohmann::json HandleLoadWallet(const nlohmann::json& params);
    nlohmann::json HandleBackupWallet(const nlohmann::json& params);
    nlohmann::json HandleEncryptWallet(const nlohmann::json& params);
    nlohmann::json HandleWalletLock(const nlohmann::json& params);
    nlohmann::json HandleWalletPassphrase(const nlohmann::json& params);

    // ---- Pool admission, pool and fee methods, persistence ----
    // Admits `tx` or refuses it; *reason (may be null) is cleared, then receives the first
    // failure's text. `time_first_seen` replaces the wall clock (the mempool.json reload).
    // Takes mempool_mutex itself; never called with it held.
    bool AcceptToMempool(const primitives::CTransaction& tx, std::string* reason,
                         std::optional<int64_t> time_first_seen);
    // The sync manager's transaction handler: refuses a coinbase, admits, then announces.
    bool AcceptTxFromPeer(const primitives::CTransaction& tx, std::string* reason);
    nlohmann::json HandleGetRawMempool();
    nlohmann::json HandleGetMempoolInfo();
    nlohmann::json HandleGetMempoolEntry(const nlohmann::json& params);
    nlohmann::json HandleEstimateSmartFee(const nlohmann::json& params);
    // Answers an accepted transaction, with persistence on, only once the pool's journal holds it.
    nlohmann::json HandleSendRawTransaction(const nlohmann::json& params);
    // Writes every entry to mempool_persist_path ("persistence disabled" when empty), then
    // empties the journal of what the file now holds. Takes mempool_save_mutex, and
    // mempool_mutex only for the copy of the entries.
    bool SaveMempool(std::string* error);
    // Re-admits the entries of mempool_persist_path, parents first, an entry refused for a
    // missing input once more after the rest (PoolRestore); false only when the file as a whole
    // is unusable. Never throws for the file's content.
    bool LoadMempool(std::string* error);
    // Announces every pool transaction again through the sync manager's per-peer queues, oldest
    // first and each after the pool transactions it spends. A pass that found a peer's queue
    // full starts the next pass where it was cut, so that over its passes every entry is offered.
    void RebroadcastMempool();
    // The maintenance thread's schedule for this server's expiry, rebroadcast and save periods
    // (the save only with persistence on), started at steady time `start_nanos`.
    [[nodiscard]] MaintenanceSchedule NewMaintenanceSchedule(int64_t start_nanos) const;
    // One turn of the maintenance thread at steady time `steady_nanos`, with `unix_seconds` as
    // the expiry's now: runs what `schedule` finds due, in its order (expiry, rebroadcast, then
    // the save check and the retry of the journal's pending removals, which ends early once
    // `stop` is requested). The thread calls it with the real clocks; a test with times it sets.
    void MaintenanceTurn(MaintenanceSchedule& schedule, int64_t steady_nanos, uint64_t unix_seconds,
                         const std::stop_token& stop);
    // The pool's own steps under the server's names (the state is `pool`, an rpc::Mempool).
    // Each expects mempool_mutex held and takes no lock.
    void RemoveEntryLocked(const primitives::Hash256& txid) { pool.RemoveEntryLocked(txid); }
    void RemoveWithDescendantsLocked(const primitives::Hash256& txid) { pool.RemoveWithDescendantsLocked(txid); }
    void TrimToSizeLocked() { pool.TrimToSizeLocked(); }
    // The minimum-fee decay step alone (a connected block and an admission run it in place).
    void DecayMempoolMinFee() { pool.DecayMempoolMinFeeLocked(); }

    // ---- Payments ----
    // "sendtoaddress": pays one address from the wallet; the wallet records the payment only
    // when the pool accepts it, and with persistence on only once the pool's journal holds it.
    nlohmann::json HandleSendToAddress(const nlohmann::json& params);

    // ---- Raw transactions and templates ----
    nlohmann::json HandleDecodeRawTransaction(const nlohmann::json& params);
    nlohmann::json HandleGetRawTransaction(const nlohmann::json& params);
    nlohmann::json HandleCreateRawTransaction(const nlohmann::json& params);
    nlohmann::json HandleGetBlockTemplate(const nlohmann::json& params);
    nlohmann::json HandleGetBlockTemplateBrv(const nlohmann::json& params);
    // "<tip hash hex>:<pool bytes>:<pool transactions>"; the tip part is empty on an empty chain.
    std::string GetLongPollId();
    // The payout of a template whose request names none: the configured mining address, else a
    // wallet address drawn once per tip (the same one for every template on that tip).
    crypto::Destination ResolveMiningPayout(std::string* address_out);

    // ---- Network and mining information ----
    nlohmann::json HandleGetNetworkInfo();
    nlohmann::json HandleGetPeerInfo();
    nlohmann::json HandleGetSeedHealth();
    nlohmann::json HandleListDnsSeeds();
    nlohmann::json HandleRefreshDnsSeeds();
    // Dials the address (blocking this thread for the whole handshake) and, once connected,
    // records its text in added_nodes and makes it a manual peer that the main loop redials.
    nlohmann::json HandleAddNode(const nlohmann::json& params);
    nlohmann::json HandleDisconnectNode(const nlohmann::json& params);
    nlohmann::json HandleGetAddedNodeInfo();
    nlohmann::json HandleSetNetworkLimits(const nlohmann::json& params);
    nlohmann::json HandleGetHealth();
    nlohmann::json HandleGetMiningInfo();
    nlohmann::json HandleGetMiningInfoBrv();
    // The configured mining address; else the wallet's first own address (none drawn), when a
    // wallet object exists; else "". Takes wallet_mutex itself.
    std::string DefaultMiningAddress();

    // ---- Payment codes and mnemonic restore ----
    // "getpaymentcode" takes wallet_mutex itself; "validatepaymentcode" does not use the wallet.
    nlohmann::json HandleGetPaymentCode();
    nlohmann::json HandleValidatePaymentCode(const nlohmann::json& params);
    // "resolvepaymentcode": checks every parameter first, then takes wallet_mutex to reserve
    // and save a fresh address for this wallet's own code.
    nlohmann::json HandleResolvePaymentCode(const nlohmann::json& params);
    // The mnemonic branch of "createwallet", after its parameter checks: a new wallet object,
    // not installed, restored from params' "mnemonic" (saved at "wallet_path" only once the
    // phrase is accepted) and recovered from the chain. Caller holds wallet_mutex; throws the
    // branch's failure texts.
    std::unique_ptr<wallet::HDWallet> CreateWalletFromMnemonic(const nlohmann::json& params);

    // Time between two tests of a wait's condition.
    static constexpr std::chrono::milliseconds kWaitPollInterval{250};

private:
    friend struct RpcServerTestAccess;

    // What became of one block handed to the chain state.
    struct BlockSubmission {
        bool accepted = false;
        bool connected = false;  // the tip changed (extension or reorganisation)
        std::string reason;      // the chain state's reason when refused
    };

    // The process-and-report step of every block handed over RPC or mined, on the chain state's
    // shared step (which block synchronisation uses too): processes it and, when the tip changed, reports every block that joined the active chain exactly
    // once, from the fork point up in height order, each with its own height (wallet scan,
    // then pool clean-up); the block is announced once accepted. A block stored beside the
    // chain is announced but not reported.
    BlockSubmission ProcessAndReport(const primitives::CBlock& block);

    using TxidSet = std::unordered_set<primitives::Hash256, primitives::Hash256Hasher>;

    // ---- Following the chain (chain_follower.cpp; the output scan in wallet_scan.cpp) ----
    // What ReadmitAfterSwitch did with the transactions of the disconnected blocks.
    struct SwitchReadmission {
        std::size_t offered = 0;   // non-coinbase transactions offered to the pool
        std::size_t admitted = 0;  // of them, taken back (and announced)
    };
    // Offers every output of `block` to `held` and marks what its inputs spend (scan_unsaved set
    // when either changed the wallet); the txids of the block go to *txids when given. True
    // when an output was added or a spend marked.
    bool ScanOutputsLocked(wallet::HDWallet& held, const primitives::CBlock& block, TxidSet* txids);
    // ScanOutputsLocked for the active chain's block at `height`; the block, or nothing when
    // the active chain has none there or it cannot be read.
    std::optional<primitives::CBlock> ScanActiveBlockLocked(wallet::HDWallet& held, uint64_t height, TxidSet* txids);
    // The catch-up of CatchUpWallet, owed again by a wallet ahead of the chain at each block
    // until the chain gets there: RescanWalletLocked(0, false, read_left), then the payments that
    // stayed counted and that the pool does not hold are forgotten. wallet_mutex held.
    void CatchUpWalletLocked(const LeftBranchTxids* read_left);
    // The wallet part of FollowNewlyActiveBlock, wallet_mutex held: a block on the wallet's
    // scan tip is scanned and becomes the tip (saved on a match, else only the scan record
    // moves, at most once a second); a block the scan tip already covers is skipped (a
    // catch-up ran ahead of the report); anything else (a switch of branches, a gap, no scan
    // tip) is a catch-up: RescanWalletLocked(0, false, read_left). Nothing without a wallet.
    void FollowBlockInWalletLocked(const primitives::CBlock& block, uint32_t height, const LeftBranchTxids* read_left);
    // RescanWallet, with the txids of a left branch that was already read (by the pool's pass
    // over a switch of branches; null when none), used when it starts at the wallet's scan tip.
    // A wallet that has scanned further than the chain reaches is left as it is (awaiting_chain
    // set; with use_start the blocks from the start height are still scanned into it).
    void RescanWalletLocked(uint64_t start_height, bool use_start, const LeftBranchTxids* read_left);
    // RestoreSpendable against the chain and the pool; true when it changed anything.
    // wallet_mutex held.
    bool RestoreSpendableLocked(wallet::HDWallet& held);
    // The wallet follows what the pool did since it last looked: the transactions admitted are
    // learnt (wallet::LearnPoolTransactions: their spends marked, the outputs of its own
    // payments held as change) and, when an entry left (a block, expiry, eviction, a conflict,
    // a replacement), spends that neither the chain nor the pool holds any more are released
    // and what the wallet held of payments that exist nowhere is dropped, spent or not
    // (wallet::FollowPoolRemovals). Without a wallet the record is only emptied. Saves nothing:
    // a load learns the pool again.
    // wallet_mutex held; takes mempool_mutex for the hand-over.
    void FollowPoolInWalletLocked();
    // The same, taking wallet_mutex itself: after a pool change made without it held.
    void FollowPoolInWallet();
    // The same when wallet_mutex is free; otherwise the hand-over waits for the holder or the
    // next user of the wallet (RequireWallet and FollowNewlyActiveBlock follow it first). For
    // the paths that must not wait behind a wallet save: peer transactions, block removals.
    void FollowPoolInWalletIfFree();
    // What the chain and the pool say about outputs and keys, for the wallet's reconciliation
    // (ComposeChainAndPoolView: no block moving transactions from the pool to the chain makes
    // a mined one look gone). The chain's revealed keys are copied into *chain_keys when first
    // asked, and again only when the tip moved.
    wallet::ChainAndPoolView ChainAndPoolViewOf(ChainKeysCopy* chain_keys);
    // Learns every pool transaction (parents before the children that spend their change),
    // for a wallet that was just loaded or rescanned; true when anything changed. wallet_mutex
    // held; takes mempool_mutex for the copy.
    bool LearnWholePoolLocked(wallet::HDWallet& held);
    // Saves the held wallet (an in-memory wallet has no file and is skipped). A failure is
    // written once to standard error as "[wallet] warn: failed to save wallet <path>: <reason>"
    // and handed to wallet_warning_log; while the wallet is locked only the first refusal is
    // (until Unlock). wallet_mutex held. False when the save failed.
    bool SaveWalletLocked();
    // A block reported by the block sync manager, on a peer's thread: the pool takes back what
    // a switch of branches disconnected and forgets what the block confirmed, then the block is
    // handed to the wallet's follower thread (PendingWalletBlocks, bounded). Takes
    // mempool_mutex; never wallet_mutex.
    void FollowBlockFromPeer(const primitives::CBlock& block, uint32_t height);
    // RemoveForBlock without the wallet's look at the pool; false when nothing was to remove.
    bool RemoveForBlockFromPool(const primitives::CBlock& block, uint32_t height);
    // The wallet follows what waits for it: the pool's hand-over, then the pending blocks in
    // height order (a catch-up from the chain first when some were dropped). wallet_mutex held.
    void FollowPendingInWalletLocked();
    // Body of wallet_follow_thread: FollowPendingInWalletLocked whenever something waits.
    void WalletFollowLoop(std::stop_token stop);
    // The pool part of FollowNewlyActiveBlock: when `block` does not extend the block followed
    // before, walks the branch the chain left once, one block at a time, handing each block to
    // ReadmitAfterSwitch, then removes the pool entries left without inputs. Returns the txids
    // of the left branch for the wallet, or nothing when the chain did not switch. Takes
    // mempool_mutex only inside the admissions and DropEntriesWithoutInputs.
    std::optional<LeftBranchTxids> ReturnLeftBranchToPool(const primitives::CBlock& block);
    // Offers every non-coinbase transaction of one disconnected block to the pool through
    // normal admission, in block order, and announces each one taken back. The one place where
    // a switch of branches puts transactions back in the pool.
    void ReadmitAfterSwitch(const primitives::CBlock& disconnected, SwitchReadmission* counts);
    // One wallet warning line: to standard error and to wallet_warning_log. wallet_mutex held.
    void WarnWalletLocked(const std::string& line);
    // The scan record read when `held` was loaded is trusted only when this node knows its
    // block at its height, or knows no such block and its chain has not reached that height
    // (wallet::HDWallet::AdoptScanRecord); otherwise the file's heights stay and one warning
    // says why. Run before a catch-up. wallet_mutex held.
    void AdoptScanRecordLocked(wallet::HDWallet& held);
    // StoreScanRecord, then the warnings it queued. wallet_mutex held.
    void StoreScanRecordLocked(wallet::HDWallet& held);
    // Writes the warnings about the scan record that `held` queued. wallet_mutex held.
    void ReportScanRecordWarningsLocked(wallet::HDWallet& held);
    // Removes, with their descendants, the pool entries that spend an outpoint that is neither
    // an unspent chain coin nor an output of a pool entry; entries the chain has confirmed (an
    // output of theirs is a chain coin) are left to RemoveForBlock. Returns how many entries
    // left the pool. Takes mempool_mutex.
    std::size_t DropEntriesWithoutInputs();

    // ---- The pool file (mempool/persist_file.cpp) ----
    // Saves the pool when persistence is on and the pool changed since the last save began; a
    // failed save keeps it marked changed and writes "[mempool] warn: failed to persist mempool: "
    // and the reason to standard error. The periodic save.
    void SaveMempoolIfChanged();
    // SaveMempool's work; the caller holds mempool_save_mutex.
    bool WriteMempoolFileLocked(std::string* error);
    // LoadMempool's reading: offers the usable entries of mempool_persist_path to `restore` and
    // counts the others; false, offering nothing, when the file as a whole is unusable.
    bool LoadMempoolInto(PoolRestore& restore, std::string* error);

    // ---- Rebuilding the pool at start (mempool/persist_restore.cpp) ----
    // Construction with persistence on: mempool.json, then the journal, go back into the pool in
    // one restore (parents first, whichever of the two lists them; PoolRestore); a file that
    // cannot be used is a warning. Writes one line per source that had entries.
    void RestorePool();
    // A restore that admits through AcceptToMempool with the stored first-seen time.
    PoolRestore NewPoolRestore();
    // Ends `restore`, writes its lines, and marks the pool unchanged when it is what mempool.json
    // holds (`removed_by_journal`: entries the journal's removals took out).
    void FinishRestore(PoolRestore& restore, std::size_t removed_by_journal);

    // ---- The pool's journal in use (mempool/persist_write_ahead.cpp) ----
    // Start-up, after mempool.json was offered to `restore`: takes out of the pool (and out of
    // `restore`'s waiting entries) what the journal says left it, then offers the journal's
    // transactions (those the pool holds or `restore` waits to admit are skipped); damaged records
    // are dropped with one warning that counts them. Returns how many entries the removals took
    // out of the pool.
    std::size_t ReplayMempoolJournal(PoolRestore& restore);
    // AcceptToMempool for a transaction whose caller is answered: with persistence on, its
    // journal record is on disk before it changes the pool (write-ahead). When the record cannot
    // be written this throws std::runtime_error("failed to persist transaction: <OS reason>")
    // and the pool, and the journal's replayable content, are as they were. Otherwise returns
    // AcceptToMempool's answer; a refusal after the record was written takes the record back.
    // Takes mempool_mutex itself (and the journal's leaf lock under it).
    bool AcceptDurably(const primitives::CTransaction& tx, std::string* reason);
    // For a payment AcceptDurably admitted that has left the pool again before its caller is
    // answered: returns once its removal record is on disk, so that no crash brings back what
    // the caller is told has gone. Throws std::runtime_error("failed to persist removal from
    // mempool: <reason>") when it cannot be. Takes mempool_mutex itself.
    void PersistRemovalOfPayment(const primitives::Hash256& txid);
    // Puts on disk the journal records of the transactions a chain switch returned to the pool
    // (written unsynced by their admissions). A failure is a warning: they stay in the pool,
    // and the next full save holds them.
    void SyncReturnedToPool();
    // How an admission writes the journal before it changes the pool.
    enum class Journaling : uint8_t {
        kNone,      // not at all: relayed transactions, and the reloads at start-up
        kUnsynced,  // a record, synced later; a failed write is a warning (a chain switch's returns)
        kSynced,    // a record on disk, or no admission: *durability_error says why
    };
    // AcceptToMempool's work. Takes mempool_mutex itself; never called with it held.
    bool AdmitToMempool(const primitives::CTransaction& tx, std::string* reason,
                        std::optional<int64_t> time_first_seen, Journaling journaling, std::string* durability_error);

    // ---- Pool maintenance (takes mempool_mutex only inside the operations it calls) ----
    // Body of maintenance_thread: a MaintenanceTurn on the real clocks every second until `stop`.
    void MaintenanceLoop(std::stop_token stop);

    // Sleeps one poll interval unless a stop is (or becomes) requested; false when it is.
    bool SleepOnePollUnlessStopping();

    std::unique_ptr<wallet::HDWallet> wallet;  // null when none is loaded; used and replaced under wallet_mutex
    mutable std::mutex wallet_mutex;  // serialises every use of the wallet; outermost lock
    bool wallet_enabled;
    node::ChainState& chain;
    net::PeerManager* peers;
    node::BlockSyncManager* sync;
    net::AddrManager* addrman;
    net::DnsSeedManager* dns_seeds;
    std::string mining_address;
    MiningPayoutCache mining_payout_cache;  // only ResolveMiningPayout uses it
    bool allow_generate;
    bool read_only;
    bool is_seed_node;

    // Pool settings as start-up configured them; the signed intervals are "on" above 0.
    std::string mempool_persist_path;  // empty: persistence off
    int64_t mempool_expiry_seconds;
    int64_t rebroadcast_interval_seconds;
    int64_t mempool_persist_interval_seconds;  // 60 when configured as 0

    // The pool's entries, indexes, size, minimum fee, fee estimator, journal and hand-over to
    // the wallet, with mempool_mutex (mempool/mempool.h, where its invariants are stated).
    Mempool pool;

    // Serialises the saves of the pool file from taking the copy to the rename, so that no save
    // replaces the file with an older copy of the pool than the save before it wrote, and a save
    // that finds the pool unchanged knows that the file already holds it. Taken after
    // wallet_mutex (a payment saves with it held), before mempool_mutex.
    std::mutex mempool_save_mutex;

    // The maintenance thread waits on maintenance_wake between turns, so that a stop request
    // wakes it at once. maintenance_wake_mutex guards nothing else and is never held while
    // another lock is taken.
    std::mutex maintenance_wake_mutex;
    std::condition_variable_any maintenance_wake;
    // Serialises rebroadcast passes; guards rebroadcast_resume. Taken before mempool_mutex and
    // the sync manager's locks.
    std::mutex rebroadcast_mutex;
    // (first-seen time, txid) of the first entry the last pass could not queue for some peer:
    // the next pass starts there. Empty: from the oldest.
    std::optional<std::pair<uint64_t, primitives::Hash256>> rebroadcast_resume;
    // Started last by the constructor, stopped and joined first by the destructor.
    std::jthread maintenance_thread;

    // Serialises ProcessAndReport, so that every block that joins the active chain is reported
    // exactly once. Outermost lock: held while the chain state processes the block and while
    // the wallet and the pool are told.
    std::mutex block_process_mutex;

    // The block FollowNewlyActiveBlock saw last (at construction, the active tip): a block
    // whose parent it is not tells that the chain switched branches. Guarded by
    // followed_tip_mutex, a leaf lock.
    std::optional<primitives::Hash256> followed_tip;
    std::mutex followed_tip_mutex;

    // See SetWalletWarningLog; guarded by wallet_mutex.
    std::function<void(const std::string&)> wallet_warning_log;
    // When a followed block last wrote the wallet's scan record; guarded by wallet_mutex.
    std::chrono::steady_clock::time_point scan_record_written{};
    // Test seam: called by "sendtoaddress" right after the pool admitted the payment (its txid),
    // before the wallet records it, with wallet_mutex held and mempool_mutex free, so that a test
    // can change the pool at that moment. Empty in the node; guarded by wallet_mutex.
    std::function<void(const primitives::Hash256&)> payment_admitted_probe;
    // FollowPendingInWalletLocked is walking the pending blocks; guarded by wallet_mutex.
    bool following_pending = false;

    std::vector<std::string> added_nodes;
    std::mutex added_nodes_mutex;

    // The stop flag of the waits. stop_mutex guards stop_requested and pairs with stop_cv.
    mutable std::mutex stop_mutex;
    std::condition_variable stop_cv;
    bool stop_requested = false;

    // Blocks reported by peers that the wallet has yet to follow, and the wake-up for a pool
    // hand-over left while the wallet was busy (its own leaf lock).
    PendingWalletBlocks pending_wallet_blocks;
    // Follows them with wallet_mutex, so that no block or pool thread waits for the wallet.
    // Runs while wallet support is on; started last and stopped first.
    std::jthread wallet_follow_thread;
};

}  // namespace brivane::rpc

#endif  // BRIVANE_RPC_RPC_SERVER_H
