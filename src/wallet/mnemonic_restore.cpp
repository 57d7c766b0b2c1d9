// Restoring a loaded wallet object from a 24-word phrase.
#include "crypto/sha3.h"
#include "util/secure_wipe.h"
#include "wallet/hd_wallet.h"
#include "wallet/mnemonic.h"

namespace brivane::wallet {

// Checks the path, passphrase and phrase before ResetToEmpty, so a rejected input returns false
// with the old seed still in place. After the reset there is no way back: a failed Save also
// returns false, but the object then holds the new seed, unlocked.
bool HDWallet::RestoreFromMnemonic(const std::string& path_in, const std::string& passphrase_in,
                                   const std::string& mnemonic, const std::string& mnemonic_passphrase,
                                   crypto::SignatureAlgorithm policy) {
    if (!CheckPathAndPassphrase(path_in, passphrase_in)) return false;
    std::string reason;
    if (!MnemonicToEntropy(mnemonic, &reason)) {
        last_error = reason.empty() ? "invalid 24-word mnemonic" : "invalid 24-word mnemonic: " + reason;
        return false;
    }
    std::string normalized;
    util::ScopedWipe<std::string> wipe_normalized(normalized);
    // MnemonicToSeed hashes the text byte for byte, so without this step extra spaces or capitals
    // would pass the check above yet give another seed.
    if (!NormalizeMnemonic(mnemonic, &normalized)) {
        last_error = "mnemonic must contain exactly 24 words";
        return false;
    }

    // From here on nothing of the previous wallet survives but the two heights.
    ResetToEmpty(path_in, passphrase_in, static_cast<int>(policy));
    MnemonicSeed bip39_seed = MnemonicToSeed(normalized, mnemonic_passphrase);
    util::ScopedWipe<MnemonicSeed> wipe_bip39_seed(bip39_seed);
    util::SecureWipe(normalized);
    // Shortens the 64-byte seed to the 32 bytes the wallet keeps; changing this step would make
    // existing phrases restore a different seed.
    primitives::Hash256 digest = crypto::Sha3_256(bip39_seed);
    util::ScopedWipe<decltype(digest.bytes)> wipe_digest(digest.bytes);
    util::SecureWipe(bip39_seed);
    seed = digest.bytes;

    locked = false;
    TopUpAddressPool();
    if (!Save()) {
        // A reason already set is more specific, so it is kept.
        if (last_error.empty()) last_error = "failed to write wallet file";
        return false;
    }
    last_error.clear();
    return true;
}

}  // namespace brivane::wallet
