#pragma once

// Where the script and package browser gets the installed scripts from, found off the main actor.

#include "app/rules/ScriptPackageScanner.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>
#include <vector>

namespace muvelo {

class ScriptPackageSource {
public:
    virtual ~ScriptPackageSource() = default;
    virtual asio::awaitable<std::vector<ScannedScript>> scanAll() = 0;

    // The scanner's answers, its walk one work item on the concurrent executor `background`, the caller
    // resumed on its own executor.
    static std::unique_ptr<ScriptPackageSource> over(ScriptPackageScanner scanner, asio::any_io_executor background);
};

} // namespace muvelo
