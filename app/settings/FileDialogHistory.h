#pragma once

// The state Qt's own file dialogs keep for every Qt program of the user, in QtProject.conf under the
// configuration folder (group "FileDialog": the folders last visited, the history, the sidebar's
// places). The file is shared with other programs: only the places inside the app's removed folders
// are forgotten, and the file itself stays.

#include <string>
#include <vector>

namespace muvelo {

struct FileDialogHistory {
    static constexpr const char* fileName = "QtProject.conf";

    // Forgets every remembered place in `configHome`/QtProject.conf that is one of `folders` or lies
    // inside one, but not inside one of `kept`. A file that is not there is not made. The number of
    // places forgotten, or -1 when the file could not be rewritten.
    static int forgetPlacesInside(const std::string& configHome, const std::vector<std::string>& folders,
                                  const std::vector<std::string>& kept = {});
};

} // namespace muvelo
