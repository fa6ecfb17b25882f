#pragma once

// What a screen reader says for a control whose own text does not say it (an icon-only button, a field
// whose label sits apart): a name and a description from the app's interface texts, said again in the
// new language whenever the language changes.

#include <string>
#include <string_view>

class QWidget;

namespace muvelo {

// `nameKey` and `descriptionKey` are localisation keys; an empty key leaves that text as it is.
void setAccessibleTexts(QWidget& widget, std::string_view nameKey, std::string_view descriptionKey = {});

} // namespace muvelo
