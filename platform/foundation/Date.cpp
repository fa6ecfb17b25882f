#include "platform/foundation/Date.h"

#include <chrono>

namespace muvelo {

Date Date::now() {
    auto since1970 = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
    return fromTimeIntervalSince1970(since1970.count());
}

} // namespace muvelo
