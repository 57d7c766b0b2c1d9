// The encrypted wallet file: key derivation, writing and reading the header and ciphertext.
#include "wallet/wallet_file.h"

#include <argon2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <iterator>
#include <memory>

#include "crypto/chacha20poly1305.h"
#include "crypto/sha3.h"
#include "primitives/serialize.h"
#include "util/atomic_file.h"
#include "util/random.h"
#include "util/secure_wipe.h"
#include "wallet/hd_wallet.h"

namespace brivane::wallet {
namespace {

// Turns a payload into the bytes of an encrypted wallet file and back. Saving draws a fresh nonce
// and salt, derives a key from the passphrase, encrypts, and replaces the file through an atomic
// write. Loading checks the header field by field, picks the key derivation by the id stored
// there, and hands the payload out once decryption has succeeded. Argon2id derivations share the
// wallet's kdf_scratch, which reaches libargon2's callbacks through a thread-local pointer. Both
// directions leave the digest of the file's bytes in file_digest and report failures through
// last_error.
constexpr std::size_t kSha3BlockBytes = 136;

// libargon2's allocation callbacks carry no context: the scratch of the derivation running on
// this thread is named here for its duration (ScopedScratch), and by nothing else.
thread_local KdfScratch* current_scratch = nullptr;

// Restores the pointer it found instead of setting null, so a nested scope on the same thread
// gives the outer one its scratch back. Copying and moving are deleted because a second destructor
// would restore a stale pointer.
class ScopedScratch {
public:
    explicit ScopedScratch(KdfScratch* scratch) : previous_(current_scratch) { current_scratch = scratch; }
    ~ScopedScratch() { current_scratch = previous_; }
    ScopedScratch(const ScopedScratch&) = delete;
    ScopedScratch& operator=(const ScopedScratch&) = delete;
    ScopedScratch(ScopedScratch&&) = delete;
    ScopedScratch& operator=(ScopedScratch&&) = delete;

private:
    KdfScratch* previous_;
};

// A null result, from a missing scratch or a Take that yields nothing, becomes libargon2's
// allocation error, so argon2_ctx fails and DeriveFileKey returns false.
int TakeScratch(uint8_t** memory, std::size_t bytes) {
    *memory = current_scratch == nullptr ? nullptr : current_scratch->Take(bytes);
    return *memory == nullptr ? ARGON2_MEMORY_ALLOCATION_ERROR : ARGON2_OK;
}

// libargon2 has wiped the memory before it calls this.
void ReleaseScratch(uint8_t* memory, std::size_t /*bytes*/) {
    if (current_scratch != nullptr) current_scratch->Release(memory);
}
constexpr std::size_t kSha3DigestBytes = 32;

// Little-endian: bytes 07 00 give 7. There is no bounds check, so the caller must have made sure
// that offset + 1 lies inside the vector.
uint16_t ReadU16At(const std::vector<uint8_t>& bytes, std::size_t offset) {
    return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

// The reader's result is dropped, so callers check the size first. `offset` is this function's own
// copy, and any advance of it stays here.
uint32_t ReadU32At(std::span<const uint8_t> bytes, std::size_t offset) {
    uint32_t value = 0;
    primitives::ReadU32(bytes, offset, &value);
    return value;
}

void WriteU16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// The whole file, or a reader text.
bool ReadWholeFile(const std::string& file_path, std::vector<uint8_t>* out, std::string* error) {
    // A directory opens as a stream on Linux and reports a meaningless size: only a regular
    // file (or a link to one) can be a wallet.
    std::error_code ec;
    // The error_code overload reports a missing path as false instead of throwing, so it ends in
    // the same reader text as a file that cannot be opened.
    const bool regular = std::filesystem::is_regular_file(file_path, ec);
    std::ifstream in;
    if (regular) in.open(file_path, std::ios::binary);
    if (!regular || !in) {
        *error = "wallet file not found or unreadable";
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // Also catches tellg's -1 on failure, which would otherwise turn into a huge size in the
    // resize below.
    if (size < 1) {
        *error = "wallet file is empty";
        return false;
    }
    in.seekg(0, std::ios::beg);
    out->resize(static_cast<std::size_t>(size));
    // Asks for exactly the measured size: a file that shrank in the meantime sets the fail bit and
    // is refused instead of leaving a zero-filled tail.
    if (!in.read(reinterpret_cast<char*>(out->data()), size)) {
        *error = "wallet file read failed";
        return false;
    }
    return true;
}

}  // namespace

Argon2Params GetDefaultArgon2Params() { return Argon2Params{3, 65536, 1}; }

bool DeriveFileKey(const std::string& passphrase, const uint8_t* salt, std::size_t salt_len,
                   const Argon2Params& params, std::vector<uint8_t>* key, KdfScratch* scratch) {
    // The old key is wiped before the buffer is reused. From here on the vector is 32 bytes long
    // even when the derivation fails, so callers must go by the return value and not by its size.
    if (key == nullptr) return false;
    SecureClear(*key);
    key->assign(kFileKeyBytes, 0);
    if (scratch == nullptr) {
        const int rc = argon2id_hash_raw(params.t_cost, params.m_cost_kib, params.parallelism, passphrase.data(),
                                         passphrase.size(), salt, salt_len, key->data(), key->size());
        return rc == ARGON2_OK;
    }
    // What argon2id_hash_raw does, with the working memory taken from `scratch`.
    if (passphrase.size() > ARGON2_MAX_PWD_LENGTH || salt_len > ARGON2_MAX_SALT_LENGTH) return false;
    // The length test above keeps the 32-bit casts below from truncating. Value initialization
    // leaves the optional secret and associated data null and empty, as argon2id_hash_raw does;
    // setting either would change the key.
    argon2_context context{};
    context.out = key->data();
    context.outlen = static_cast<uint32_t>(key->size());
    // libargon2 only reads the password (its flags ask it to leave the buffer as it is).
    context.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(passphrase.data()));
    context.pwdlen = static_cast<uint32_t>(passphrase.size());
    context.salt = const_cast<uint8_t*>(salt);
    context.saltlen = static_cast<uint32_t>(salt_len);
    context.t_cost = params.t_cost;
    context.m_cost = params.m_cost_kib;
    // The lane count is an input of the hash and changes the key; the thread count affects just
    // the speed.
    context.lanes = params.parallelism;
    context.threads = params.parallelism;
    context.version = ARGON2_VERSION_NUMBER;
    context.flags = ARGON2_DEFAULT_FLAGS;
    context.allocate_cbk = &TakeScratch;
    context.free_cbk = &ReleaseScratch;
    // Must be alive across argon2_ctx, which calls both callbacks; its destructor resets the
    // pointer on the way out.
    const ScopedScratch in_use(scratch);
    return argon2_ctx(&context, Argon2_id) == ARGON2_OK;
}

std::vector<uint8_t> HmacSha3_256(const std::vector<uint8_t>& key, const uint8_t* message, std::size_t len) {
    std::vector<uint8_t> block(kSha3BlockBytes, 0);
    util::ScopedWipe<std::vector<uint8_t>> wipe_block(block);
    // A key of exactly 136 bytes is used as it is. One of 200 bytes is replaced by its 32-byte
    // digest, followed by the 104 zero bytes already in `block`.
    if (key.size() > kSha3BlockBytes) {
        std::vector<uint8_t> digest = crypto::Sha3_256Bytes(key);
        std::copy(digest.begin(), digest.end(), block.begin());
        util::SecureWipe(digest);
    } else {
        std::copy(key.begin(), key.end(), block.begin());
    }
    // Sized for the longer of the two hash inputs, so neither resize below has to reallocate and
    // leave key-dependent bytes behind in freed memory. With a 10-byte message it starts at 136 +
    // 32 = 168 bytes, shrinks to 146, then returns to 168.
    std::vector<uint8_t> padded(kSha3BlockBytes + std::max(len, kSha3DigestBytes));
    util::ScopedWipe<std::vector<uint8_t>> wipe_padded(padded);
    // inner = SHA3-256((key ^ 0x36) || message)
    padded.resize(kSha3BlockBytes + len);
    for (std::size_t i = 0; i < kSha3BlockBytes; ++i) padded[i] = static_cast<uint8_t>(block[i] ^ 0x36);
    // With length 0 the pointer is not touched, so a null message is fine.
    if (len > 0) std::copy(message, message + len, padded.begin() + kSha3BlockBytes);
    std::vector<uint8_t> inner = crypto::Sha3_256Bytes(padded);
    util::ScopedWipe<std::vector<uint8_t>> wipe_inner(inner);
    // result = SHA3-256((key ^ 0x5C) || inner)
    padded.resize(kSha3BlockBytes + kSha3DigestBytes);
    for (std::size_t i = 0; i < kSha3BlockBytes; ++i) padded[i] = static_cast<uint8_t>(block[i] ^ 0x5C);
    std::copy(inner.begin(), inner.end(), padded.begin() + kSha3BlockBytes);
    return crypto::Sha3_256Bytes(padded);
}

std::vector<uint8_t> Pbkdf2HmacSha3_256(const std::string& password, std::span<const uint8_t> salt,
                                        uint32_t iterations) {
    std::vector<uint8_t> key(password.begin(), password.end());
    util::ScopedWipe<std::vector<uint8_t>> wipe_key(key);
    std::vector<uint8_t> first(salt.begin(), salt.end());
    util::ScopedWipe<std::vector<uint8_t>> wipe_first(first);
    // Appends four zero bytes whose first and last are then set by hand, giving 00 00 00 01.
    // Writing the value 1 through this little-endian writer would give 01 00 00 00 and a different
    // key.
    primitives::WriteU32(first, 0);
    // Block number 1, big-endian.
    first[first.size() - 4] = 0;
    first[first.size() - 1] = 1;
    std::vector<uint8_t> u = HmacSha3_256(key, first.data(), first.size());
    util::ScopedWipe<std::vector<uint8_t>> wipe_u(u);
    std::vector<uint8_t> out = u;
    // `out` starts as the first HMAC and takes in each later one by XOR, every HMAC running over
    // the one before it. The loop starts at 1 because the first is already done, so 200,000
    // iterations mean 199,999 rounds here.
    for (uint32_t j = 1; j < iterations; ++j) {
        std::vector<uint8_t> next = HmacSha3_256(key, u.data(), u.size());
        // Wiped before the swap, so the buffer that `next` frees at the end of the round no longer
        // holds the previous HMAC.
        util::SecureWipe(u.data(), u.size());
        u.swap(next);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(out[i] ^ u[i]);
    }
    return out;
}

bool ReadPayloadCompactSize(bool lenient, std::span<const uint8_t> buffer, std::size_t& offset, uint64_t* value) {
    return lenient ? primitives::ReadCompactSizeLenient(buffer, offset, value)
                   : primitives::ReadCompactSize(buffer, offset, value);
}

bool HDWallet::WriteEncryptedFile(const std::vector<uint8_t>& payload) {
    last_error.clear();
    // Drawn anew for every save: a new salt gives a new key even under an unchanged passphrase,
    // and ChaCha20-Poly1305 must not see the same key and nonce for two payloads.
    const std::vector<uint8_t> nonce = util::RandomBytes(kNonceBytes);
    const std::vector<uint8_t> salt = util::RandomBytes(kSaltBytes);
    const Argon2Params params = GetDefaultArgon2Params();
    // 16 salt bytes and four u32 fields make the 32 bytes of the block. The order must match the
    // offsets 16, 20 and 24 that ReadEncryptedFile uses.
    std::vector<uint8_t> block(salt);
    primitives::WriteU32(block, params.t_cost);
    primitives::WriteU32(block, params.m_cost_kib);
    primitives::WriteU32(block, params.parallelism);
    primitives::WriteU32(block, 0);

    std::vector<uint8_t> key;
    util::ScopedWipe<std::vector<uint8_t>> wipe_key(key);
    // Created on first use and kept by the wallet, so later saves and loads can reuse the memory.
    if (!kdf_scratch) kdf_scratch = std::make_unique<KdfScratch>();
    if (!DeriveFileKey(passphrase, salt.data(), salt.size(), params, &key, kdf_scratch.get())) {
        last_error = "wallet key derivation failed";
        return false;
    }
    // The block goes in as associated data: changing a salt or cost byte in the file makes
    // decryption fail.
    const std::vector<uint8_t> sealed = crypto::ChaCha20Poly1305Encrypt(key, nonce, block, payload);
    // The length field is a u32, and a larger size would be cut short by the cast below.
    if (sealed.size() > 0xFFFFFFFFULL) {
        last_error = "wallet ciphertext too large";
        return false;
    }
    std::vector<uint8_t> file;
    // 4 magic + 2 version + 2 id + 32 block + 12 nonce + 4 length = 56 header bytes.
    file.reserve(kWalletHeaderBytes + sealed.size());
    primitives::WriteU32(file, kWalletMagic);
    WriteU16(file, format_version);
    WriteU16(file, kKdfArgon2id);
    file.insert(file.end(), block.begin(), block.end());
    file.insert(file.end(), nonce.begin(), nonce.end());
    primitives::WriteU32(file, static_cast<uint32_t>(sealed.size()));
    file.insert(file.end(), sealed.begin(), sealed.end());

    // The file holds the seed: owner-only from its first byte, temporary file included.
    std::string reason;
    if (!util::AtomicWriteFileBytes(path, file, &reason, util::FilePermissions::kOwnerOnly)) {
        last_error = reason.empty() ? "wallet write failed" : reason;
        return false;
    }
    // Set after the write succeeded, so a failed save keeps the digest of the earlier file.
    file_digest = crypto::Sha3_256(file);
    last_error.clear();
    return true;
}

bool HDWallet::ReadEncryptedFile(std::vector<uint8_t>* payload, uint16_t* version) {
    last_error.clear();
    if (path.empty()) {
        last_error = "wallet path is empty";
        return false;
    }
    std::vector<uint8_t> file;
    if (!ReadWholeFile(path, &file, &last_error)) return false;
    // The size test comes first because ReadU32At needs four bytes; a 3-byte file is therefore
    // reported as a magic mismatch, not as truncated.
    if (file.size() < 4 || ReadU32At(file, 0) != kWalletMagic) {
        last_error = "wallet file magic mismatch";
        return false;
    }
    // Eight bytes reach past the version and the id, so an unsupported version is named even in a
    // file shorter than the full header.
    if (file.size() < 8) {
        last_error = "wallet file truncated";
        return false;
    }
    const uint16_t file_version = ReadU16At(file, 4);
    if (file_version != 6 && file_version != 7) {
        last_error = "unsupported wallet format version " + std::to_string(file_version);
        return false;
    }
    if (file.size() < kWalletHeaderBytes) {
        last_error = "wallet file truncated";
        return false;
    }
    const uint16_t kdf_id = ReadU16At(file, 6);
    // These spans point into `file`, which must not be resized until decryption is done.
    const std::span<const uint8_t> all(file);
    const std::span<const uint8_t> block = all.subspan(kKdfBlockOffset, kKdfBlockBytes);
    const std::span<const uint8_t> nonce = all.subspan(kNonceOffset, kNonceBytes);
    const uint64_t length = ReadU32At(file, kCiphertextLengthOffset);
    // Cannot wrap, since the size was checked against the header. A 100-byte file leaves 44 bytes,
    // so its length field must say exactly 44, of which 16 are the tag.
    const uint64_t available = file.size() - kWalletHeaderBytes;
    if (available < length) {
        last_error = "wallet file truncated";
        return false;
    }
    if (available > length) {
        last_error = "wallet file has trailing data";
        return false;
    }

    std::vector<uint8_t> key;
    util::ScopedWipe<std::vector<uint8_t>> wipe_key(key);
    if (kdf_id == kKdfArgon2id) {
        Argon2Params params{ReadU32At(block, 16), ReadU32At(block, 20), ReadU32At(block, 24)};
        // A single zero replaces all three values: {0, 131072, 2} becomes {3, 65536, 1}.
        if (params.t_cost == 0 || params.m_cost_kib == 0 || params.parallelism == 0)
            params = GetDefaultArgon2Params();
        // Checked before deriving, because nothing in the header is authenticated yet: the tag can
        // be tested only with the key, and these numbers decide how much memory and time that key
        // costs.
        if (params.t_cost > kMaxArgon2Params.t_cost || params.m_cost_kib > kMaxArgon2Params.m_cost_kib ||
            params.parallelism > kMaxArgon2Params.parallelism) {
            last_error = "wallet Argon2id parameters exceed maximums (t_cost=" + std::to_string(params.t_cost) +
                         ", m_cost_kib=" + std::to_string(params.m_cost_kib) +
                         ", parallelism=" + std::to_string(params.parallelism) + ")";
            return false;
        }
        if (!kdf_scratch) kdf_scratch = std::make_unique<KdfScratch>();
        if (!DeriveFileKey(passphrase, block.data(), kSaltBytes, params, &key, kdf_scratch.get())) {
            last_error = "wallet key derivation failed";
            return false;
        }
    } else {
        // Here all 32 bytes of the block are salt, so no cost fields are read from it.
        key = Pbkdf2HmacSha3_256(passphrase, block, kPbkdf2Iterations);
    }

    std::vector<uint8_t> opened;
    const std::span<const uint8_t> sealed = all.subspan(kWalletHeaderBytes);
    // A wrong key and altered bytes both show up as a tag mismatch, hence one message for the two.
    if (!crypto::ChaCha20Poly1305Decrypt(key, nonce, block, sealed, &opened)) {
        last_error = "wallet decryption failed (wrong passphrase or corrupted file)";
        return false;
    }
    // Outputs are written from here on, so a failed read leaves the caller's payload and version
    // as they were. Without a receiver the plaintext is wiped instead of just freed.
    if (payload != nullptr) {
        SecureClear(*payload);
        *payload = std::move(opened);
    } else {
        SecureClear(opened);
    }
    if (version != nullptr) *version = file_version;
    file_digest = crypto::Sha3_256(file);
    last_error.clear();
    return true;
}

}  // namespace brivane::wallet
