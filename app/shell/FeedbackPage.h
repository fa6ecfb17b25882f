#pragma once

// The feedback page: the new-issue form of the maker's issue tracker, opened in the default browser
// with the report's first text filled in: what the maker asks and the versions of the app and the
// system (nothing of the configuration).

#include <QUrl>

#include <optional>
#include <string>
#include <string_view>

namespace muvelo {

// The issue tracker's new-issue page; it takes the report text in its "body" parameter.
inline constexpr const char* feedbackPageAddress = "https://github.com/ravik/muvelo/issues/new";

// The report text, line feeds between its lines and none after the last; a missing version reads
// "unknown", a missing build "?".
std::string feedbackReportText(const std::optional<std::string>& version, const std::optional<std::string>& build,
                               std::string_view systemVersion);
// The report of this app on this system: the version it was built as (it has no build number) and the
// kernel's release.
std::string feedbackReportText();
// A kernel release ("6.1.0-18-amd64", "5.15") as major, minor and patch numbers ("6.1.0", "5.15.0"); a
// part it lacks is 0.
std::string systemVersionText(std::string_view kernelRelease);

// The page with `reportText` as its only query item "body"; empty when the address is not well formed.
QUrl feedbackPageURL(const std::string& reportText);

} // namespace muvelo
