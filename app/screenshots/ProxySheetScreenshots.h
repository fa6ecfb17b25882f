#pragma once

#include <QString>

#include <asio/any_io_executor.hpp>

class QDir;

namespace muvelo {

// The proxy sheet's pictures in the current language: adding a SOCKS5 proxy, editing a stored one, a
// shown problem, the protocol sections of stored proxies, and the add sheet of every kind, each
// "<what><suffix>.png" in `folder`, over a store of their own in memory.
bool saveProxySheetScreenshots(const QDir& folder, const QString& suffix, asio::any_io_executor background);

} // namespace muvelo
