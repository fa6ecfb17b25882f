#pragma once

// The updater's fetch over the app's own fetcher: every subscription link goes out through it.

#include "app/subscriptions/SubscriptionUpdater.h"

namespace muvelo {

class SubscriptionFetcherFetching final : public SubscriptionUpdater::Fetching {
public:
    explicit SubscriptionFetcherFetching(SubscriptionFetcher::Configuration configuration = {}) : fetcher_(configuration) {}
    asio::awaitable<SubscriptionFetcher::Result> fetch(SubscriptionFetcher::Request request) override {
        co_return co_await fetcher_.fetch(std::move(request));
    }

private:
    SubscriptionFetcher fetcher_;
};

} // namespace muvelo
