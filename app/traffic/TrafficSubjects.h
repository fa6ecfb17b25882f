#pragma once

// Names for the ids a traffic reply refers to: rules, configurations, and the outbounds of the
// directory (groups, proxies, direct entries, subscriptions, subscription nodes), so that the store
// can name them later, also after the thing itself is gone.

#include "app/traffic/TrafficTypes.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace muvelo {

class TrafficSubjectSources {
public:
    struct Entry {
        UUID id;
        std::string name;
        std::optional<TrafficSubject::Kind> kind;  // none for an entry of an unrecognised kind
    };
    struct Node {
        UUID id;
        std::string name;
        UUID subscriptionID;
    };
    struct Directory {
        std::vector<Entry> groups;
        std::vector<Entry> proxies;  // proxy servers and direct entries
        std::vector<Entry> subscriptions;
        std::vector<Node> nodes;
    };
    virtual ~TrafficSubjectSources() = default;
    // Each answers the subjects it finds among the ids (one fetch restricted to them); a failure finds none.
    virtual std::vector<TrafficSubject> rules(const std::set<UUID>& ids) const = 0;
    virtual std::vector<TrafficSubject> configurations(const std::set<UUID>& ids) const = 0;
    // Read only while some ids are still unnamed; a failed read gives an empty directory.
    virtual Directory directory() const = 0;
};

// Rules, then configurations, then directory entries (groups, proxies, subscriptions), then nodes by
// their id text; at most one subject per id.
std::vector<TrafficSubject> trafficSubjects(const std::set<UUID>& ids, const TrafficSubjectSources& sources);

// A rule's shown name: its custom name when not empty, else its app's name.
std::string trafficRuleSubjectName(const std::optional<std::string>& customName, const std::string& appName);

} // namespace muvelo
