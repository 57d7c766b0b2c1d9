/*
 * Exercises the in-memory set of unspent coins, the hash of its keys and the set of revealed
 * public keys. Small helpers build outpoints and coins that differ in chosen bytes, and the tests
 * then check return values, overwriting, pointer stability and copying. Both sets can also keep a
 * snapshot digest beside an entry. That digest must vanish once the entry may have changed, and it
 * takes no part in equality, so it is checked separately from the contents.
 */
#include "consensus/coins.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace brivane::consensus {
namespace {

// The other 31 txid bytes stay zero, so two outpoints are equal exactly when both arguments are.
primitives::COutPoint OutPoint(uint8_t first_byte, uint32_t index) {
    primitives::COutPoint op;
    op.txid[0] = first_byte;
    op.index = index;
    return op;
}

// The script is 34 copies of one byte, and no snapshot digest is supplied.
Coin MakeCoin(primitives::Amount value, uint8_t script_byte, uint32_t height, bool coinbase) {
    return Coin{value, std::vector<uint8_t>(34, script_byte), height, coinbase};
}

TEST(OutPointHasherTest, KnownValues) {
    primitives::COutPoint op;  // all-zero txid
    op.index = 0;
    // With an all-zero txid and index 0, the additive constant is what remains.
    EXPECT_EQ(OutPointHasher{}(op), 0x9e3779b97f4a7c15ULL);
    op.index = 0xFFFFFFFF;
    // The index is added in 64 bits: adding 0xFFFFFFFF carries into the upper half (b9 becomes ba)
    // and lowers the last digit by one.
    EXPECT_EQ(OutPointHasher{}(op), 0x9e3779ba7f4a7c14ULL);

    // Non-zero txid: the txid hash enters through h, h << 6 and h >> 2 (wrapping).
    primitives::COutPoint last;
    last.txid[31] = 1;  // the 32-byte hasher gives exactly 1
    last.index = 2;
    const uint64_t h = 1;
    // Traced: 2 + 64 + 0 is added to the constant, giving 0x9e3779b97f4a7c57, and the XOR with 1
    // makes it 0x9e3779b97f4a7c56.
    EXPECT_EQ(OutPointHasher{}(last), h ^ (2 + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)));
}

TEST(UTXOSetTest, FindEraseOnEmptyAndAbsent) {
    UTXOSet set;
    EXPECT_EQ(set.Find(OutPoint(1, 0)), nullptr);
    EXPECT_EQ(set.Erase(OutPoint(1, 0)), 0u);
    Coin coin = MakeCoin(5, 0xAA, 7, false);
    set.InsertOrAssign(OutPoint(1, 0), std::move(coin));
    // Kept to show that a failed erase changes nothing, even though the key tried next shares its
    // txid with the stored one.
    const UTXOSet before = set;
    EXPECT_EQ(set.Erase(OutPoint(1, 1)), 0u);
    EXPECT_EQ(set, before);
    EXPECT_EQ(set.Erase(OutPoint(1, 0)), 1u);
    EXPECT_EQ(set.Find(OutPoint(1, 0)), nullptr);
    EXPECT_TRUE(set.empty());
}

TEST(UTXOSetTest, InsertOrAssignOverwritesEveryFieldAndEmptiesTheArgument) {
    UTXOSet set;
    Coin first = MakeCoin(10, 0x01, 3, true);
    set.InsertOrAssign(OutPoint(9, 4), std::move(first));
    // The moved-from coin is read on purpose: its script must have gone into the set. This covers
    // the insert path, and the same check after the second call covers the overwrite path.
    EXPECT_TRUE(first.script_pubkey.empty());

    // A longer script than the first coin's, so that every field differs.
    Coin second{20, std::vector<uint8_t>(36, 0x02), 8, false};
    set.InsertOrAssign(OutPoint(9, 4), std::move(second));
    EXPECT_TRUE(second.script_pubkey.empty());

    ASSERT_EQ(set.size(), 1u);
    // as_const selects the const overload of Find, so the lookup cannot alter the entry.
    const Coin* found = std::as_const(set).Find(OutPoint(9, 4));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, (Coin{20, std::vector<uint8_t>(36, 0x02), 8, false}));
}

TEST(UTXOSetTest, OutPointsDifferingInIndexOrOneTxidByteAreDistinct) {
    UTXOSet set;
    primitives::COutPoint a = OutPoint(1, 0);
    primitives::COutPoint b = OutPoint(1, 1);
    primitives::COutPoint c = OutPoint(1, 0);
    // Now c shares its first txid byte and its index with a, and differs in the last txid byte
    // alone.
    c.txid[31] = 0x80;
    Coin ca = MakeCoin(1, 0, 0, false), cb = MakeCoin(2, 0, 0, false), cc = MakeCoin(3, 0, 0, false);
    set.InsertOrAssign(a, std::move(ca));
    set.InsertOrAssign(b, std::move(cb));
    set.InsertOrAssign(c, std::move(cc));
    ASSERT_EQ(set.size(), 3u);
    EXPECT_EQ(set.Find(a)->value, 1u);
    EXPECT_EQ(set.Find(b)->value, 2u);
    EXPECT_EQ(set.Find(c)->value, 3u);
}

TEST(UTXOSetTest, FoundPointerSurvivesGrowthAndCopiesAreDeep) {
    UTXOSet set;
    Coin coin = MakeCoin(77, 0x05, 1, false);
    set.InsertOrAssign(OutPoint(200, 0), std::move(coin));
    // Taken before the set grows. The fillers use txid byte 1, so none of them overwrites this
    // entry.
    Coin* found = set.Find(OutPoint(200, 0));
    for (uint32_t i = 0; i < 1000; ++i) {
        Coin filler = MakeCoin(i, 0, 0, false);
        set.InsertOrAssign(OutPoint(1, i), std::move(filler));
    }
    // The address itself must be unchanged after 1000 insertions, so callers may hold a coin
    // pointer while adding other entries.
    EXPECT_EQ(found, set.Find(OutPoint(200, 0)));

    UTXOSet copy = set;
    // Writes through the copy; the original must still read 77, which shows that the two share no
    // coin.
    copy.Find(OutPoint(200, 0))->value = 1;
    EXPECT_EQ(set.Find(OutPoint(200, 0))->value, 77u);
    EXPECT_NE(copy, set);
}

// The snapshot digest an entry keeps, looked up without touching it.
const primitives::Hash256* KnownDigest(const UTXOSet& set, const primitives::COutPoint& outpoint) {
    // Binds by reference, so the returned pointer refers to the entry in the set and not to a
    // temporary copy. It must not be used after that entry is changed or erased.
    for (const auto& [op, coin] : set)
        if (op == outpoint) return coin.snapshot_digest.Known();
    return nullptr;
}

// Every way of changing a coin in place forgets its digest; reading it, copying the set and
// changing other entries keep it; equality ignores it.
TEST(UTXOSetTest, SnapshotDigestIsForgottenByEveryChangeInPlace) {
    primitives::Hash256 digest;
    digest[0] = 0xD1;
    const primitives::COutPoint kept = OutPoint(1, 0);
    struct Case {
        const char* name;
        // A plain function pointer accepts only lambdas without captures, which is why the cases
        // spell out OutPoint(1, 0) instead of using kept.
        void (*change)(UTXOSet&);
        bool still_known;
    };
    const std::vector<Case> cases = {
        {"const Find", [](UTXOSet& s) { (void)std::as_const(s).Find(OutPoint(1, 0)); }, true},
        {"another entry added and erased",
         [](UTXOSet& s) {
             s.InsertOrAssign(OutPoint(2, 0), MakeCoin(1, 0, 0, false));
             s.Erase(OutPoint(2, 0));
         },
         true},
        {"growth", [](UTXOSet& s) { for (uint32_t i = 0; i < 500; ++i) s.InsertOrAssign(OutPoint(3, i), MakeCoin(i, 0, 0, false)); },
         true},
        {"non-const Find", [](UTXOSet& s) { s.Find(OutPoint(1, 0))->value = 6; }, false},
        {"overwritten", [](UTXOSet& s) { s.InsertOrAssign(OutPoint(1, 0), MakeCoin(5, 0xAA, 7, false)); }, false},
        {"erased and put back", [](UTXOSet& s) {
             s.Erase(OutPoint(1, 0));
             s.InsertOrAssign(OutPoint(1, 0), MakeCoin(5, 0xAA, 7, false));
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UTXOSet set;
        // The three-argument form stores the digest with the coin; the two-argument form used for
        // plain leaves it unknown.
        set.InsertOrAssign(kept, MakeCoin(5, 0xAA, 7, false), digest);
        UTXOSet plain;
        plain.InsertOrAssign(kept, MakeCoin(5, 0xAA, 7, false));
        EXPECT_EQ(set, plain);
        // Taken before the change, so the checks at the end show that the digest was copied and
        // that altering the original does not reach the copy.
        const UTXOSet copy = set;
        c.change(set);
        const primitives::Hash256* known = KnownDigest(set, kept);
        EXPECT_EQ(known != nullptr, c.still_known);
        if (known != nullptr) {
            // A digest that survives must also keep its value, not merely be present.
            EXPECT_EQ(*known, digest);
        }
        ASSERT_NE(KnownDigest(copy, kept), nullptr);  // copies carry it, and stay apart
        EXPECT_EQ(*KnownDigest(copy, kept), digest);
    }
}

TEST(RevealedPubkeySetTest, InsertContainsEraseClear) {
    RevealedPubkeySet set;
    primitives::Hash256 k1, k2;
    k1[0] = 1;
    k2[31] = 1;
    EXPECT_TRUE(set.Insert(k1));
    // The result tells whether the key was new, so a repeat returns false and the size stays 1.
    EXPECT_FALSE(set.Insert(k1));
    EXPECT_EQ(set.size(), 1u);
    EXPECT_TRUE(set.Insert(k2));
    EXPECT_TRUE(set.Contains(k1));
    EXPECT_EQ(set.Erase(k1), 1u);
    EXPECT_EQ(set.Erase(k1), 0u);
    EXPECT_FALSE(set.Contains(k1));
    set.Clear();
    EXPECT_FALSE(set.Contains(k2));
    EXPECT_TRUE(set.empty());
}

TEST(RevealedPubkeySetTest, SnapshotDigestIsKeptPerKeyAndIgnoredByEquality) {
    primitives::Hash256 k1, k2, digest;
    k1[0] = 1;
    k2[0] = 2;
    digest[5] = 0x55;
    RevealedPubkeySet with;
    EXPECT_TRUE(with.InsertAtEnd(k1, digest));
    // Passes k1 as the digest, a value unlike the first one, so that an overwrite would show up in
    // the comparison below.
    EXPECT_FALSE(with.InsertAtEnd(k1, k1));  // already there: unchanged
    EXPECT_TRUE(with.Insert(k2));
    RevealedPubkeySet plain;
    // Inserted in the opposite order from the other set, so equality must not depend on the order
    // of insertion.
    plain.Insert(k2);
    plain.Insert(k1);
    EXPECT_EQ(with, plain);
    ASSERT_EQ(with.size(), 2u);
    ASSERT_NE(with.begin()->snapshot_digest.Known(), nullptr);
    EXPECT_EQ(*with.begin()->snapshot_digest.Known(), digest);
    // The second entry came in through Insert, which records no digest.
    EXPECT_EQ(std::next(with.begin())->snapshot_digest.Known(), nullptr);
    // Erased and revealed again: a new entry, without the old digest.
    EXPECT_EQ(with.Erase(k1), 1u);
    EXPECT_TRUE(with.Insert(k1));
    // k2 never had a digest and k1 has lost its own, so null is expected whichever entry comes
    // first.
    EXPECT_EQ(with.begin()->snapshot_digest.Known(), nullptr);
}

}  // namespace
}  // namespace brivane::consensus
