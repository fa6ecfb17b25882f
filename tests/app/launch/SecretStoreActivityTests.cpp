// The activity entry that says which store keeps the secrets: once, and again only when that changes.
#include "app/activity/ActivityLogger.h"
#include "app/launch/SecretStoreActivity.h"
#include "app/store/ConfigurationSchema.h"
#include "app/store/PersistenceStack.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

namespace muvelo {
namespace {

namespace ks = platform::keychain;

// A keychain without items that says which store answers, as it is told.
class TellingKeychain final : public ks::Keychain {
public:
    // Set by the test before each recorded launch.
    ks::KeychainStore answer;
    ks::KeychainStore store() const override { return answer; }
    // Reads find nothing and the writes and deletes below fail, so store() is the only thing that
    // differs from one launch to the next.
    ks::KeychainRead copyMatching(const std::string&, const std::string&, const std::string&) override { return {}; }
    ks::OSStatus addItem(const std::string&, const std::string&, const Bytes&, const std::string&) override {
        return ks::errSecNotAvailable;
    }
    ks::OSStatus deleteItem(const std::string&, const std::string&, const std::string&) override { return ks::errSecItemNotFound; }
    ks::OSStatus deleteAll(const std::string&, const std::string&) override { return ks::errSecItemNotFound; }
};

TEST(SecretStoreActivity, SaysWhichStoreKeepsTheSecretsOnceAndAgainWhenItChanges) {
    testsupport::TempDir dir;
    // One defaults file and one activity log serve all the launches, so each is judged against
    // what the earlier ones left behind.
    platform::defaults::UserDefaults defaults(dir.file("defaults.json"));
    ActivityLogger activity;
    // Held in memory and new, so the log starts empty and count can start at 0.
    activity.configure(PersistenceStack::inMemoryContainer(LogMigrationPlan::plan()), ActivityLogger::Limits{30, 5000, 200});
    TellingKeychain keychain;
    using Kind = ks::KeychainStoreKind;
    struct Launch {
        ks::KeychainStore store;
        const char* entry;  // the new entry's title; none when nothing new is said
        std::string details;
    };
    const std::string file = dir.file("keychain.json");
    // The expected number of entries runs 0, 1, 1, 2, 2, 2, 3, 4. An unknown store says nothing,
    // whether it comes first or after a known one. The last row repeats the second's words,
    // because the comparison is with the store last told of and not with every store ever seen.
    const std::vector<Launch> launches = {
        {{Kind::unknown, ""}, nullptr, ""},
        {{Kind::secretService, ""}, "Secrets Kept in the Secret Store", "Secrets are kept in the desktop's secret store."},
        {{Kind::secretService, ""}, nullptr, ""},
        {{Kind::file, file}, "Secrets Kept in a File",
         "No secret store runs in this session: secrets are kept in " + file + ", readable only by you."},
        {{Kind::file, file}, nullptr, ""},
        {{Kind::unknown, ""}, nullptr, ""},
        {{Kind::none, ""}, "No Secret Store",
         "No secret store runs in this session: passwords and subscription links cannot be saved."},
        {{Kind::secretService, ""}, "Secrets Kept in the Secret Store", "Secrets are kept in the desktop's secret store."},
    };
    std::size_t count = 0;
    for (std::size_t i = 0; i < launches.size(); ++i) {
        SCOPED_TRACE(i);
        keychain.answer = launches[i].store;
        recordSecretStoreInUse(activity, keychain, defaults);
        const auto entries = activity.entries();
        if (launches[i].entry) ++count;
        // Catches a repeated entry as well as a missing one. It also stops the test before back()
        // could be called on an empty list; the first launch, which expects none, goes on to the
        // next before reaching it.
        ASSERT_EQ(entries.size(), count);
        if (!launches[i].entry) continue;
        EXPECT_EQ(entries.back().title, launches[i].entry);
        EXPECT_EQ(entries.back().details, launches[i].details);
    }
}

} // namespace
} // namespace muvelo
