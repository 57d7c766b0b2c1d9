#ifndef BRIVANE_TEST_PRIMITIVES_TX_VECTORS_H
#define BRIVANE_TEST_PRIMITIVES_TX_VECTORS_H

// Hand-assembled serializations shared by the primitives tests. Expected digests over these
// bytes were computed once with an independent SHA3-256 / SHA-256 implementation.
#include <string>

namespace brivane::test::vectors {

// Plain transaction: version 2; one input (txid 11.., index 3, descriptor ab cd, sequence
// 0xfffffffe); outputs 50000 dovs to 51 52 53 and 1 coin to an empty script; lock_time 0x65.
inline const std::string kTxAPrefix =
    "02000000"
    "01" + std::string(64, '1') + "03000000" "02abcd" "feffffff"
    "02" "50c3000000000000" "03515253" "00e1f50500000000" "00";
inline const std::string kTxA = kTxAPrefix + "65000000";
inline const std::string kTxATxid = "fc9596e6df8228d6d4af6545c4b26be32611e28b009b12dbec0bf753e38ba2ec";

// Witness transaction: version 1; input 0 (txid 22.., index 0, empty descriptor, stack
// [01 02, <empty>]); input 1 (txid 33.., index 1, descriptor aa, sequence 0, empty stack);
// one output of 10000 dovs to 6a 6a; lock_time 0.
inline const std::string kTxBInputs =
    "02" + std::string(64, '2') + "00000000" "00" "ffffffff" +
    std::string(64, '3') + "01000000" "01aa" "00000000";
inline const std::string kTxBOutputs = "01" "1027000000000000" "026a6a";
inline const std::string kTxBWitness = "02" "020102" "00" "00";
inline const std::string kTxB = "01000000" "0001" + kTxBInputs + kTxBOutputs + kTxBWitness + "00000000";
inline const std::string kTxBPlain = "01000000" + kTxBInputs + kTxBOutputs + "00000000";
inline const std::string kTxBTxid = "a219cf35e040320ccbec7fbdeb1d9b899d0d60330b0752eacb4be384e7866f19";
inline const std::string kTxBWtxid = "e481237a3055b7518384b292197bc6d3e955b72c6da6621008ba3ea93253b101";

// Coinbase-shaped witness transaction: one input with the null outpoint, descriptor
// 01 02 03, a single 32-byte zero witness item; one output of 50 coins to 51.
inline const std::string kTxCInputs =
    "01" + std::string(64, '0') + "ffffffff" "03010203" "ffffffff";
inline const std::string kTxCOutputs = "01" "00f2052a01000000" "0151";
inline const std::string kTxC = "01000000" "0001" + kTxCInputs + kTxCOutputs + "01" "20" +
                                std::string(64, '0') + "00000000";
inline const std::string kTxCPlain = "01000000" + kTxCInputs + kTxCOutputs + "00000000";
inline const std::string kTxCTxid = "41cdcda6a0ba616d901a07dc0ec76cc6721f28e3ee747994116b0be35cef1170";
inline const std::string kTxCWtxid = "9b95b6f7d4251805392b798e5acdd9da5c4715a6e16c91a16c83ddf94b1540dd";

// Header: version 1, prev aa.., merkle bb.., time 1600000000, bits 0x1d00ffff, nonce 0x12345678.
inline const std::string kHeader = "01000000" + std::string(64, 'a') + std::string(64, 'b') +
                                   "00105e5f" "ffff001d" "78563412";
inline const std::string kHeaderHash = "012e05e8ab8be9f51d0003d3fe723f6a57629e7aff6242eb592a4d9a2a4932e6";

}  // namespace brivane::test::vectors

#endif  // BRIVANE_TEST_PRIMITIVES_TX_VECTORS_H
