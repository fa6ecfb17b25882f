#include "app/proxies/ProxyEditingService.h"

#include "app/entities/KeychainService.h"
#include "app/entities/OutboundDirectory.h"
#include "app/proxies/ProxyDraftStorage.h"
#include "app/proxies/editing/ProxyUsageQuery.h"
#include "app/shell/AppLog.h"
#include "app/shell/MainActor.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/StoredValues.h"
#include "shared/model/OutboundReference.h"
#include "shared/options/OptionText.h"
#include "shared/protocols/ssh/SSHHostKeyPin.h"
#include "shared/protocols/vless/V2RayUserID.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace muvelo {

using platform::store::FetchDescriptor;
using platform::store::ModelContext;
using ProxyEditFailure = ProxyEditingService::Failure;
using ProxyFrontProblem = ProxyEditingService::FrontProxyProblem;

namespace {

// Pending changes of the context are saved first, so that a rollback takes back only this edit; a
// failure of that save shows again in the edit's own save.
void proxyEditSavePending(ModelContext& context, EditingEnvironment& environment) {
    if (!context.hasChanges()) return;
    try {
        environment.save(context);
    } catch (const std::exception&) {
    }
}

void proxyEditFinalSave(ModelContext& context, EditingEnvironment& environment) {
    try {
        environment.save(context);
    } catch (const std::exception& error) {
        context.rollback();
        throw EditingSaveFailure(error.what());
    }
}

Date proxyEditNow() { return MainActor::current().clock().wallNow(); }

bool isDirect(const ProxyPageEntry& entry) { return std::holds_alternative<DirectEntryProfile>(entry.record); }

std::string activityTitle(bool direct, const std::string& name, const char* verb) {
    return std::string(direct ? "Direct Entry" : "Proxy") + " \"" + name + "\" " + verb;
}

// Vmess and VLESS passwords are user ids; every other kind's must be a key its Shadowsocks method takes.
void checkPasswordFormat(const ProxyDraft& draft, const std::string& password) {
    if (draft.type == ProxyType::vmess || draft.type == ProxyType::vless) {
        if (!V2RayUserID::fromText(password)) throw ProxyEditFailure::invalid(ProxyDraft::Problem::Case::invalidUserID);
        return;
    }
    if (!draft.acceptsShadowsocksKey(password)) throw ProxyEditFailure::invalid(ProxyDraft::Problem::shadowsocksKey(draft.shadowsocks.method));
}

// Walks front proxies and group members from `start`; true when `own` is reached. The visited set ends
// loops that do not pass through `own`.
bool leadsBackTo(const UUID& start, const UUID& own, const std::map<UUID, std::optional<UUID>>& fronts,
                 const std::map<UUID, std::vector<UUID>>& groups) {
    std::vector<UUID> stack{start};
    std::set<UUID> visited;
    while (!stack.empty()) {
        const UUID id = stack.back();
        stack.pop_back();
        if (id == own) return true;
        if (!visited.insert(id).second) continue;
        if (auto group = groups.find(id); group != groups.end()) {
            stack.insert(stack.end(), group->second.begin(), group->second.end());
        } else if (auto front = fronts.find(id); front != fronts.end() && front->second) {
            stack.push_back(*front->second);
        }
    }
    return false;
}

std::vector<UUID> groupMemberEntries(const platform::store::ModelObject& group) {
    std::vector<UUID> ids;
    const std::string* text = stored::storedText(group, "members");
    for (const OutboundReference& member : OutboundReference::list(text ? std::optional<std::string_view>(*text) : std::nullopt)) {
        if (auto id = member.entryID()) ids.push_back(*id);
    }
    return ids;
}

bool cannotTakeFrontProxy(const ProxyTransportEndpoint& endpoint) {
    if (endpoint.transport().isQUIC()) return true;
    const auto download = endpoint.xhttpDownloadEndpoint();
    return download && download->transport().isQUIC();
}

} // namespace

// ---- Texts ----

QString ProxyFrontProblem::message(AppLanguage::Case language) const {
    const QString shownName = QString::fromStdString(name);
    switch (kind) {
    case Case::unknown: return AppLanguage::localized("The front proxy no longer exists. Choose another one.", language);
    case Case::notProxyOrGroup:
        return AppLanguage::localized("\u201C%1\u201D can't be a front proxy. Choose another one.", language).arg(shownName);
    case Case::cycle:
        return AppLanguage::localized("\u201C%1\u201D leads back to this proxy, so it can't be its front proxy. Choose another one.", language)
            .arg(shownName);
    case Case::unsupportedType:
        return AppLanguage::localized("This type opens a QUIC connection of its own, so it can't go through a front proxy.", language);
    case Case::sshHostKeyRequired:
        return AppLanguage::localized(
            "Through a front proxy, Muvelo doesn't fetch the host key. Enter the server's host key, or turn on Don't Verify Host Key.",
            language);
    }
    return {};
}

ProxyEditFailure ProxyEditFailure::invalid(ProxyDraft::Problem problem) {
    ProxyEditFailure failure(Case::invalid, "The proxy's settings are not complete.");
    failure.problem_ = std::move(problem);
    return failure;
}

ProxyEditFailure ProxyEditFailure::nameTaken(ExistingObject existing) {
    ProxyEditFailure failure(Case::nameTaken, "A proxy named \"" + existing.name + "\" already exists. Choose another name.");
    failure.existing_ = std::move(existing);
    return failure;
}

ProxyEditFailure ProxyEditFailure::inUse(ProxyUsage usage) {
    ProxyEditFailure failure(Case::inUse, usage.message(AppLanguage::english).toStdString());
    failure.usage_ = std::move(usage);
    return failure;
}

ProxyEditFailure ProxyEditFailure::keychain(std::string description) {
    ProxyEditFailure failure(Case::keychain, "The Keychain did not keep the password. Unlock the login keychain, then try again.");
    failure.description_ = std::move(description);
    return failure;
}

ProxyEditFailure ProxyEditFailure::frontProxy(ProxyFrontProblem problem) {
    ProxyEditFailure failure(Case::frontProxy, problem.message(AppLanguage::english).toStdString());
    failure.front_ = std::move(problem);
    return failure;
}

ProxyEditFailure ProxyEditFailure::secretLocked() {
    return Failure(Case::secretLocked, "This change needs the saved password, which is locked in the secret store. Unlock the "
                                       "secret store, then try again.");
}

ProxyEditFailure ProxyEditFailure::kindChange() { return Failure(Case::kindChange, "A proxy cannot become a direct entry, nor the other way round."); }

// ---- The standard passwords ----

void ProxyEditingService::StandardPasswords::savePassword(const std::string& password, const ProxyServerProfile& profile) {
    if (password.empty()) return;
    profile.setPassword(password);
    profile.setPasswordKeychainMigrated(false);
}

void ProxyEditingService::StandardPasswords::deletePassword(const UUID& proxy) {
    try {
        keychain_.deletePassword(proxy);
    } catch (const std::exception& error) {
        AppLog::data().error(std::string("Could not delete a proxy's password from the Keychain: ") + error.what());
    }
}

std::optional<std::string> ProxyEditingService::StandardPasswords::readStoredPassword(const ProxyServerProfile& profile) {
    try {
        return profile.readPassword([this](const UUID& id) { return keychain_.password(id); });
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---- Checks ----

bool ProxyEditingService::hasStoredPassword(const ProxyServerProfile& profile) {
    if (profile.password()) return true;
    // Locked in the secret store, it is there all the same.
    if (profile.object()->isUnopened("password")) return true;
    return profile.passwordKeychainMigrated().value_or(false);
}

ProxyDraft ProxyEditingService::withLockedSecretsKept(ProxyDraft draft, const std::vector<std::string>& locked) {
    const auto isLocked = [&](std::string_view property) { return std::find(locked.begin(), locked.end(), property) != locked.end(); };
    // Stand-ins only for the checks: nothing here is ever saved.
    if (isLocked("shadowTLSPassword") && draft.shadowsocks.shadowTLS && draft.shadowsocks.shadowTLS->password.empty()) {
        draft.shadowsocks.shadowTLS->password = "locked";
    }
    if (isLocked("hysteria2ObfuscationPassword") && draft.hysteria2.obfuscation && draft.hysteria2.obfuscationPassword.empty()) {
        draft.hysteria2.obfuscationPassword = "locked";
    }
    return draft;
}

void ProxyEditingService::checkSSHCredentials(const ProxyDraft& draft, bool hasPassword) {
    if (draft.kind != ProxyDraft::Kind::proxy || draft.type != ProxyType::ssh) return;
    if (draft.ssh.privateKey || hasPassword) return;
    throw ProxyEditFailure::invalid(ProxyDraft::Problem::Case::sshCredentialsMissing);
}

void ProxyEditingService::checkNameAvailable(const std::string& name, const std::optional<UUID>& leaving, ModelContext& context) {
    const OutboundDirectory directory = OutboundDirectory::fetch(context);
    for (const auto* list : {&directory.groups, &directory.proxies}) {
        for (const OutboundDirectory::Entry& entry : *list) {
            if (leaving && entry.id == *leaving) continue;
            if (optiontext::trimmed(entry.name, optiontext::Blanks::spacesAndTabs) == name) throw ProxyEditFailure::nameTaken({entry.id, entry.name});
        }
    }
}

void ProxyEditingService::checkFrontProxy(const ProxyDraft& given, const std::optional<UUID>& own, ModelContext& context) {
    const ProxyDraft draft = given.normalized();
    if (draft.kind == ProxyDraft::Kind::direct || !draft.frontProxyID) return;
    const UUID frontID = *draft.frontProxyID;
    const OutboundDirectory directory = OutboundDirectory::fetch(context);
    const auto findIn = [&frontID](const std::vector<OutboundDirectory::Entry>& list) {
        return std::find_if(list.begin(), list.end(), [&frontID](const OutboundDirectory::Entry& e) { return e.id == frontID; });
    };
    const OutboundDirectory::Entry* front = nullptr;
    if (auto found = findIn(directory.proxies); found != directory.proxies.end()) front = &*found;
    else if (auto group = findIn(directory.groups); group != directory.groups.end()) front = &*group;
    if (!front) throw ProxyEditFailure::frontProxy(ProxyFrontProblem::unknown(frontID));
    if (front->kind.kind != ProxyEntryKind::proxy && front->kind.kind != ProxyEntryKind::group)
        throw ProxyEditFailure::frontProxy(ProxyFrontProblem::notProxyOrGroup(front->name));

    if (own) {
        std::map<UUID, std::optional<UUID>> fronts;
        for (const ProxyServerProfile& proxy : ProxyServerProfile::fetchAll(context)) fronts[proxy.id()] = proxy.frontProxyID();
        std::map<UUID, std::vector<UUID>> groups;
        for (const auto& group : context.fetch(FetchDescriptor(ConfigurationModel::proxyGroupProfile)))
            groups[group->id()] = groupMemberEntries(*group);
        if (leadsBackTo(frontID, *own, fronts, groups)) throw ProxyEditFailure::frontProxy(ProxyFrontProblem::cycle(front->name));
    }

    const ProxyTransportEndpoint endpoint = draft.transportEndpoint();
    if (cannotTakeFrontProxy(endpoint)) throw ProxyEditFailure::frontProxy(ProxyFrontProblem::unsupportedType(draft.type));
    if (endpoint.ssh) {
        const bool pinned = !SSHHostKeyPin::parseList(endpoint.ssh->hostKeys).empty();
        if (!pinned && !endpoint.ssh->acceptsAnyHostKey) throw ProxyEditFailure::frontProxy(ProxyFrontProblem::sshHostKeyRequired());
    }
}

// ---- Writing ----

void ProxyEditingService::writeOptions(const ProxyDraft& draft, const ProxyServerProfile& profile) {
    writeProxyDraft(draft, profile);
    // Every kind stores its UDP choice, the effective one.
    profile.setSupportedProtocols(draft.normalized().effectiveUDPRelay() ? SupportedProtocols::both : SupportedProtocols::tcpOnly);
}

ProxyEditingService::Creation ProxyEditingService::create(const ProxyDraft& given, const std::optional<std::string>& password,
                                                          ChangeOrigin origin, ModelContext& context, Dependencies& dependencies) {
    if (auto problem = given.validate()) throw ProxyEditFailure::invalid(*problem);
    const ProxyDraft draft = given.normalized();
    const bool direct = draft.kind == ProxyDraft::Kind::direct;
    const bool hasPassword = password && !password->empty();
    if (!direct && draft.needsPassword() && !hasPassword) throw ProxyEditFailure::invalid(ProxyDraft::Problem::Case::passwordRequired);
    checkSSHCredentials(draft, hasPassword);
    if (hasPassword && !direct) checkPasswordFormat(draft, *password);
    checkNameAvailable(draft.name, std::nullopt, context);
    checkFrontProxy(draft, std::nullopt, context);

    EditingEnvironment& environment = dependencies.environment();
    proxyEditSavePending(context, environment);
    const Date now = proxyEditNow();
    std::optional<ProxyPageEntry> entry;
    bool passwordHanded = false;
    if (direct) {
        DirectEntryProfile::Values values;
        values.name = draft.name;
        values.createdAt = now;
        values.updatedAt = now;
        const DirectEntryProfile record = DirectEntryProfile::insert(context, values);
        writeDirectEntryDraft(draft, record);
        entry = ProxyPageEntry::direct(record);
    } else {
        ProxyServerProfile::Values values;
        values.name = draft.name;
        values.type = draft.type;
        values.host = draft.host;
        values.port = draft.port;
        values.username = draft.username;
        values.supportedProtocols = draft.effectiveUDPRelay() ? SupportedProtocols::both : SupportedProtocols::tcpOnly;
        values.failureBehavior = draft.failureBehavior;
        values.canReachPrivateNetwork = draft.canReachPrivateNetwork;
        values.privateNetworkRoutes = draft.privateNetworkRoutes;
        values.createdAt = now;
        values.updatedAt = now;
        const ProxyServerProfile record = ProxyServerProfile::insert(context, values);
        writeOptions(draft, record);
        entry = ProxyPageEntry::server(record);
        if (hasPassword) {
            passwordHanded = true;
            try {
                dependencies.savePassword(*password, record);
            } catch (const std::exception& error) {
                context.rollback();
                throw ProxyEditFailure::keychain(error.what());
            }
        }
    }
    const UUID id = entry->id();
    try {
        environment.save(context);
    } catch (const std::exception& error) {
        context.rollback();
        if (passwordHanded) dependencies.deletePassword(id);
        throw EditingSaveFailure(error.what());
    }
    environment.recordActivity(ActivityLogCategory::proxy, activityTitle(direct, draft.name, "Created"),
                               activityDetailsWithOrigin(dependencies.entrySummary(draft), origin));
    auto push = environment.startPush(direct ? ExtensionPush::routing() : ExtensionPush::proxy(id), context);
    return {std::move(*entry), std::move(push)};
}

void ProxyEditingService::applyProxyEdit(const ProxyServerProfile& profile, const ProxyDraft& before, const ProxyDraft& after,
                                         const PasswordChange& password, ModelContext& context, Dependencies& dependencies) {
    const bool keep = !password.has_value();
    const bool clear = password && password->empty();
    const bool hasPassword = keep ? hasStoredPassword(profile) : !clear;
    if (after.needsPassword() && !hasPassword) throw ProxyEditFailure::invalid(ProxyDraft::Problem::Case::passwordRequired);
    checkSSHCredentials(after, hasPassword || profile.object()->isUnopened("sshPrivateKey"));
    const bool proxy = after.kind == ProxyDraft::Kind::proxy;
    if (keep) {
        if (after.type != before.type || after.shadowsocks.method != before.shadowsocks.method) {
            // The kept password must suit the new type or method, which cannot be told while it is locked.
            if (proxy && after.needsPassword() && profile.object()->isUnopened("password")) throw ProxyEditFailure::secretLocked();
            const auto stored = dependencies.readStoredPassword(profile);
            if (proxy && stored && !stored->empty()) checkPasswordFormat(after, *stored);
        }
    } else if (!clear && proxy) {
        checkPasswordFormat(after, *password);
    }

    EditingEnvironment& environment = dependencies.environment();
    proxyEditSavePending(context, environment);
    profile.setName(after.name);
    // A locked secret read as absent; what the form left empty of it is no change.
    const std::vector<std::string> locked = profile.lockedProperties();
    writeOptions(after, profile);
    profile.restoreLocked(locked);
    if (clear) {
        profile.setPassword(std::nullopt);
        profile.setPasswordKeychainMigrated(false);
    } else if (!keep) {
        try {
            dependencies.savePassword(*password, profile);
        } catch (const std::exception& error) {
            context.rollback();
            throw ProxyEditFailure::keychain(error.what());
        }
    }
    proxyEditFinalSave(context, environment);
    if (clear) dependencies.deletePassword(profile.id());
}

EditingEnvironment::PushTask ProxyEditingService::update(const ProxyPageEntry& entry, const ProxyDraft& given, const PasswordChange& password,
                                                         ChangeOrigin origin, ModelContext& context, Dependencies& dependencies) {
    const bool direct = isDirect(entry);
    if (direct != (given.kind == ProxyDraft::Kind::direct)) throw ProxyEditFailure::kindChange();
    const std::vector<std::string> locked = direct ? std::vector<std::string>() : std::get<ProxyServerProfile>(entry.record).lockedProperties();
    if (auto problem = withLockedSecretsKept(given, locked).validate()) throw ProxyEditFailure::invalid(*problem);
    const ProxyDraft after = given.normalized();
    const ProxyDraft before = direct ? proxyDraft(std::get<DirectEntryProfile>(entry.record)).normalized()
                                     : proxyDraft(std::get<ProxyServerProfile>(entry.record)).normalized();
    const UUID id = entry.id();
    if (after.name != before.name) checkNameAvailable(after.name, id, context);
    checkFrontProxy(after, id, context);

    EditingEnvironment& environment = dependencies.environment();
    if (direct) {
        const DirectEntryProfile& record = std::get<DirectEntryProfile>(entry.record);
        proxyEditSavePending(context, environment);
        record.setName(after.name);
        writeDirectEntryDraft(after, record);
        proxyEditFinalSave(context, environment);
    } else {
        applyProxyEdit(std::get<ProxyServerProfile>(entry.record), before, after, password, context, dependencies);
    }
    environment.recordActivity(ActivityLogCategory::proxy, activityTitle(direct, after.name, "Modified"),
                               activityDetailsWithOrigin(dependencies.changeSummary(before, after), origin));
    return environment.startPush(direct ? ExtensionPush::routing() : ExtensionPush::proxy(id), context);
}

EditingEnvironment::PushTask ProxyEditingService::remove(const ProxyPageEntry& entry, ChangeOrigin origin, ModelContext& context,
                                                         Dependencies& dependencies) {
    const UUID id = entry.id();
    const std::string name = entry.name();
    const bool direct = isDirect(entry);
    const ProxyUsage usage = outboundUsage(id, context, dependencies.discoveryFallbackProxyID());
    if (usage.isInUse()) throw ProxyEditFailure::inUse(usage);

    EditingEnvironment& environment = dependencies.environment();
    proxyEditSavePending(context, environment);
    context.remove(std::visit([](const auto& record) { return record.object(); }, entry.record));
    proxyEditFinalSave(context, environment);
    if (!direct) dependencies.deletePassword(id);
    environment.recordActivity(ActivityLogCategory::proxy, activityTitle(direct, name, "Deleted"),
                               activityDetailsWithOrigin(std::nullopt, origin));
    return environment.startPush(direct ? ExtensionPush::routing() : ExtensionPush::proxyRemoved(id), context);
}

} // namespace muvelo
