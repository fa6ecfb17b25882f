#pragma once

#include <QDir>
#include <QString>

#include <asio/any_io_executor.hpp>

namespace muvelo {

// The child-rules window (with child rules, and empty), the child-rule form, and the rule export and
// import sheets in the current language, each "<what><suffix>.png" in `folder`, over a store of their
// own in memory; a re-scan would walk on `background`.
bool saveChildRuleScreenshots(const QDir& folder, const QString& suffix, asio::any_io_executor background);

} // namespace muvelo
