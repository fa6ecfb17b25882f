#pragma once

// Header-only; include as "tests/support/PrivateUserFolders.h". Points the user's XDG data, config,
// state and cache folders of the whole test program at a folder of its own before main runs, so that
// the app's user defaults, stores and secret file store never touch the user's own. The runtime folder
// is left alone.

#include "tests/support/ProcessSweep.h"
#include "tests/support/TempDir.h"

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace muvelo::testsupport {

inline const std::string& privateUserFolders() {
    static const std::string root = [] {
        std::string made = makeTestFolder("muvelo-user-");
        for (const char* name : {"data", "config", "state", "cache"}) {
            std::filesystem::create_directory(made + "/" + name);
            std::filesystem::permissions(made + "/" + name, std::filesystem::perms::owner_all);
        }
        ::setenv("XDG_DATA_HOME", (made + "/data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (made + "/config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (made + "/state").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (made + "/cache").c_str(), 1);
        // Gone with the program, whichever way main returns; and so is what the program started over these
        // folders and left running (a MuveloCore that an app under test brought back after its case ended,
        // detached from the program as the app's host is).
        static struct Cleanup {
            std::string path;
            ~Cleanup() {
                killProcessesWithEnvironment("XDG_STATE_HOME=" + path + "/state");
                std::error_code ignored;
                std::filesystem::remove_all(path, ignored);
            }
        } cleanup{made};
        return made;
    }();
    return root;
}

// Made while the program starts, in every program that includes this header.
inline const bool privateUserFoldersInstalled = !privateUserFolders().empty();

} // namespace muvelo::testsupport
