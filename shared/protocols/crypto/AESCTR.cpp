#include "shared/protocols/crypto/AESCTR.h"

#include <algorithm>

namespace muvelo {

using platform::crypto::ByteView;
using platform::crypto::Bytes;

AESCTR::AESCTR(platform::crypto::AESBlock cipher, ByteView counter) : cipher_(std::move(cipher)) {
    std::copy(counter.begin(), counter.end(), counter_.begin());
}

std::optional<AESCTR> AESCTR::init(ByteView key, ByteView counterBlock) {
    if ((key.size() != 16 && key.size() != 24 && key.size() != 32) || counterBlock.size() != 16) return std::nullopt;
    return AESCTR(platform::crypto::AESBlock(key), counterBlock);
}

void AESCTR::refill(std::size_t needed) {
    const std::size_t blocks = std::min((needed + 15) / 16, maximumBatchBlocks);
    platform::crypto::SecureBytes batch(blocks * 16);
    for (std::size_t b = 0; b < blocks; ++b) {
        std::copy(counter_.begin(), counter_.end(), batch.begin() + 16 * b);
        for (int i = 15; i >= 0 && ++counter_[i] == 0; --i) {
        }
    }
    cipher_.encrypt(batch.view(), batch.mutableView());
    buffered_ = std::move(batch);
    used_ = 0;
}

Bytes AESCTR::keystream(std::size_t count) {
    Bytes out;
    out.reserve(count);
    while (out.size() < count) {
        if (used_ == buffered_.size()) refill(count - out.size());
        const std::size_t take = std::min(count - out.size(), buffered_.size() - used_);
        out.insert(out.end(), buffered_.begin() + used_, buffered_.begin() + used_ + take);
        used_ += take;
    }
    return out;
}

} // namespace muvelo
