// The wallet's side of the scan record beside its file: written for the file as last saved,
// read at load, and trusted only once the chain has placed its block where the record says.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/hex.h"
#include "wallet/hd_wallet.h"

namespace brivane::wallet {
namespace {

std::string IgnoredLine(const std::string& record_path, const std::string& why) {
    return "[wallet] warn: ignoring scan record " + record_path + ": " + why;
}

// Why `tip` cannot stand for the wallet's scan progress; empty when it can. `file_scan_height`
// is the last-scan height the wallet file holds.
std::string Mismatch(const ScanTip& tip, std::optional<uint32_t> file_scan_height,
                     const KnownBlockHeight& height_of, uint64_t chain_block_count) {
    // The scan height is the tip's height + 1, a 32-bit count.
    if (tip.height == std::numeric_limits<uint32_t>::max())
        return "height " + std::to_string(tip.height) + " is beyond any scan height";
    const std::string hash = util::HexEncode(tip.hash.span());
    const std::optional<uint64_t> known = height_of(tip.hash);
    // A chain that has not reached the record's height (a wallet brought to a node that is still
    // behind it) may yet come to hold its block: the record stands as the wallet's scan
    // progress, and the wallet waits for the chain rather than reconciling with a chain that
    // lacks what it holds. Should the chain pass that height without the block, the catch-up
    // finds the tip unknown then and rescans from the start.
    if (!known && chain_block_count > tip.height) return "block " + hash + " is not known";
    if (known && *known != tip.height)
        return "block " + hash + " is at height " + std::to_string(*known) + ", not " + std::to_string(tip.height);
    // Blocks that paid the wallet nothing move only the record, so it may run ahead of the
    // file, never behind it.
    if (file_scan_height && *file_scan_height > uint64_t{tip.height} + 1)
        return "height " + std::to_string(tip.height) + " is behind the wallet file's scan height " +
               std::to_string(*file_scan_height);
    return "";
}

}  // namespace

bool HDWallet::StoreScanRecord() {
    if (path.empty() || in_memory) return true;
    // Scan results the file does not hold yet: the record on disk still describes the file as
    // it is, so it stays until a save succeeds.
    if (scan_unsaved) return true;
    const std::string record_path = ScanRecordPath(path);
    const bool consistent = scan_tip && last_scan_height && *last_scan_height == uint64_t{scan_tip->height} + 1;
    std::string error;
    const bool stored = consistent && file_digest
                            ? WriteScanRecord(record_path, ScanRecord{*scan_tip, *file_digest}, &error)
                            : RemoveScanRecord(record_path, &error);
    if (stored) {
        scan_record_problem_reported = false;
        return true;
    }
    if (!scan_record_problem_reported) {
        scan_record_problem_reported = true;
        scan_record_warnings.push_back("[wallet] warn: failed to write scan record " + record_path + ": " +
                                       (error.empty() ? std::string("unknown error") : error));
    }
    return false;
}

void HDWallet::ReadScanRecordOfFile() {
    const std::string record_path = ScanRecordPath(path);
    std::string problem;
    const std::optional<ScanRecord> record = ReadScanRecord(record_path, &problem);
    if (!problem.empty()) {
        scan_record_problem_reported = true;
        scan_record_warnings.push_back(IgnoredLine(record_path, problem));
        return;
    }
    // A record of another file (a backup put back, a crash between the two writes) is what
    // the digest is for: it says nothing about this file, and the stored heights decide.
    if (!record || !file_digest || record->wallet_digest != *file_digest) return;
    unchecked_scan_tip = record->tip;
}

void HDWallet::AdoptScanRecord(const KnownBlockHeight& height_of, uint64_t chain_block_count) {
    if (!unchecked_scan_tip) return;
    const ScanTip tip = *unchecked_scan_tip;
    unchecked_scan_tip.reset();
    const std::string why = Mismatch(tip, last_scan_height, height_of, chain_block_count);
    if (!why.empty()) {
        scan_record_warnings.push_back(IgnoredLine(ScanRecordPath(path), why));
        // A scan on a chain this node does not hold: the heights the file took from that
        // chain say nothing about this one either, so the whole chain is scanned again.
        if (tip.height != std::numeric_limits<uint32_t>::max() && !height_of(tip.hash)) last_scan_height = 0;
        return;
    }
    scan_tip = tip;
    last_scan_height = tip.height + 1;
}

std::vector<std::string> HDWallet::TakeScanRecordWarnings() { return std::exchange(scan_record_warnings, {}); }

}  // namespace brivane::wallet
