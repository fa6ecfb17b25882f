// Walks arbitrary bytes as DER, descending into every element the reader gives. Besides staying in
// bounds: each element's encoding is a piece of the input that starts with its tag, the walk never
// goes deeper than the reader's limit, and an INTEGER read and written again reads the same.
#include "shared/protocols/crypto/DER.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using muvelo::DERReader;

void check(bool condition) {
    if (!condition) std::abort();
}

void walk(DERReader reader, const uint8_t* data, std::size_t size, int depth) {
    check(depth <= DERReader::maximumDepth);
    for (int i = 0; i < 64; ++i) {
        DERReader probe = reader;
        if (auto magnitude = probe.readInteger()) {
            DERReader again(DERReader::encodeInteger(*magnitude));
            check(again.readInteger() == magnitude);
        }
        auto element = reader.next();
        if (!element) return;
        check(!element->encoding.empty() && element->encoding.size() <= size);
        check(element->encoding.front() == element->tag);
        check(std::search(data, data + size, element->encoding.begin(), element->encoding.end()) != data + size);
        walk(element->contents, data, size, depth + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    walk(DERReader(muvelo::platform::crypto::Bytes(data, data + size)), data, size, 0);
    return 0;
}
