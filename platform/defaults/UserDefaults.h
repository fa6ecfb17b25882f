#pragma once

#include "platform/foundation/Bytes.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace muvelo::platform::defaults {

// The app's user defaults: typed values (Bool, String, Data, [String]) in one JSON file, with the
// launch arguments' domain on top ("-Key value" on the command line wins over the file and is never
// written). Every change rewrites the whole file atomically (0600 in a 0700 folder). One object
// writes a file: the process uses standard(); tests make their own on a temporary path.
//
// A dictionary of numbers ({String: Double}) is kept as a JSON object of numbers.
//
// Thread-safe. Values are read from memory; the file is read once, when the object is made.
class UserDefaults {
public:
    // `arguments` is the whole command line (argv[0] first).
    explicit UserDefaults(std::string path, std::vector<std::string> arguments = {});
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // $XDG_CONFIG_HOME/muvelo/defaults.json with the arguments given to installStandard().
    static UserDefaults& standard();
    // Before the first standard(): the process's command line. Later calls change nothing.
    static void installStandard(std::vector<std::string> arguments);

    // None when the key is absent or holds another type. A Bool may also come from an argument
    // ("YES", "true", "1" / "NO", "false", "0").
    std::optional<bool> boolValue(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;
    std::optional<Bytes> data(const std::string& key) const;
    std::optional<std::vector<std::string>> stringArray(const std::string& key) const;
    // The entries whose values are numbers; none when the key is absent or holds no dictionary.
    std::optional<std::map<std::string, double>> numberDictionary(const std::string& key) const;
    // false when absent, as the platform's boolForKey.
    bool boolForKey(const std::string& key) const { return boolValue(key).value_or(false); }

    void set(const std::string& key, bool value);
    void set(const std::string& key, const std::string& value);
    void set(const std::string& key, const char* value) { set(key, std::string(value)); }
    void set(const std::string& key, const Bytes& value);
    void set(const std::string& key, const std::vector<std::string>& value);
    void set(const std::string& key, const std::map<std::string, double>& value);
    void removeObject(const std::string& key);

    // The errno of the last write that failed (the values stay in memory), 0 after a good one.
    int lastWriteError() const;
    // Why the file could not be read when the object was made; empty when it was fine or absent.
    // A damaged file is moved to its name plus ".damaged" before the first write, so nothing is lost.
    std::string loadError() const;

    const std::string& path() const { return path_; }

private:
    struct Store;
    void write();

    std::string path_;
    mutable std::mutex mutex_;
    std::unique_ptr<Store> store_;
};

} // namespace muvelo::platform::defaults
