/*
 * Runs a script scan as a coroutine on a strand over a background executor and hands the result to
 * the awaiting caller. The factory at the end hides the concrete source behind its interface.
 */
#include "app/rules/ScriptPackageSource.h"

#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"

namespace muvelo {
namespace {

class ScannerScriptSource final : public ScriptPackageSource {
public:
    ScannerScriptSource(ScriptPackageScanner scanner, asio::any_io_executor background)
        : scanner_(std::move(scanner)), background_(std::move(background)) {}

    asio::awaitable<std::vector<ScannedScript>> scanAll() override {
        const ScriptPackageScanner* scanner = &scanner_;
        // The closure stays a named local because a coroutine lambda reads its captures from the
        // closure object, which must live until the walk ends. It points at a member, so this
        // source must outlive the awaited scan too.
        auto walkThere = [scanner]() -> asio::awaitable<std::vector<ScannedScript>> { co_return scanner->scanAll(); };
        auto there = platform::runtime::makeStrand(background_);
        co_return co_await platform::runtime::runOn(std::move(there), walkThere);
    }

private:
    ScriptPackageScanner scanner_;
    asio::any_io_executor background_;
};

} // namespace

std::unique_ptr<ScriptPackageSource> ScriptPackageSource::over(ScriptPackageScanner scanner, asio::any_io_executor background) {
    return std::make_unique<ScannerScriptSource>(std::move(scanner), std::move(background));
}

} // namespace muvelo
