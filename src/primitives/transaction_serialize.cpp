#include "primitives/transaction_serialize.h"

#include <algorithm>
#include <utility>

#include "primitives/serialize.h"

namespace brivane::primitives {
namespace {

// ---- Writing -------------------------------------------------------------------------
// The layout is written once, as a template over its destination, so that the size
// computation cannot drift from the bytes actually produced.

class VectorSink {
public:
    explicit VectorSink(std::vector<uint8_t>& out) : out_(out) {}
    void Byte(uint8_t b) { out_.push_back(b); }
    void U32(uint32_t v) { WriteU32(out_, v); }
    void U64(uint64_t v) { WriteU64(out_, v); }
    void CompactSize(uint64_t v) { WriteCompactSize(out_, v); }
    void Raw(std::span<const uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

private:
    std::vector<uint8_t>& out_;
};

class CountingSink {
public:
    void Byte(uint8_t) { size_ += 1; }
    void U32(uint32_t) { size_ += 4; }
    void U64(uint64_t) { size_ += 8; }
    void CompactSize(uint64_t v) { size_ += CompactSizeLength(v); }
    void Raw(std::span<const uint8_t> bytes) { size_ += bytes.size(); }
    [[nodiscard]] uint64_t size() const { return size_; }

private:
    uint64_t size_ = 0;
};

constexpr uint8_t kWitnessMarker = 0x00;
constexpr uint8_t kWitnessFlag = 0x01;

template <typename Sink>
void PutBytes(Sink& sink, std::span<const uint8_t> bytes) {
    sink.CompactSize(bytes.size());
    sink.Raw(bytes);
}

template <typename Sink>
void PutTxIns(Sink& sink, std::span<const CTxIn> vin) {
    for (const CTxIn& in : vin) {
        sink.Raw(in.prevout.txid.span());
        sink.U32(in.prevout.index);
        PutBytes(sink, in.unlocking_descriptor);
        sink.U32(in.sequence);
    }
}

template <typename Sink>
void PutTxOuts(Sink& sink, std::span<const CTxOut> vout) {
    for (const CTxOut& out : vout) {
        sink.U64(out.value);
        PutBytes(sink, out.script_pubkey);
    }
}

template <typename Sink>
void PutWitnesses(Sink& sink, std::span<const CTxIn> vin) {
    for (const CTxIn& in : vin) {
        sink.CompactSize(in.witness.size());
        for (const std::vector<uint8_t>& item : in.witness) PutBytes(sink, item);
    }
}

template <typename Sink>
void PutTransaction(Sink& sink, const CTransaction& tx, bool with_witness) {
    const bool witness_layout = with_witness && tx.HasWitness();
    sink.U32(tx.version);
    if (witness_layout) {
        sink.Byte(kWitnessMarker);
        sink.Byte(kWitnessFlag);
    }
    sink.CompactSize(tx.vin.size());
    PutTxIns(sink, tx.vin);
    sink.CompactSize(tx.vout.size());
    PutTxOuts(sink, tx.vout);
    if (witness_layout) PutWitnesses(sink, tx.vin);
    sink.U32(tx.lock_time);
}

uint64_t SerializedLength(const CTransaction& tx, bool with_witness) {
    CountingSink counter;
    PutTransaction(counter, tx, with_witness);
    return counter.size();
}

// ---- Reading -------------------------------------------------------------------------

// Smallest encodings, used to bound a count against the bytes that remain before anything
// is reserved for it: an input is txid 32 + index 4 + empty descriptor 1 + sequence 4; an
// output is value 8 + empty script 1.
constexpr std::size_t kMinInputSize = 41;
constexpr std::size_t kMinOutputSize = 9;

enum class Layout {
    kPlain,    // no witness data
    kWitness,  // marker and flag after the version, stacks after the outputs
    kInline,   // old form: each stack between its input's descriptor and sequence
};

// Bounds-checked cursor over the buffer. Every read tests the bytes that remain first, so
// a length or count near 2^64 fails instead of wrapping around.
class Cursor {
public:
    Cursor(std::span<const uint8_t> buffer, std::size_t offset, bool legacy)
        : buffer_(buffer), offset_(offset), legacy_(legacy) {}

    [[nodiscard]] std::size_t offset() const { return offset_; }
    [[nodiscard]] std::size_t Remaining() const { return buffer_.size() - offset_; }

    bool Skip(std::size_t n) {
        if (n > Remaining()) return false;
        offset_ += n;
        return true;
    }
    bool U32(uint32_t* v) { return ReadU32(buffer_, offset_, v); }
    bool U64(uint64_t* v) { return ReadU64(buffer_, offset_, v); }
    bool Count(uint64_t* v) {
        return legacy_ ? ReadCompactSizeLenient(buffer_, offset_, v)
                       : ReadCompactSize(buffer_, offset_, v);
    }
    bool Hash(Hash256* h) {
        if (Remaining() < Hash256::kSize) return false;
        std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(offset_), Hash256::kSize,
                    h->begin());
        offset_ += Hash256::kSize;
        return true;
    }
    // A CompactSize length followed by that many bytes.
    bool Bytes(std::vector<uint8_t>* out) {
        uint64_t len = 0;
        if (!Count(&len) || len > Remaining()) return false;
        const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(offset_);
        out->assign(first, first + static_cast<std::ptrdiff_t>(len));
        offset_ += static_cast<std::size_t>(len);
        return true;
    }
    // A count of elements whose smallest encoding is `min_size` bytes, refused when that
    // many elements could not fit in what remains.
    bool BoundedCount(std::size_t min_size, uint64_t* v) {
        return Count(v) && *v <= Remaining() / min_size;
    }

private:
    std::span<const uint8_t> buffer_;
    std::size_t offset_;
    bool legacy_;
};

bool ReadWitnessStack(Cursor& c, std::vector<std::vector<uint8_t>>* stack) {
    uint64_t count = 0;
    // Every item takes at least its one-byte length, which bounds the count.
    if (!c.BoundedCount(1, &count) || count > kMaxWitnessItems) return false;
    ReserveForCount(*stack, count, c.Remaining());
    for (uint64_t i = 0; i < count; ++i) {
        if (!c.Bytes(&stack->emplace_back())) return false;
    }
    return true;
}

// Reads one transaction in `layout` from `start` into `*tx` (assumed default-constructed);
// on success `*end` is the offset after it. For kWitness the caller has checked the marker
// and flag bytes.
bool ReadInLayout(std::span<const uint8_t> buffer, std::size_t start, bool legacy, Layout layout,
                  CTransaction* tx, std::size_t* end) {
    Cursor c(buffer, start, legacy);
    if (!c.U32(&tx->version)) return false;
    if (layout == Layout::kWitness && !c.Skip(2)) return false;

    uint64_t n_in = 0;
    if (!c.BoundedCount(kMinInputSize, &n_in)) return false;
    if (layout == Layout::kWitness && n_in == 0) return false;
    ReserveForCount(tx->vin, n_in, c.Remaining());
    for (uint64_t i = 0; i < n_in; ++i) {
        CTxIn& in = tx->vin.emplace_back();
        if (!c.Hash(&in.prevout.txid) || !c.U32(&in.prevout.index) ||
            !c.Bytes(&in.unlocking_descriptor)) {
            return false;
        }
        if (layout == Layout::kInline && !ReadWitnessStack(c, &in.witness)) return false;
        if (!c.U32(&in.sequence)) return false;
    }

    uint64_t n_out = 0;
    if (!c.BoundedCount(kMinOutputSize, &n_out)) return false;
    ReserveForCount(tx->vout, n_out, c.Remaining());
    for (uint64_t i = 0; i < n_out; ++i) {
        CTxOut& out = tx->vout.emplace_back();
        if (!c.U64(&out.value) || !c.Bytes(&out.script_pubkey)) return false;
    }

    if (layout == Layout::kWitness) {
        for (CTxIn& in : tx->vin) {
            if (!ReadWitnessStack(c, &in.witness)) return false;
        }
    }

    if (!c.U32(&tx->lock_time)) return false;
    *end = c.offset();
    return true;
}

}  // namespace

void WriteTxIns(std::span<const CTxIn> vin, std::vector<uint8_t>& out) {
    VectorSink sink(out);
    PutTxIns(sink, vin);
}

void WriteTxOuts(std::span<const CTxOut> vout, std::vector<uint8_t>& out) {
    VectorSink sink(out);
    PutTxOuts(sink, vout);
}

void WriteWitnesses(std::span<const CTxIn> vin, std::vector<uint8_t>& out) {
    VectorSink sink(out);
    PutWitnesses(sink, vin);
}

void SerializeTransaction(const CTransaction& tx, std::vector<uint8_t>& out, bool with_witness) {
    // Sizing first costs one walk over the transaction and saves repeated regrowth of
    // `out`, which dominates for transactions with multi-kilobyte witness items. Growth
    // stays geometric so that appending many transactions to one buffer (a block) does not
    // reallocate on every call.
    const std::size_t needed = static_cast<std::size_t>(SerializedLength(tx, with_witness));
    if (out.capacity() - out.size() < needed) {
        out.reserve(std::max(out.size() + needed, 2 * out.capacity()));
    }
    VectorSink sink(out);
    PutTransaction(sink, tx, with_witness);
}

void SerializeTransactionNoWitness(const CTransaction& tx, std::vector<uint8_t>& out) {
    SerializeTransaction(tx, out, false);
}

bool DeserializeTransaction(std::span<const uint8_t> buffer, std::size_t& offset, CTransaction* tx,
                            bool allow_witness, bool inline_witness_fallback,
                            bool legacy_compact_size) {
    if (tx == nullptr || offset > buffer.size()) return false;
    const std::size_t start = offset;
    const bool may_try_inline = allow_witness && inline_witness_fallback;

    CTransaction parsed;
    std::size_t end = 0;
    bool ok = false;
    if (buffer.size() - start >= 6 && buffer[start + 4] == kWitnessMarker) {
        if (!allow_witness) return false;
        if (buffer[start + 5] == kWitnessFlag) {
            ok = ReadInLayout(buffer, start, legacy_compact_size, Layout::kWitness, &parsed, &end);
        } else if (!inline_witness_fallback) {
            return false;
        }
        // Otherwise an unknown flag byte: only the inline layout below can still match.
    } else {
        ok = ReadInLayout(buffer, start, legacy_compact_size, Layout::kPlain, &parsed, &end);
    }

    if (!ok) {
        if (!may_try_inline) return false;
        parsed = CTransaction{};
        if (!ReadInLayout(buffer, start, legacy_compact_size, Layout::kInline, &parsed, &end)) {
            return false;
        }
    }

    *tx = std::move(parsed);
    offset = end;
    return true;
}

SerializedSizes GetTransactionSizes(const CTransaction& tx) {
    SerializedSizes sizes;
    sizes.base = SerializedLength(tx, false);
    sizes.total = tx.HasWitness() ? SerializedLength(tx, true) : sizes.base;
    sizes.witness = sizes.total >= sizes.base ? sizes.total - sizes.base : 0;
    return sizes;
}

}  // namespace brivane::primitives
