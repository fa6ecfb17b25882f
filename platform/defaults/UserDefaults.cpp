/*
 * Keeps settings as a JSON object in memory, with command-line arguments in a separate map that
 * the getters consult first. The constructor fills both, and a file it cannot use leaves the
 * object empty with the reason in loadError. Each setter changes the JSON object and then calls
 * write(), which saves the whole object while the caller still holds mutex_. A failed save is only
 * recorded and logged, so memory can be ahead of the file until a later write succeeds.
 */
#include "platform/defaults/UserDefaults.h"

#include "platform/foundation/BoundedJSON.h"
#include "platform/log/Logger.h"
#include "platform/system/FileRead.h"
#include "platform/system/FileWrite.h"
#include "platform/system/UserFolders.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace muvelo::platform::defaults {

namespace {

const log::Logger& logger() {
    static const log::Logger l("com.ravik.Muvelo", "defaults");
    return l;
}

// Far beyond what the app stores; a larger file is not ours to parse.
constexpr std::size_t maximumFileSize = 4u << 20;

// Data has no JSON form of its own: it is an object with one Base64 member.
constexpr const char* dataMember = "data";

std::optional<bool> boolFromText(const std::string& text) {
    if (text == "YES" || text == "true" || text == "1") return true;
    if (text == "NO" || text == "false" || text == "0") return false;
    return std::nullopt;
}

// Guards the two variables below, which pass the command line from installStandard to the one
// construction in standard().
std::mutex standardMutex;
std::vector<std::string> standardArguments;
bool standardMade = false;

} // namespace

// Everything here is guarded by the owner's mutex_. The constructor fills it without the lock, as
// no other thread can have the object yet.
struct UserDefaults::Store {
    nlohmann::json values = nlohmann::json::object();
    std::map<std::string, std::string> arguments;
    int lastWriteError = 0;
    std::string loadError;
    bool damagedFileToSetAside = false;
};

UserDefaults::UserDefaults(std::string path, std::vector<std::string> arguments)
    : path_(std::move(path)), store_(std::make_unique<Store>()) {
    // Starts after argv[0] and stops while a following element still exists, so a trailing "-Key"
    // with no value is ignored. With {app, -Volume, 3, -Name, x} it stores Volume=3 and Name=x.
    // The word after a key is taken as its value even when it begins with a dash, and a repeated
    // key keeps its last value.
    for (std::size_t i = 1; i + 1 < arguments.size(); ++i) {
        const auto& argument = arguments[i];
        // Skips plain words, a lone "-" and "--long" options; the word after a skipped one is then
        // looked at as a possible key.
        if (argument.size() < 2 || argument[0] != '-' || argument[1] == '-') continue;
        store_->arguments[argument.substr(1)] = arguments[i + 1];
        ++i;
    }
    // The limit is 4194304 bytes. Asking for one more lets the size test below tell a file that is
    // too large from one that just fits. An absent or empty file is not an error and leaves the
    // object empty.
    auto file = system::readFile(path_, maximumFileSize + 1);
    if (!file) {
        if (file.errnoValue != ENOENT) store_->loadError = std::string("cannot be read: ") + std::strerror(file.errnoValue);
    } else if (file.value->size() > maximumFileSize) {
        store_->loadError = "larger than " + std::to_string(maximumFileSize) + " bytes";
    } else if (!file.value->empty()) {
        JSONParseFailure failure;
        auto json = parseBoundedJSON(*file.value, &failure);
        if (!json) {
            store_->loadError = failure.description();
        } else if (!json->is_object()) {
            store_->loadError = "not a JSON object";
        } else {
            store_->values = std::move(*json);
        }
    }
    if (!store_->loadError.empty()) {
        store_->damagedFileToSetAside = file.value.has_value();
        logger().log(log::Level::error, "The user defaults in " + path_ + " " + store_->loadError + "; starting without them");
    }
}

UserDefaults::~UserDefaults() = default;

void UserDefaults::installStandard(std::vector<std::string> arguments) {
    std::lock_guard lock(standardMutex);
    // Once standard() has begun its construction the arguments have been used, so a later list is
    // dropped.
    if (!standardMade) standardArguments = std::move(arguments);
}

UserDefaults& UserDefaults::standard() {
    static UserDefaults* instance = [] {
        std::lock_guard lock(standardMutex);
        standardMade = true;
        // Never deleted, so the reference stays valid for code that still runs during static
        // destruction.
        return new UserDefaults(system::userConfigFolder() + "/muvelo/defaults.json", standardArguments);
    }();
    return *instance;
}

std::optional<bool> UserDefaults::boolValue(const std::string& key) const {
    std::lock_guard lock(mutex_);
    // An argument hides the file's value even when its text is no Bool: "-Key maybe" gives none,
    // and the stored value is not tried.
    if (auto argument = store_->arguments.find(key); argument != store_->arguments.end()) return boolFromText(argument->second);
    // Looked up with find because operator[] would add a null entry for a missing key, and the
    // next write would save it.
    auto it = store_->values.find(key);
    if (it == store_->values.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
    std::lock_guard lock(mutex_);
    if (auto argument = store_->arguments.find(key); argument != store_->arguments.end()) return argument->second;
    auto it = store_->values.find(key);
    if (it == store_->values.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<Bytes> UserDefaults::data(const std::string& key) const {
    std::lock_guard lock(mutex_);
    // An argument is plain text and cannot be Data, yet it still hides the stored value, so the
    // answer is none.
    if (store_->arguments.count(key)) return std::nullopt;
    auto it = store_->values.find(key);
    if (it == store_->values.end() || !it->is_object() || it->size() != 1) return std::nullopt;
    auto member = it->find(dataMember);
    if (member == it->end() || !member->is_string()) return std::nullopt;
    return base64Decoded(member->get<std::string>());
}

std::optional<std::vector<std::string>> UserDefaults::stringArray(const std::string& key) const {
    std::lock_guard lock(mutex_);
    if (store_->arguments.count(key)) return std::nullopt;
    auto it = store_->values.find(key);
    if (it == store_->values.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& item : *it) {
        // One item of another type makes the whole list none, so callers do not get a shortened
        // list.
        if (!item.is_string()) return std::nullopt;
        list.push_back(item.get<std::string>());
    }
    return list;
}

std::optional<std::map<std::string, double>> UserDefaults::numberDictionary(const std::string& key) const {
    std::lock_guard lock(mutex_);
    if (store_->arguments.count(key)) return std::nullopt;
    auto it = store_->values.find(key);
    if (it == store_->values.end() || !it->is_object()) return std::nullopt;
    // Data is an object too: its one text member makes it Data, not a dictionary.
    if (it->size() == 1 && it->contains(dataMember) && (*it)[dataMember].is_string()) return std::nullopt;
    std::map<std::string, double> dictionary;
    for (const auto& [name, item] : it->items()) {
        // Unlike stringArray, this skips entries of other types: {"a": 1, "b": "x"} gives only a.
        if (item.is_number()) dictionary[name] = item.get<double>();
    }
    return dictionary;
}

void UserDefaults::set(const std::string& key, bool value) {
    std::lock_guard lock(mutex_);
    // Changes the stored layer only. While an argument names the same key, the getters go on
    // answering from the argument.
    store_->values[key] = value;
    write();
}

void UserDefaults::set(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    store_->values[key] = value;
    write();
}

void UserDefaults::set(const std::string& key, const Bytes& value) {
    std::lock_guard lock(mutex_);
    store_->values[key] = nlohmann::json{{dataMember, base64Encoded(value)}};
    write();
}

void UserDefaults::set(const std::string& key, const std::vector<std::string>& value) {
    std::lock_guard lock(mutex_);
    store_->values[key] = value;
    write();
}

void UserDefaults::set(const std::string& key, const std::map<std::string, double>& value) {
    std::lock_guard lock(mutex_);
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [name, number] : value) object[name] = number;
    store_->values[key] = std::move(object);
    write();
}

void UserDefaults::removeObject(const std::string& key) {
    std::lock_guard lock(mutex_);
    // Removing an absent key does not touch the file, so it does not retry an earlier failed write
    // either.
    if (store_->values.erase(key) == 0) return;
    write();
}

int UserDefaults::lastWriteError() const {
    std::lock_guard lock(mutex_);
    return store_->lastWriteError;
}

std::string UserDefaults::loadError() const {
    std::lock_guard lock(mutex_);
    return store_->loadError;
}

// The caller must hold mutex_. It is not recursive, so locking it again here would deadlock.
void UserDefaults::write() {
    if (store_->damagedFileToSetAside) {
        const std::string aside = path_ + ".damaged";
        // A damaged file that has vanished since loading needs no moving, so ENOENT counts as
        // done. On other failures nothing is written, which keeps the damaged file from being
        // replaced; the flag stays set, so the next write tries the move again.
        if (std::rename(path_.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
            store_->lastWriteError = errno;
            logger().log(log::Level::error, "The damaged user defaults could not be set aside: " + std::string(std::strerror(errno)));
            return;
        }
        // Cleared after the move, as another pass would rename the good file over the damaged
        // copy.
        store_->damagedFileToSetAside = false;
    }
    store_->lastWriteError = system::writeFileAtomically(path_, store_->values.dump(2) + "\n");
    if (store_->lastWriteError != 0) {
        logger().log(log::Level::error, "The user defaults could not be written: " + std::string(std::strerror(store_->lastWriteError)));
    }
}

} // namespace muvelo::platform::defaults
