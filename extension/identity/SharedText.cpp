/*
 * Prints a text in quotes, so the text "none" differs from an absent one.
 */
#include "extension/identity/SharedText.h"

#include <ostream>

namespace muvelo {

std::ostream& operator<<(std::ostream& out, const SharedText& text) {
    if (!text) return out << "none";
    return out << '"' << *text << '"';
}

} // namespace muvelo
