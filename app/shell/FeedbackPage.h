#pragma once

namespace muvelo {

// Opens the new-issue page of the maker's issue tracker in the default browser, with the text
// filled in with what the maker needs to know of the system (versions only: nothing of the
// configuration). Nothing opens when the address cannot be formed.
void openFeedbackPage();

// The issue tracker's new-issue page.
inline constexpr const char* feedbackPageAddress = "https://github.com/ravik/muvelo/issues/new";

} // namespace muvelo
