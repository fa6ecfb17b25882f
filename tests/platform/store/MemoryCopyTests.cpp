#include "platform/store/ModelContainer.h"
#include "platform/store/ModelContext.h"
#include "platform/store/StoreError.h"
#include "platform/store/StoreOpening.h"
#include "tests/platform/store/StoreTestSupport.h"
#include "tests/support/TempDir.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace muvelo::platform::store {
namespace {

using test::itemPlan;
using test::uuid;
using testsupport::TempDir;

// Every file in the folder by name, with its bytes; of the shared-memory index only that it is there,
// since every reader of a store in use marks its place in it.
std::map<std::string, std::string> folderFiles(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with("-shm")) {
            files[name] = "<index>";
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
}

void writeItems(ModelContainer& container, std::initializer_list<std::uint8_t> ids) {
    auto& context = container.mainContext();
    for (const std::uint8_t id : ids) {
        auto item = context.insert("Item", uuid(id));
        item->setValue("name", "item-" + std::to_string(id));
        item->setValue("isEnabled", true);
        item->setValue("count", std::int64_t{id});
    }
    context.save();
}

// A copy in memory holds what the file holds (at the plan's last schema, whatever version the file
// is), takes changes of its own, and leaves the file and its folder byte for byte as they were.
TEST(MemoryCopyTest, ACopyInMemoryHoldsTheFilesContentsAndTakesChangesThatNeverReachIt) {
    struct Case {
        const char* name;
        // Writes the store; returns whatever must stay open while the copy is taken.
        std::function<std::shared_ptr<void>(const std::string& path)> prepare;
        std::vector<std::uint8_t> items;
    };
    const std::vector<Case> cases = {
        {"a closed store",
         [](const std::string& p) {
             ModelContainer container(itemPlan(), ModelConfiguration::file(p));
             writeItems(container, {1, 2});
             return nullptr;
         },
         {1, 2}},
        {"an older version",
         [](const std::string& p) {
             ModelContainer container(itemPlan().upTo({1, 0, 0}), ModelConfiguration::file(p));
             writeItems(container, {3});
             return nullptr;
         },
         {3}},
        {"its last save still in the write-ahead log of a store another container holds open",
         [](const std::string& p) {
             auto container = std::make_shared<ModelContainer>(itemPlan(), ModelConfiguration::file(p));
             writeItems(*container, {4});
             writeItems(*container, {5});
             return std::static_pointer_cast<void>(container);
         },
         {4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("Item.store");
        auto holder = c.prepare(path);
        const auto before = folderFiles(dir.path());

        ModelContainer copy(itemPlan(), ModelConfiguration::inMemoryCopyOf(path, nullptr));
        EXPECT_TRUE(copy.configuration().isStoredInMemoryOnly());
        EXPECT_FALSE(copy.isReadOnly());
        auto& context = copy.mainContext();
        EXPECT_EQ(context.fetchCount(FetchDescriptor("Item")), static_cast<std::int64_t>(c.items.size()));
        for (const std::uint8_t id : c.items) {
            const auto found = context.fetch({"Item", Predicate::equal("id", uuid(id))});
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0]->value("name"), Value("item-" + std::to_string(id)));
            EXPECT_EQ(found[0]->value("count"), Value(std::int64_t{id}));
        }
        // Changes, in the entity the last version added too.
        context.fetch({"Item", Predicate::equal("id", uuid(c.items.front()))}).at(0)->setValue("name", std::string("edited"));
        context.insert("Note", uuid(9))->setValue("text", std::string("new in memory"));
        ASSERT_NO_THROW(context.save());
        auto other = copy.makeContext();
        EXPECT_EQ(other->fetch({"Item", Predicate::equal("id", uuid(c.items.front()))}).at(0)->value("name"),
                  Value(std::string("edited")))
            << "every context of the copy sees its changes";
        EXPECT_EQ(other->fetchCount(FetchDescriptor("Note")), 1);

        // The look for sealed values that comes before a store's key may be made reads it the same way.
        EXPECT_FALSE(ModelContainer::fileHoldsSealedValues(path, itemPlan().schemas.back()));
        EXPECT_EQ(folderFiles(dir.path()), before) << "the file and its folder are untouched";
    }
}

TEST(MemoryCopyTest, AFileThatCannotBeReadGivesNoCopy) {
    TempDir dir;
    const std::string missing = dir.file("missing.store");
    EXPECT_THROW(ModelContainer(itemPlan(), ModelConfiguration::inMemoryCopyOf(missing, nullptr)), StoreError);
    EXPECT_FALSE(std::filesystem::exists(missing)) << "a copy makes no file";
    const std::string notAStore = dir.file("text.store");
    std::ofstream(notAStore) << std::string(4096, 'x');
    EXPECT_THROW(ModelContainer(itemPlan(), ModelConfiguration::inMemoryCopyOf(notAStore, nullptr)), StoreError);
}

// The store's folder is private, and a read-only one stays read-only, so that nothing is written
// beside a store its owner protected.
TEST(StoreFolderTest, AFolderIsMadePrivateAndGivenNoAccessItLacked) {
    struct Case {
        const char* name;
        std::optional<mode_t> existing;
        mode_t after;
    };
    const Case cases[] = {
        {"missing", std::nullopt, 0700},
        {"open to others", 0755, 0700},
        {"private", 0700, 0700},
        {"read-only", 0500, 0500},
        {"read-only and open to others", 0555, 0500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string folder = dir.file("a/Configuration");
        if (c.existing) {
            std::filesystem::create_directories(folder);
            ASSERT_EQ(::chmod(folder.c_str(), *c.existing), 0);
        }
        EXPECT_EQ(prepareStoreFolder(folder), 0);
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.after);
        ::chmod(folder.c_str(), 0700);
    }
    TempDir dir;
    std::ofstream(dir.file("file")) << "x";
    EXPECT_EQ(prepareStoreFolder(dir.file("file")), ENOTDIR);
}

} // namespace
} // namespace muvelo::platform::store
