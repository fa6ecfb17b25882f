#include "app/rules/ScriptPackageSource.h"

#include "platform/runtime/Executor.h"
#include "platform/runtime/Task.h"

namespace muvelo {
namespace {

class ScannerScriptSource final : public ScriptPackageSource {
public:
    explicit ScannerScriptSource(ScriptPackageScanner scanner) : scanner_(std::move(scanner)) {}

    asio::awaitable<std::vector<ScannedScript>> scanAll() override {
        const ScriptPackageScanner* scanner = &scanner_;
        auto walkThere = [scanner]() -> asio::awaitable<std::vector<ScannedScript>> { co_return scanner->scanAll(); };
        auto there = platform::runtime::makeStrand(platform::runtime::Executor::shared().executor());
        co_return co_await platform::runtime::runOn(std::move(there), walkThere);
    }

private:
    ScriptPackageScanner scanner_;
};

} // namespace

std::unique_ptr<ScriptPackageSource> ScriptPackageSource::over(ScriptPackageScanner scanner) {
    return std::make_unique<ScannerScriptSource>(std::move(scanner));
}

} // namespace muvelo
