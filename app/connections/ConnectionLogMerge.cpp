/*
 * Two id-to-index maps sort each fetched row into one of three cases: a repeat within the batch, a
 * row already listed, or a new one. Edits go to copies, so neither argument changes.
 */
#include "app/connections/ConnectionLogMerge.h"

#include <unordered_map>

namespace muvelo {

std::vector<ConnectionLogDTO> mergeConnectionLogs(const std::vector<ConnectionLogDTO>& incoming,
                                                  const std::vector<ConnectionLogDTO>& current, std::size_t limit) {
    if (incoming.empty()) return current;
    std::unordered_map<UUID, std::size_t> shown;
    for (std::size_t i = 0; i < current.size(); ++i) shown[current[i].id] = i;
    std::vector<ConnectionLogDTO> updated = current;
    std::vector<ConnectionLogDTO> added;
    std::unordered_map<UUID, std::size_t> addedAt;
    for (const ConnectionLogDTO& row : incoming) {
        if (auto hit = addedAt.find(row.id); hit != addedAt.end()) {
            // A repeat takes the later data but keeps the slot of its first appearance.
            added[hit->second] = row;
        } else if (auto old = shown.find(row.id); old != shown.end()) {
            updated[old->second] = row;
        } else {
            addedAt.emplace(row.id, added.size());
            added.push_back(row);
        }
    }
    // With current [A, B] and incoming [C, A, D], added is [C, D] and the result [D, C, A, B]; a
    // limit of 3 then drops B.
    std::vector<ConnectionLogDTO> result(added.rbegin(), added.rend());
    result.insert(result.end(), std::make_move_iterator(updated.begin()), std::make_move_iterator(updated.end()));
    if (result.size() > limit) result.resize(limit);
    return result;
}

} // namespace muvelo
