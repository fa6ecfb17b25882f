#pragma once

// A connection-log row kept in one run of bytes while it waits: in the connection log until the app
// reads it, and in a relay that may log its row again at its end (closed without an answer, refused
// by a layer) for the whole flow. The row's many strings and optionals cost several times its few
// present fields.

#include "shared/model/ConnectionLogDTO.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace muvelo {

std::string packConnectionRow(const ConnectionLogDTO& row);
// The row packConnectionRow was given.
ConnectionLogDTO unpackConnectionRow(std::string_view packed);

// A packed row that its copies share: a relay's row and the same row waiting in the log are one run
// of bytes, as an idle flow keeps its row for as long as it lasts. The bytes never change once
// packed, so copies may live on any threads.
class PackedConnectionRow {
public:
    PackedConnectionRow() noexcept = default;
    explicit PackedConnectionRow(const ConnectionLogDTO& row);
    PackedConnectionRow(const PackedConnectionRow& other) noexcept;
    PackedConnectionRow(PackedConnectionRow&& other) noexcept;
    PackedConnectionRow& operator=(PackedConnectionRow other) noexcept;
    ~PackedConnectionRow();

    // False for one made empty (or moved from).
    explicit operator bool() const noexcept { return block_ != nullptr; }
    std::string_view bytes() const noexcept;
    // The row it was made of; an empty one gives a row of defaults.
    ConnectionLogDTO unpack() const;

private:
    // The count of copies and the size, then the bytes, in one allocation.
    struct Block {
        std::atomic<std::uint32_t> references;
        std::uint32_t size;
    };
    void release() noexcept;

    Block* block_ = nullptr;
};

} // namespace muvelo
