#include "app/traffic/TrafficSubjects.h"

#include <algorithm>

namespace muvelo {

std::string trafficRuleSubjectName(const std::optional<std::string>& customName, const std::string& appName) {
    if (customName && !customName->empty()) return *customName;
    return appName;
}

std::vector<TrafficSubject> trafficSubjects(const std::set<UUID>& ids, const TrafficSubjectSources& sources) {
    std::vector<TrafficSubject> subjects;
    if (ids.empty()) return subjects;
    std::set<UUID> resolved;
    auto take = [&](std::vector<TrafficSubject> found) {
        for (TrafficSubject& subject : found) {
            if (!ids.contains(subject.id) || resolved.contains(subject.id)) continue;
            resolved.insert(subject.id);
            subjects.push_back(std::move(subject));
        }
    };
    take(sources.rules(ids));
    take(sources.configurations(ids));
    if (resolved.size() == ids.size()) return subjects;
    TrafficSubjectSources::Directory directory = sources.directory();
    for (const auto* list : {&directory.groups, &directory.proxies, &directory.subscriptions}) {
        for (const TrafficSubjectSources::Entry& entry : *list) {
            if (!entry.kind || !ids.contains(entry.id) || resolved.contains(entry.id)) continue;
            resolved.insert(entry.id);
            subjects.push_back({entry.id, *entry.kind, entry.name, std::nullopt});
        }
    }
    if (resolved.size() == ids.size()) return subjects;
    std::vector<const TrafficSubjectSources::Node*> nodes;
    for (const auto& node : directory.nodes) nodes.push_back(&node);
    std::sort(nodes.begin(), nodes.end(), [](const auto* a, const auto* b) { return a->id.uuidString() < b->id.uuidString(); });
    for (const auto* node : nodes) {
        if (!ids.contains(node->id) || resolved.contains(node->id)) continue;
        resolved.insert(node->id);
        subjects.push_back({node->id, TrafficSubject::Kind::node, node->name, node->subscriptionID});
    }
    return subjects;
}

} // namespace muvelo
