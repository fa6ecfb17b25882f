#pragma once

// The full sentence of a failed latency test, as the detail popup shows it; a TLS failure is worded
// as the proxy editor's own check words it.

#include "app/shell/AppLanguage.h"
#include "app/testing/LatencyFailure.h"

#include <QString>

namespace muvelo {

QString latencyFailureMessage(const LatencyFailure& failure, AppLanguage::Case language);

} // namespace muvelo
