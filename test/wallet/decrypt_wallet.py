#!/usr/bin/env python3
"""Opens a wallet file without the node's code: Argon2id (libargon2 through the argon2 module)
over the salt and costs in the header, then ChaCha20 from block 1 over the ciphertext, after
checking the Poly1305 tag. Prints the payload's seed, next key index, default policy id and the
address texts, one item per line.

Usage: decrypt_wallet.py FILE PASSPHRASE
Exit status: 0 decrypted, 1 bad file or tag, 77 when the argon2 module is missing.
"""
import struct
import sys

try:
    from argon2.low_level import Type, hash_secret_raw
except ImportError:
    sys.exit(77)

MASK32 = 0xFFFFFFFF


def rotl(v, n):
    return ((v << n) & MASK32) | (v >> (32 - n))


def chacha20_block(key, counter, nonce):
    state = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    state += list(struct.unpack("<8I", key)) + [counter] + list(struct.unpack("<3I", nonce))
    x = state[:]

    def quarter(a, b, c, d):
        x[a] = (x[a] + x[b]) & MASK32; x[d] = rotl(x[d] ^ x[a], 16)
        x[c] = (x[c] + x[d]) & MASK32; x[b] = rotl(x[b] ^ x[c], 12)
        x[a] = (x[a] + x[b]) & MASK32; x[d] = rotl(x[d] ^ x[a], 8)
        x[c] = (x[c] + x[d]) & MASK32; x[b] = rotl(x[b] ^ x[c], 7)

    for _ in range(10):
        quarter(0, 4, 8, 12); quarter(1, 5, 9, 13); quarter(2, 6, 10, 14); quarter(3, 7, 11, 15)
        quarter(0, 5, 10, 15); quarter(1, 6, 11, 12); quarter(2, 7, 8, 13); quarter(3, 4, 9, 14)
    return struct.pack("<16I", *[(x[i] + state[i]) & MASK32 for i in range(16)])


def poly1305_tag(one_time_key, aad, ciphertext):
    # Full blocks carry the 2^128 term; a final partial block is zero-padded without it and
    # followed by one all-zero block, also without it; the lengths block carries it.
    r = int.from_bytes(one_time_key[:16], "little") & 0x0FFFFFFC0FFFFFFC0FFFFFFC0FFFFFFF
    s = int.from_bytes(one_time_key[16:32], "little")
    p = (1 << 130) - 5
    h = 0

    def absorb(block, high):
        nonlocal h
        h = ((h + int.from_bytes(block, "little") + ((1 << 128) if high else 0)) * r) % p

    for data in (aad, ciphertext):
        full = len(data) // 16 * 16
        for i in range(0, full, 16):
            absorb(data[i:i + 16], True)
        if full < len(data):
            absorb(data[full:].ljust(16, b"\0"), False)
            absorb(bytes(16), False)
    absorb(struct.pack("<QQ", len(aad), len(ciphertext)), True)
    return ((h + s) % (1 << 128)).to_bytes(16, "little")


def compact_size(buf, off):
    first = buf[off]
    if first < 253:
        return first, off + 1
    width = {253: 2, 254: 4, 255: 8}[first]
    return int.from_bytes(buf[off + 1:off + 1 + width], "little"), off + 1 + width


def main():
    path, passphrase = sys.argv[1], sys.argv[2].encode()
    data = open(path, "rb").read()
    magic, version, kdf_id = struct.unpack_from("<IHH", data, 0)
    block, nonce = data[8:40], data[40:52]
    (length,) = struct.unpack_from("<I", data, 52)
    if magic != 0x42574C54 or kdf_id != 1 or len(data) != 56 + length:
        return 1
    salt = block[:16]
    t_cost, m_cost, lanes = struct.unpack_from("<III", block, 16)
    key = hash_secret_raw(passphrase, salt, time_cost=t_cost, memory_cost=m_cost, parallelism=lanes,
                          hash_len=32, type=Type.ID, version=19)
    sealed, tag = data[56:56 + length - 16], data[56 + length - 16:]
    if poly1305_tag(chacha20_block(key, 0, nonce)[:32], block, sealed) != tag:
        return 1
    stream = b"".join(chacha20_block(key, 1 + i, nonce) for i in range((len(sealed) + 63) // 64))
    payload = bytes(a ^ b for a, b in zip(sealed, stream))

    seed = payload[:32]
    (next_index,) = struct.unpack_from("<I", payload, 32)
    policy = payload[36]
    print("version", version)
    print("seed", seed.hex())
    print("next_key_index", next_index)
    print("default_policy", policy)
    count, off = compact_size(payload, 37)
    for _ in range(count):
        (key_index,) = struct.unpack_from("<I", payload, off)
        text_len, off = compact_size(payload, off + 5)
        print("address", key_index, payload[off:off + text_len].decode())
        off += text_len
    return 0


if __name__ == "__main__":
    sys.exit(main())
