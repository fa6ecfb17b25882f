#include "app/entities/SubscriptionReadCache.h"

#include "app/entities/KeychainService.h"

#include <mutex>
#include <unordered_map>

namespace muvelo {

namespace {

struct CachedPool {
    std::optional<Bytes> data;
    SubscriptionSettings settings;
    SubscriptionPool pool;
};

struct ReadCacheState {
    std::mutex lock;
    std::unordered_map<UUID, std::pair<Bytes, SubscriptionContent>> contents;
    std::unordered_map<UUID, CachedPool> pools;
    std::unordered_map<UUID, std::pair<Bytes, SubscriptionSecrets>> secrets;
    SubscriptionReadCache::Work work;
};

ReadCacheState& readCacheState() {
    static ReadCacheState* state = new ReadCacheState;  // never freed: readers may run at exit
    return *state;
}

} // namespace

std::optional<SubscriptionContent> SubscriptionReadCache::content(const UUID& subscription, const Bytes* contentData) {
    ReadCacheState& state = readCacheState();
    if (!contentData || contentData->empty()) {
        std::lock_guard guard(state.lock);
        state.contents.erase(subscription);
        return std::nullopt;
    }
    {
        std::lock_guard guard(state.lock);
        auto found = state.contents.find(subscription);
        if (found != state.contents.end() && found->second.first == *contentData) return found->second.second;
    }
    auto decoded = SubscriptionContent::decoded(*contentData);
    std::lock_guard guard(state.lock);
    ++state.work.contentDecodes;
    if (!decoded) return std::nullopt;
    state.contents.insert_or_assign(subscription, std::make_pair(*contentData, *decoded));
    return decoded;
}

SubscriptionPool SubscriptionReadCache::pool(const UUID& subscription, const Bytes* contentData,
                                             const SubscriptionSettings& settings) {
    ReadCacheState& state = readCacheState();
    std::optional<Bytes> data;
    if (contentData && !contentData->empty()) data = *contentData;
    {
        std::lock_guard guard(state.lock);
        auto found = state.pools.find(subscription);
        if (found != state.pools.end() && found->second.data == data && found->second.settings == settings) {
            return found->second.pool;
        }
    }
    SubscriptionPool built(content(subscription, contentData), settings, subscription);
    std::lock_guard guard(state.lock);
    ++state.work.poolBuilds;
    state.pools.insert_or_assign(subscription, CachedPool{std::move(data), settings, built});
    return built;
}

SubscriptionSecrets SubscriptionReadCache::decodedSecrets(const UUID& subscription, const Bytes& secretsData) {
    ReadCacheState& state = readCacheState();
    {
        std::lock_guard guard(state.lock);
        auto found = state.secrets.find(subscription);
        if (found != state.secrets.end() && found->second.first == secretsData) return found->second.second;
    }
    auto decoded = SubscriptionSecrets::decoded(secretsData);
    std::lock_guard guard(state.lock);
    ++state.work.secretsDecodes;
    if (!decoded) throw KeychainError::decoding();
    state.secrets.insert_or_assign(subscription, std::make_pair(secretsData, *decoded));
    return *decoded;
}

SubscriptionReadCache::Work SubscriptionReadCache::work() {
    ReadCacheState& state = readCacheState();
    std::lock_guard guard(state.lock);
    return state.work;
}

LogThrottle& SubscriptionReadCache::keychainThrottle() {
    static LogThrottle* throttle = new LogThrottle(platform::runtime::Seconds(60));
    return *throttle;
}

} // namespace muvelo
