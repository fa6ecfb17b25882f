#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace muvelo {

// The host name of the first server_name extension of a TLS ClientHello record, read from a flow's
// first bytes (offset 0 is the record's content type). The bytes come from any app: every byte is
// checked to lie inside the buffer before it is read, and a record that is cut short, is not a
// handshake ClientHello, or carries no host_name first in its server_name extension gives none.
// Only what the walk needs is checked: record and handshake lengths and versions are not.
std::optional<std::string> sniServerNameFromClientHello(std::span<const std::uint8_t> buffer);

// The first name of a server_name extension whose body starts at `offset`: none unless it is a
// host_name that lies wholly inside the buffer and is valid UTF-8 (a zero-length name is "").
std::optional<std::string> sniServerNameFromExtensions(std::span<const std::uint8_t> buffer, std::size_t offset);

} // namespace muvelo
