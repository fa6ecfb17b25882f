/*
 * Takes the result of one fetch through to the subscription's record, and holds the helpers for
 * drafts, names and activity texts around it. apply first compares the fetched link with the
 * stored one, then branches on the kind of result; the ways to fail meet in
 * recordSubscriptionFailure. The writing paths share one order: save what was already pending,
 * make their own writes, save again with a rollback on error, and only then add the activity
 * entry. Member IDs read before and after the write give the added and removed counts. A push
 * starts only on the path that stores new content.
 */
#include "app/subscriptions/SubscriptionEditingService.h"

#include "app/entities/OutboundDirectory.h"
#include "app/entities/SubscriptionPool.h"
#include "app/shell/AppLog.h"

#include <set>

namespace muvelo {

namespace {

using Reason = SubscriptionUpdateFailure::Reason;
using Outcome = SubscriptionEditingService::Report::Outcome;

// Moves two indexes inward and copies once. Blanks inside the text stay, so "\t a b \n" gives "a
// b"; a text of blanks alone ends with start equal to end and gives an empty string.
std::string trimmedSubscriptionLink(const std::string& link) {
    // A fixed list of six characters does not depend on the locale and accepts negative char
    // values, which std::isspace does not.
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t start = 0;
    std::size_t end = link.size();
    while (start < end && isSpace(link[start])) ++start;
    while (end > start && isSpace(link[end - 1])) --end;
    return link.substr(start, end - start);
}

// A set, so that apply can test membership in both directions; an ID that occurs twice in the pool
// counts once.
std::set<UUID> poolMemberIDs(const SubscriptionPool& pool) {
    std::set<UUID> ids;
    for (const auto& member : pool.members) ids.insert(member.id);
    return ids;
}

// The list names only part of the skipped entries when notListed is set: 200 listed and 35 not
// listed give 235. An absent count adds nothing.
std::int64_t skippedEntryCount(const std::vector<SubscriptionSkippedNode>& skipped, const std::optional<std::int64_t>& notListed) {
    return notListed.value_or(0) + static_cast<std::int64_t>(skipped.size());
}

std::string subscriptionActivityTitle(const SubscriptionProfile& profile, const char* what) {
    return "Subscription \"" + profile.name() + "\" " + what;
}

// Saves changes that were in the context before the caller's own writes, so that a later rollback
// does not take them along. An error here is swallowed and the caller goes on; only its own save
// reports a failure.
void saveSubscriptionPending(platform::store::ModelContext& context, EditingEnvironment& environment) {
    if (!context.hasChanges()) return;
    try {
        environment.save(context);
    } catch (const std::exception&) {
    }
}

// The rollback comes before the throw, so the caller gets the context back without half an update
// in it. The original error survives only as text.
void saveSubscriptionOrRollBack(platform::store::ModelContext& context, EditingEnvironment& environment) {
    try {
        environment.save(context);
    } catch (const std::exception& error) {
        context.rollback();
        throw EditingSaveFailure(error.what());
    }
}

// Counts come from the record as it stands, so after a failure they describe the nodes still in
// force. Added and removed stay 0, and skipped stays 0 too when the record has no content yet.
SubscriptionEditingService::Report reportWithoutChange(SubscriptionProfile& profile, Outcome outcome) {
    SubscriptionEditingService::Report report;
    report.outcome = outcome;
    report.nodes = static_cast<std::int64_t>(profile.pool().members.size());
    if (auto content = profile.content()) report.skipped = skippedEntryCount(content->skipped, content->skippedNotListed);
    return report;
}

// Writes the failure and the check time but leaves contentData alone, which is what keeps the old
// nodes working. The short detail goes into the record and the report, the longer details text
// only into the activity entry.
SubscriptionEditingService::Applied recordSubscriptionFailure(SubscriptionProfile& profile, platform::store::ModelContext& context,
                                                  ChangeOrigin origin, EditingEnvironment& environment, Date now,
                                                  Reason reason, const std::optional<std::string>& detail,
                                                  const std::string& details) {
    // Read before setFailure replaces it. A stored count of 2 becomes 3; with no stored failure
    // the count is 1, because each successful update clears the failure.
    const auto previous = profile.failure();
    const std::int64_t count = previous ? previous->consecutive + 1 : 1;
    saveSubscriptionPending(context, environment);
    profile.setFailure(SubscriptionUpdateFailure{reason, detail, now, count});
    profile.record().setValue("checkedAt", now);
    saveSubscriptionOrRollBack(context, environment);
    // Reached only when the save went through, so the activity never lists a failure the record
    // does not hold.
    environment.recordActivity(ActivityLogCategory::proxy, subscriptionActivityTitle(profile, "Update Failed"),
                               activityDetailsWithOrigin(details, origin));
    auto report = reportWithoutChange(profile, Outcome::failed);
    report.reason = reason;
    report.detail = detail;
    // No push: the nodes and their secrets are the same as before.
    return {report, std::nullopt};
}

std::string subscriptionPhrase(const std::optional<std::string>& value, const char* absent) { return value ? *value : absent; }

} // namespace

// Fields of the other kinds keep their defaults in these three factories. This matters for
// comparison, since operator== looks at every field whatever the kind.
SubscriptionEditingService::Update SubscriptionEditingService::Update::content(std::string address, SubscriptionImportResult result,
                                                                               std::optional<SubscriptionUsage> usage,
                                                                               std::optional<std::string> entityTag) {
    Update update;
    update.kind = Case::content;
    update.fetchedAddress = std::move(address);
    update.result = std::move(result);
    update.usage = std::move(usage);
    update.entityTag = std::move(entityTag);
    return update;
}

SubscriptionEditingService::Update SubscriptionEditingService::Update::unchanged(std::string address,
                                                                                 std::optional<SubscriptionUsage> usage) {
    Update update;
    update.kind = Case::unchanged;
    update.fetchedAddress = std::move(address);
    update.usage = std::move(usage);
    return update;
}

SubscriptionEditingService::Update SubscriptionEditingService::Update::failed(std::string address, Reason reason,
                                                                              std::optional<std::string> detail) {
    Update update;
    update.kind = Case::failed;
    update.fetchedAddress = std::move(address);
    update.reason = reason;
    update.detail = std::move(detail);
    return update;
}

SubscriptionEditingService::Failure SubscriptionEditingService::Failure::invalid(SubscriptionDraft::Problem problem) {
    Failure failure(Case::invalid, "invalid subscription");
    failure.problem_ = std::move(problem);
    return failure;
}

SubscriptionEditingService::Failure SubscriptionEditingService::Failure::nameTaken(ExistingObject existing) {
    // The message copies the name before the next line moves the object away; the other order
    // would read a moved-from string.
    Failure failure(Case::nameTaken, "name taken: " + existing.name);
    failure.existing_ = std::move(existing);
    return failure;
}

SubscriptionEditingService::Failure SubscriptionEditingService::Failure::inUse(ProxyUsage usage) {
    Failure failure(Case::inUse, "subscription in use");
    failure.usage_ = std::move(usage);
    return failure;
}

// The new record has a link but no node secrets; those arrive with the first content that apply
// stores.
SubscriptionProfile SubscriptionEditingService::create(const SubscriptionDraft& draft, const std::string& address,
                                                       platform::store::ModelContext& context, Date now) {
    SubscriptionProfile profile = SubscriptionProfile::create(context, draft.name, now);
    profile.setSettings(draft.settings);
    profile.setOutboundInterface(draft.outboundInterface);
    profile.setSecrets(SubscriptionSecrets{trimmedSubscriptionLink(address), {}});
    return profile;
}

void SubscriptionEditingService::checkName(const std::string& name, const std::optional<UUID>& excluding,
                                           platform::store::ModelContext& context) {
    const OutboundDirectory directory = OutboundDirectory::fetch(context);
    for (const OutboundDirectory::Entry& entry : directory.subscriptions) {
        // Skips the record being edited, which would otherwise collide with its own name.
        if (excluding && entry.id == *excluding) continue;
        // Only the stored name is trimmed, so `name` has to arrive trimmed already. A stored "
        // Home " collides with "Home" but not with "home".
        if (trimmedOfBlanks(entry.name) == name) throw Failure::nameTaken(ExistingObject{entry.id, entry.name});
    }
}

// Gives one phrase per changed field in a fixed order, and an empty list when nothing differs.
// Except for the name, a phrase states the new value alone: an interval going from 12 to 24 gives
// "interval: 24 h".
std::vector<std::string> SubscriptionEditingService::changes(const SubscriptionDraft& before, const SubscriptionDraft& after) {
    std::vector<std::string> phrases;
    const SubscriptionSettings& a = before.settings;
    const SubscriptionSettings& b = after.settings;
    if (before.name != after.name) phrases.push_back("name: " + before.name + " \u2192 " + after.name);
    if (a.intervalHours != b.intervalHours) phrases.push_back("interval: " + std::to_string(b.intervalHours) + " h");
    if (a.includeFilter != b.includeFilter) phrases.push_back("keep: " + subscriptionPhrase(b.includeFilter, "all"));
    if (a.excludeFilter != b.excludeFilter) phrases.push_back("exclude: " + subscriptionPhrase(b.excludeFilter, "none"));
    if (a.namePrefix != b.namePrefix) phrases.push_back("prefix: " + subscriptionPhrase(b.namePrefix, "none"));
    if (a.udp != b.udp) phrases.push_back("UDP: " + std::string(rawValue(b.udp)));
    // The text of the header is not repeated, so a change from one own value to another also reads
    // "own".
    if (a.userAgent != b.userAgent) phrases.push_back(std::string("User-Agent: ") + (b.userAgent ? "own" : "default"));
    if (before.outboundInterface != after.outboundInterface) {
        phrases.push_back("interface: " + (after.outboundInterface ? after.outboundInterface->name : std::string("automatic")));
    }
    return phrases;
}

// Lists only settings that are in effect, except for the interval, which always has a part. An
// interval of 24 with prefix X and an own User-Agent gives "every 24 h, prefix X, own User-Agent".
std::string SubscriptionEditingService::summary(const SubscriptionDraft& draft) {
    const SubscriptionSettings& s = draft.settings;
    std::vector<std::string> parts;
    // Zero hours means that no automatic update takes place.
    parts.push_back(s.intervalHours != 0 ? "every " + std::to_string(s.intervalHours) + " h" : "no automatic update");
    if (s.includeFilter) parts.push_back("keep " + *s.includeFilter);
    if (s.excludeFilter) parts.push_back("exclude " + *s.excludeFilter);
    if (s.namePrefix) parts.push_back("prefix " + *s.namePrefix);
    if (s.udp != SubscriptionUDPOverride::asGiven) parts.push_back("UDP " + std::string(rawValue(s.udp)));
    if (draft.outboundInterface) parts.push_back("via " + draft.outboundInterface->name);
    if (s.userAgent) parts.push_back("own User-Agent");
    std::string joined;
    // The empty check stands for "first part", which works because the interval part is never
    // empty.
    for (const std::string& part : parts) joined += (joined.empty() ? "" : ", ") + part;
    return joined;
}

void SubscriptionEditingService::markReadingStarted(SubscriptionProfile& profile, platform::store::ModelContext& context,
                                                    EditingEnvironment& environment) {
    // Keeps earlier edits out of reach of the rollback below, which is meant for the check time
    // alone.
    saveSubscriptionPending(context, environment);
    profile.record().setValue("checkedAt", environment.now());
    try {
        environment.save(context);
    } catch (const std::exception& error) {
        context.rollback();
        AppLog::data().errorEvent("subscription-reading-start-unsaved",
                                  "name=" + profile.name() + ", error=" + error.what());
    }
}

// Only changes the record; the caller has to save. Without stored content it sets the check time
// and clears the failure, and no content is made up.
void SubscriptionEditingService::markUnchanged(SubscriptionProfile& profile, Date at, const std::optional<SubscriptionUsage>& usage) {
    if (auto content = profile.content()) {
        content->fetchedAt = at;
        // An answer without usage keeps the figures from an earlier fetch.
        if (usage) content->usage = usage;
        profile.record().setValue("contentData", content->encoded());
    }
    profile.record().setValue("checkedAt", at);
    profile.setFailure(std::nullopt);
}

// The order of the checks decides the outcome: a changed link wins over everything, and an empty
// list is reported before unreadable secrets. Each early return has either written nothing or
// finished its own save and activity entry.
SubscriptionEditingService::Applied SubscriptionEditingService::apply(const Update& update, SubscriptionProfile& profile,
                                                                      platform::store::ModelContext& context, ChangeOrigin origin,
                                                                      const Dependencies& dependencies) {
    EditingEnvironment& environment = dependencies.environment;
    const Date now = environment.now();
    // Has to be taken before contentData is replaced; read later, it would equal the new pool and
    // both differences would be 0.
    const std::set<UUID> before = poolMemberIDs(profile.pool());

    // The link may have been edited while it was fetched: the answer of the old one is not this
    // subscription's any more, whatever it says.
    std::optional<SubscriptionSecrets> secrets;
    // Held back instead of reported at once, because unchanged and failed results can be recorded
    // without the secrets. Only new content needs them.
    std::optional<std::string> secretsError;
    try {
        secrets = profile.readSecrets(dependencies.secrets);
    } catch (const std::exception& error) {
        secretsError = error.what();
    }
    // Both sides are trimmed, so a stray line break does not count as a new link. When the secrets
    // are absent or could not be read there is nothing to compare, and the result goes on.
    if (secrets && trimmedSubscriptionLink(secrets->url) != trimmedSubscriptionLink(update.fetchedAddress)) {
        return {reportWithoutChange(profile, Outcome::superseded), std::nullopt};
    }

    switch (update.kind) {
    case Update::Case::unchanged: {
        saveSubscriptionPending(context, environment);
        markUnchanged(profile, now, update.usage);
        saveSubscriptionOrRollBack(context, environment);
        environment.recordActivity(ActivityLogCategory::proxy, subscriptionActivityTitle(profile, "Updated"),
                                   activityDetailsWithOrigin("unchanged", origin));
        return {reportWithoutChange(profile, Outcome::unchanged), std::nullopt};
    }
    case Update::Case::failed: {
        std::string details(rawValue(update.reason));
        if (update.detail) details += ": " + *update.detail;
        return recordSubscriptionFailure(profile, context, origin, environment, now, update.reason, update.detail, details);
    }
    case Update::Case::content: break;
    }

    const SubscriptionImportResult& result = update.result;
    // A list without usable nodes counts as a failure, so it cannot empty the pool. With 12
    // entries skipped the activity reads "noUsableNodes: 12 skipped".
    if (result.nodes.empty()) {
        const std::string detail = std::to_string(skippedEntryCount(result.skipped, result.skippedNotListed)) + " skipped";
        return recordSubscriptionFailure(profile, context, origin, environment, now, Reason::noUsableNodes, detail,
                             "noUsableNodes: " + detail);
    }
    // Link and node secrets are stored as one value, so new node secrets cannot be written without
    // knowing the link that goes with them.
    if (secretsError) {
        return recordSubscriptionFailure(profile, context, origin, environment, now, Reason::keychainUnreadable, secretsError,
                             "keychainUnreadable: " + *secretsError);
    }
    if (!secrets) return recordSubscriptionFailure(profile, context, origin, environment, now, Reason::noAddress, std::nullopt, "noAddress");

    // These three values describe the state before the update and have to be read before the
    // writes below change it. A record without earlier content counts as changed.
    const auto old = profile.content();
    const bool nodesUnchanged = old && old->nodes == result.nodes;
    const bool fromLegacyItem = profile.secretsInKeychain();
    saveSubscriptionPending(context, environment);
    // Keeps the stored link as it is and replaces all node secrets, so those of nodes that left
    // the list go away with them.
    profile.setSecrets(SubscriptionSecrets{secrets->url, result.secrets});
    SubscriptionContent content;
    content.nodes = result.nodes;
    content.skipped = result.skipped;
    // New content replaces the usage even when the answer had none, unlike an unchanged answer,
    // which keeps the old figures.
    content.usage = update.usage;
    content.entityTag = update.entityTag;
    content.fetchedAt = now;
    content.nodesNotKept = result.nodesNotKept;
    content.skippedNotListed = result.skippedNotListed;
    const Bytes encoded = content.encoded();
    profile.record().setValue("contentData", encoded.empty() ? platform::store::Value{} : platform::store::Value{encoded});
    profile.record().setValue("checkedAt", now);
    profile.setFailure(std::nullopt);
    // Has to succeed before the legacy item is removed below: when it throws, that item is still
    // there to read the link from.
    saveSubscriptionOrRollBack(context, environment);
    // The record now holds what the legacy item held: the item would only keep the link and the node
    // passwords readable after the record is gone.
    if (fromLegacyItem) {
        // By now the update is saved, so a failed delete is logged and does not turn the result
        // into a failure.
        try {
            dependencies.secrets.remove(profile.id());
        } catch (const std::exception& error) {
            AppLog::data().error("Could not delete the legacy secret-store item of subscription \"" + profile.name() +
                                 "\": " + error.what());
        }
    }

    const std::set<UUID> after = poolMemberIDs(profile.pool());
    Report report;
    report.outcome = Outcome::updated;
    report.nodes = static_cast<std::int64_t>(after.size());
    // With A, B, C before and B, C, D, E after, D and E count as added and A as removed, which
    // gives "4 nodes (+2 −1)".
    for (const UUID& id : after) report.added += before.contains(id) ? 0 : 1;
    for (const UUID& id : before) report.removed += after.contains(id) ? 0 : 1;
    report.skipped = skippedEntryCount(result.skipped, result.skippedNotListed);
    std::string details = std::to_string(report.nodes) + " nodes (+" + std::to_string(report.added) + " \u2212" +
                          std::to_string(report.removed) + "), " + std::to_string(report.skipped) + " skipped";
    if (result.nodesNotKept) details += ", " + std::to_string(*result.nodesNotKept) + " not kept (past 10000)";
    environment.recordActivity(ActivityLogCategory::proxy, subscriptionActivityTitle(profile, "Updated"),
                               activityDetailsWithOrigin(details, origin));
    // The local secrets still hold the node secrets read at the start, not the ones just stored. A
    // new password on an otherwise equal node therefore leads to a push, while a change in usage
    // or skipped entries alone does not.
    if (secrets->nodes == result.secrets && nodesUnchanged) return {report, std::nullopt};
    return {report, environment.startPush(ExtensionPush::routing(), context)};
}

} // namespace muvelo
