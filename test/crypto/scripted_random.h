#ifndef BRIVANE_TEST_CRYPTO_SCRIPTED_RANDOM_H
#define BRIVANE_TEST_CRYPTO_SCRIPTED_RANDOM_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "crypto/pq_backend.h"

namespace brivane::test {

// Feeds the backend a fixed byte script on the installing thread and records the size of
// every request, so tests can pin both the answers and how much randomness an operation draws.
// Past the end of the script it serves zero bytes (the recorded sizes show the overrun).
class ScriptedRandom {
public:
    explicit ScriptedRandom(std::vector<uint8_t> script)
        : script_(std::move(script)), source_(&ScriptedRandom::Fill, this) {}
    ScriptedRandom(const ScriptedRandom&) = delete;
    ScriptedRandom& operator=(const ScriptedRandom&) = delete;

    [[nodiscard]] const std::vector<std::size_t>& requests() const { return requests_; }

private:
    static void Fill(void* context, uint8_t* out, std::size_t n) {
        auto* self = static_cast<ScriptedRandom*>(context);
        self->requests_.push_back(n);
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = self->position_ < self->script_.size() ? self->script_[self->position_++] : 0;
        }
    }

    std::vector<uint8_t> script_;
    std::size_t position_ = 0;
    std::vector<std::size_t> requests_;
    crypto::pq_backend::ScopedRandomSource source_;  // last: installed once the script is ready
};

}  // namespace brivane::test

#endif  // BRIVANE_TEST_CRYPTO_SCRIPTED_RANDOM_H
