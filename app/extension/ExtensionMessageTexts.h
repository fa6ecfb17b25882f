#pragma once

// The texts a user reads about a failed start or an extension error, in the app's chosen language. The
// English texts are built where the failure is known (they also go to the log); here the same sentences
// are made again from their catalogue keys, with the seconds and the system's own words put in as they
// came.

#include "app/extension/ExtensionStartFailure.h"
#include "app/shell/AppLanguage.h"

#include <QString>

#include <string>

namespace muvelo {

// The start failure's userMessage(), in `language`.
QString localizedStartFailureMessage(const ExtensionStartFailure& failure, AppLanguage::Case language);

// An extension state's message or an extension error's text, in `language`: a catalogue text as a
// whole, or a known beginning ("Failed to start proxy: ") with the technical cause after it kept as it
// came; any other text as it came.
QString localizedExtensionMessage(const std::string& message, AppLanguage::Case language);

} // namespace muvelo
