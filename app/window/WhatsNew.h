#pragma once

// The features the app introduces once, the decision which of them to show, and the sheet that shows them.

#include "app/window/NavigationItem.h"

#include <QDialog>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace muvelo {

struct FeatureIntroduction {
    struct Action {
        std::string title;
        NavigationItem destination;
        friend bool operator==(const Action&, const Action&) = default;
    };

    std::string id;
    std::string symbol; // the name of the feature's image
    std::string title;
    std::string summary;
    std::optional<Action> action;

    friend bool operator==(const FeatureIntroduction&, const FeatureIntroduction&) = default;

    static const FeatureIntroduction& discovery();
    static const FeatureIntroduction& killSwitch();
    static const FeatureIntroduction& traffic();
    static const FeatureIntroduction& frontProxy();
    static const std::vector<FeatureIntroduction>& all();
};

// What the presentation reads and writes of the user defaults.
class SeenFeatureDefaults {
public:
    virtual ~SeenFeatureDefaults() = default;
    virtual std::optional<std::vector<std::string>> stringArray(const std::string& key) const = 0;
    virtual bool boolValue(const std::string& key) const = 0;
    virtual void setStringArray(const std::string& key, std::vector<std::string> value) = 0;
};

namespace platform::defaults {
class UserDefaults;
}

// Seen features in a user defaults store; shared() is the standard one.
class StandardSeenFeatureDefaults final : public SeenFeatureDefaults {
public:
    explicit StandardSeenFeatureDefaults(platform::defaults::UserDefaults& defaults) : defaults_(defaults) {}
    std::optional<std::vector<std::string>> stringArray(const std::string& key) const override;
    bool boolValue(const std::string& key) const override;
    void setStringArray(const std::string& key, std::vector<std::string> value) override;

private:
    platform::defaults::UserDefaults& defaults_;
};

struct WhatsNewPresentation {
    std::vector<FeatureIntroduction> entries;
    bool isFirstLook = false;

    // The entries' ids joined by ",".
    std::string id() const;
    friend bool operator==(const WhatsNewPresentation&, const WhatsNewPresentation&) = default;

    static constexpr const char* seenKey = "WhatsNewSeenFeatures";
    // Older builds' Boolean flags that count as having seen a feature: flag key -> feature id.
    static const std::map<std::string, std::string>& legacySeenFlags();

    static std::set<std::string> seenFeatureIDs(const SeenFeatureDefaults& defaults);
    // The features not yet seen, marked seen at once (all of `features`, added to what was seen); none
    // while suppressed or when every one was seen, and then nothing is written.
    static std::optional<WhatsNewPresentation> next(bool isSuppressed, SeenFeatureDefaults& defaults,
                                                    const std::vector<FeatureIntroduction>& features);
};

// The sheet: a heading, one row per feature (its image, title, summary and the button to its page), and
// "Continue". A feature's button closes the sheet, then opens its page.
class WhatsNewView : public QDialog {
    Q_OBJECT
public:
    WhatsNewView(WhatsNewPresentation presentation, std::function<void(NavigationItem)> open,
                 QWidget* parent = nullptr);
};

} // namespace muvelo
