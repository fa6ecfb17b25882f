#pragma once

// What the proxy sheet's tests share: a main actor on virtual time, an in-memory store that the sheet
// saves into, the TLS preflight and host-key check answering as the test sets them (and recording
// what they were asked), activity titles, files chosen from a list, and models made with one line.

#include "app/activity/ActivityLogger.h"
#include "app/entities/DirectEntryProfile.h"
#include "app/entities/ProxyServerProfile.h"
#include "app/proxies/KeyMaterialField.h"
#include "app/proxies/ProxyFormModel.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/runtime/MainQueue.h"
#include "platform/runtime/testing/VirtualTimeExecutor.h"
#include "tests/support/QtApplication.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::proxysheettest {

using platform::store::ModelContext;

struct ProxySheetFixture : ::testing::Test, ProxyFormServices, EditingEnvironment, ProxyEditingService::Dependencies {
    platform::runtime::testing::VirtualTimeExecutor vt;
    std::shared_ptr<ModelContainer> container = PersistenceStack::inMemoryContainer(ConfigurationMigrationPlan::plan());
    std::shared_ptr<ModelContainer> activity = PersistenceStack::inMemoryContainer(LogMigrationPlan::plan());
    std::vector<std::string> checks;  // the preflight and host-key checks asked, in order
    std::vector<std::string> activities;
    std::optional<TLSPreflightFailure> preflightAnswer;
    ProxyFormHostKeyCheck hostKeyAnswer;
    std::optional<std::string> saveFailure;

    void SetUp() override {
        testsupport::qtApplication();
        MainActor::install(MainActor(vt.executor(), vt.clock()));
    }
    void TearDown() override {
        vt.runUntilIdle();
        MainActor::install(MainActor(platform::runtime::MainQueue::executor(), platform::runtime::Clock::system()));
    }

    // ---- ProxyFormServices ----
    ModelContext& context() override { return container->mainContext(); }
    ProxyEditingService::Dependencies& editing() override { return *this; }
    asio::awaitable<std::optional<TLSPreflightFailure>> tlsPreflight(ProxyDraft draft, std::optional<ProxyServerProfile>) override {
        checks.push_back("preflight " + draft.name);
        co_return preflightAnswer;
    }
    asio::awaitable<ProxyFormHostKeyCheck> hostKeyCheck(ProxyDraft draft, std::optional<ProxyServerProfile>) override {
        checks.push_back("host key " + draft.name);
        co_return hostKeyAnswer;
    }
    // The test's rows keep their passwords in the records.
    ProxyServerProfile::KeychainPasswordReader secretStorePasswords() override { return {}; }
    // ---- EditingEnvironment ----
    void save(ModelContext& context) override {
        if (saveFailure) throw EditingSaveFailure(*saveFailure);
        context.save();
    }
    void recordActivity(ActivityLogCategory, const std::string& title, const std::optional<std::string>&) override {
        activities.push_back(title);
    }
    PushTask startPush(ExtensionPush, ModelContext&) override {
        return PushTask::spawn(vt.executor(), []() -> asio::awaitable<void> { co_return; });
    }
    Date now() override { return vt.clock().wallNow(); }
    void activeConfigurationEdited() override {}
    // ---- Dependencies ----
    EditingEnvironment& environment() override { return *this; }
    void savePassword(const std::string& password, const ProxyServerProfile& profile) override { profile.setPassword(password); }
    void deletePassword(const UUID&) override {}
    std::optional<UUID> discoveryFallbackProxyID() override { return std::nullopt; }
    std::optional<std::string> readStoredPassword(const ProxyServerProfile& profile) override { return profile.readPassword({}); }
    std::string entrySummary(const ProxyDraft& draft) override { return draft.name; }
    std::string changeSummary(const ProxyDraft&, const ProxyDraft& after) override { return after.name; }

    ProxyServerProfile stored(const std::string& name, ProxyType type, const std::string& host, std::int64_t port) {
        ProxyServerProfile::Values values;
        values.name = name;
        values.type = type;
        values.host = host;
        values.port = port;
        values.createdAt = Date{10};
        values.updatedAt = Date{20};
        auto proxy = ProxyServerProfile::insert(context(), values);
        context().save();
        return proxy;
    }

    // An HTTPS proxy stored with an ECDSA P-256 client identity whose certificate has no name of its own.
    ProxyServerProfile storedWithClientIdentity(const std::string& name) {
        ProxyServerProfile proxy = stored(name, ProxyType::https, "mtls.example", 443);
        ProxyTLSOptions tls;
        ProxyKeyMaterial identity;
        identity.kind = ProxyKeyMaterial::Kind::p256;
        identity.privateKey = Bytes(97, 4);
        identity.certificateChain = {Bytes{0x30, 0x00}};
        tls.clientIdentity = identity;
        proxy.setTLSOptions(tls);
        context().save();
        return proxy;
    }

    // The sheet's model as the presenter makes it; key files are read on the virtual-time executor, as
    // on a background one.
    std::unique_ptr<ProxyFormModel> model(ProxyFormState::Mode mode = ProxyFormState::Mode::add()) {
        return std::make_unique<ProxyFormModel>(std::move(mode), *this, vt.executor());
    }
    std::unique_ptr<ProxyFormModel> editing(const ProxyServerProfile& proxy) {
        return model(ProxyFormState::Mode::edit(ProxyPageEntry::server(proxy)));
    }

    // Files as a list the test sets.
    struct ListedFiles final : KeyFileChooser {
        std::vector<std::string> paths;
        std::vector<std::string> choose(QWidget*, bool, const std::optional<std::string>&) override { return paths; }
    } files;

    std::vector<std::string> storedNames() {
        std::vector<std::string> names;
        for (const auto& proxy : ProxyServerProfile::fetchAll(context())) names.push_back(proxy.name());
        return names;
    }
};

} // namespace muvelo::proxysheettest
