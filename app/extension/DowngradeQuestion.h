#pragma once

// The question before an installed extension of a newer version is replaced by this copy's older one.

#include <string>

namespace muvelo {

// The app's is `LiveExtensionServices` (the launch's wiring: an alert); tests give fakes.
class DowngradeQuestion {
public:
    virtual ~DowngradeQuestion() = default;

    // True lets the replacement go on. Never asked for an upgrade.
    virtual bool confirmDowngrade(const std::string& installed, const std::string& replacement) = 0;
};

// Before the app's composition hands the manager its own: no downgrade confirmed.
class UnwiredDowngradeQuestion final : public DowngradeQuestion {
public:
    bool confirmDowngrade(const std::string&, const std::string&) override { return false; }
};

} // namespace muvelo
