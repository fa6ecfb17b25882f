#pragma once

// One note a program carries in its ELF headers (an owner name, a type, a description), read with a
// few bounded reads of the headers and the notes: never the whole file, however large the program.

#include "platform/foundation/Bytes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace muvelo::platform::system {

// The description of the first note of `owner` and `type` in the regular file at `path`: looked for in
// its note segments, then in its note sections (a note added to a linked program has a section only).
// None for a file that is no ELF file of either class or byte order, has no such note, or whose headers
// point outside it or past the bounds below. The open never waits (a FIFO answers none at once).
std::optional<Bytes> programNote(const std::string& path, std::string_view owner, std::uint32_t type);

// The most of a file the search reads: its header tables, and each note segment or section.
inline constexpr std::size_t programNoteTableLimit = 64u << 10;
inline constexpr std::size_t programNoteRegionLimit = 64u << 10;
inline constexpr std::size_t programNoteRegions = 32;

} // namespace muvelo::platform::system
