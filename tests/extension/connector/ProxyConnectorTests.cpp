// The connector's settle step, deadline wording and the table of layer records.

#include "extension/connector/ProxyConnector.h"
#include "platform/net/testing/FakeConnection.h"
#include "shared/network/OutboundInterfaceError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

namespace muvelo {
namespace {

namespace net = platform::net;
using Settlement = ProxyConnector::Settlement;

std::string connectorFailureText(const std::optional<Settlement>& s) {
    if (!s) return "none";
    if (std::holds_alternative<Settlement::Ready>(s->value)) return "ready";
    if (auto* w = std::get_if<Settlement::StillWaiting>(&s->value)) return "waiting " + w->error.readableText();
    try {
        std::rethrow_exception(std::get<Settlement::Failure>(s->value).error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(ProxyConnector, SettleStep) {
    using S = net::ConnectionState;
    const std::string refused = net::NWError::posix(ECONNREFUSED).readableText();
    struct Row {
        const char* name;
        S state;
        std::optional<std::string> interface;
        bool wasOnPath;
        std::string expected;
    };
    const Row rows[] = {
        {"ready", S::ready(), std::nullopt, false, "ready"},
        {"preparing", S::preparing(), std::nullopt, false, "none"},
        {"cancelled", S::cancelled(), std::nullopt, false, "Proxy connection was cancelled"},
        {"failed", S::failed(net::NWError::posix(ECONNREFUSED)), std::nullopt, false, "The connection failed: " + refused},
        {"waiting refused fails at once", S::waiting(net::NWError::posix(ECONNREFUSED)), std::nullopt, false,
         "The connection failed: " + refused},
        {"waiting on a TLS error fails at once", S::waiting(net::NWError::tls(-9808)), std::nullopt, false,
         "The connection failed: TLS error -9808 (the server's certificate did not pass verification)"},
        {"interface off the path is gone", S::waiting(net::NWError::posix(ENETDOWN)), std::string("wg0"), false,
         "The network interface wg0 is not available."},
        {"interface on the path keeps waiting", S::waiting(net::NWError::posix(ENETDOWN)), std::string("wg0"), true,
         "waiting " + net::NWError::posix(ENETDOWN).readableText()},
        {"no interface keeps waiting", S::waiting(net::NWError::dns(-65554)), std::nullopt, false,
         "waiting the proxy host could not be resolved"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(connectorFailureText(ProxyConnector::settleState(r.state, r.interface, r.wasOnPath)), r.expected);
    }
}

TEST(ProxyConnector, DeadlineWording) {
    auto text = [](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            return std::string(x.what());
        }
    };
    EXPECT_EQ(text(ProxyConnector::deadlineFailure(std::nullopt, std::nullopt)), "Proxy connection timeout");
    EXPECT_EQ(text(ProxyConnector::deadlineFailure(net::NWError::posix(ENETDOWN), std::string("wg0"))),
              "The network interface wg0 is not available.");
    EXPECT_EQ(text(ProxyConnector::deadlineFailure(net::NWError::posix(ENETDOWN), std::nullopt)),
              "The connection failed: " + net::NWError::posix(ENETDOWN).readableText());
}

TEST(ProxyConnector, LayerRecordsLiveWithTheirConnection) {
    auto& table = ProxyConnector::layerRecords();
    auto connection = std::make_shared<net::testing::FakeConnection>();
    std::shared_ptr<net::Connection> asConnection = connection;
    auto record = std::make_shared<ProxyLayerRecord>();
    EXPECT_EQ(table.record(asConnection), nullptr);
    table.setRecord(record, asConnection);
    EXPECT_EQ(table.record(asConnection), record);
    std::weak_ptr<ProxyLayerRecord> weakRecord = record;
    record.reset();
    connection.reset();
    asConnection.reset();
    // The next store drops entries whose connection has gone, and with them their records.
    auto other = std::shared_ptr<net::Connection>(std::make_shared<net::testing::FakeConnection>());
    table.setRecord(std::make_shared<ProxyLayerRecord>(), other);
    EXPECT_TRUE(weakRecord.expired());
    // Taken, a record is its taker's alone: the entry goes while the connection lives on.
    std::weak_ptr<ProxyLayerRecord> weakOther = table.record(other);
    EXPECT_EQ(table.takeRecord(other).get(), weakOther.lock().get());
    EXPECT_TRUE(weakOther.expired());
    EXPECT_EQ(table.record(other), nullptr);
    EXPECT_EQ(table.takeRecord(other), nullptr);
}

TEST(ProxyLayerRecord, KeepsTheFirstFailure) {
    int calls = 0;
    std::string seen;
    ProxyLayerRecord record([&](std::exception_ptr e) {
        ++calls;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            seen = x.what();
        }
    });
    record.recordFailure(std::make_exception_ptr(std::runtime_error("first")));
    record.recordFailure(std::make_exception_ptr(std::runtime_error("second")));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, "first");
    ProxyLayerRecord silent;
    silent.recordFailure(std::make_exception_ptr(std::runtime_error("only")));
    EXPECT_TRUE(silent.storedFailure());
}

// The records of one proxy's connections share its note, each failure still told once through it;
// once no record holds the note it goes, and the next connection's record gets a new one.
TEST(ProxyConnector, TheRecordsOfAProxysConnectionsShareItsFailureNoteWhileAnyHoldsIt) {
    auto& notes = ProxyConnector::failureNotes();
    int made = 0;
    std::vector<std::string> told;
    const auto make = [&]() -> ProxyLayerRecord::FailureHandler {
        ++made;
        return [&told](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                told.push_back(x.what());
            }
        };
    };
    const std::string key = "test note\nshared proxy";
    auto first = std::make_shared<ProxyLayerRecord>(notes.note(key, make));
    auto second = std::make_shared<ProxyLayerRecord>(notes.note(key, make));
    auto otherProxy = std::make_shared<ProxyLayerRecord>(notes.note(key + " 2", make));
    EXPECT_EQ(made, 2);
    first->recordFailure(std::make_exception_ptr(std::runtime_error("first")));
    second->recordFailure(std::make_exception_ptr(std::runtime_error("second")));
    second->recordFailure(std::make_exception_ptr(std::runtime_error("again")));
    EXPECT_EQ(told, (std::vector<std::string>{"first", "second"}));
    first.reset();
    second.reset();
    auto later = std::make_shared<ProxyLayerRecord>(notes.note(key, make));
    EXPECT_EQ(made, 3);
    later->recordFailure(std::make_exception_ptr(std::runtime_error("later")));
    EXPECT_EQ(told.back(), "later");
}

} // namespace
} // namespace muvelo
