#pragma once

// Where the script and package browser gets the installed scripts from, found off the main actor.

#include "app/rules/ScriptPackageScanner.h"

#include <asio/awaitable.hpp>

#include <vector>

namespace muvelo {

class ScriptPackageSource {
public:
    virtual ~ScriptPackageSource() = default;
    virtual asio::awaitable<std::vector<ScannedScript>> scanAll() = 0;
};

} // namespace muvelo
