/*
 * Shows an icon with a menu in the desktop's panel over the session D-Bus. One thread runs an
 * sd-event loop and, once started, alone uses the bus, the appearance and the menu tree; the
 * public setters reach it through a job queue and an eventfd. Calls from a panel are answered on
 * that thread from the stored state, while clicks go the other way, posted to the app's asio
 * executor. The item registers whenever a watcher owns the well-known name, then asks whether that
 * watcher has a host before it reports itself as shown.
 */
#include "platform/tray/StatusNotifierItem.h"

#include "platform/log/Logger.h"

#include <asio/post.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <thread>
#include <unistd.h>

namespace muvelo::platform::tray {

namespace {

constexpr const char* itemPath = "/StatusNotifierItem";
constexpr const char* itemInterface = "org.kde.StatusNotifierItem";
constexpr const char* menuPath = "/MenuBar";
constexpr const char* menuInterface = "com.canonical.dbusmenu";
constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* watcherPath = "/StatusNotifierWatcher";
constexpr const char* watcherInterface = "org.kde.StatusNotifierWatcher";
// The most property names or events one call of a panel is read with.
constexpr std::size_t maximumNamesPerCall = 64;

const log::Logger& trayLogger() {
    static const log::Logger l("com.ravik.Muvelo", "tray");
    return l;
}

// sd-bus returns errors as negative errno values, so the sign is turned before the lookup.
std::string trayErrnoText(int negativeErrno) { return std::strerror(-negativeErrno); }

// The menu protocol reads '_' as the mark of the access key: a literal one is doubled.
std::string menuLabel(const std::string& label) {
    std::string escaped;
    escaped.reserve(label.size());
    for (const char c : label) {
        // Writes the extra underscore before the character itself: "save_as" becomes "save__as",
        // which a panel draws with one underscore.
        if (c == '_') escaped += '_';
        escaped += c;
    }
    return escaped;
}

// Writes one array of width, height and bytes. After a failure r stays negative and the remaining
// steps are skipped, so the first error is what the caller gets. An empty list still writes a
// valid empty array, as the overlay icon and the tooltip need.
int appendPixmaps(sd_bus_message* m, const std::vector<TrayPixmap>& pixmaps) {
    int r = sd_bus_message_open_container(m, 'a', "(iiay)");
    for (const auto& pixmap : pixmaps) {
        if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iiay");
        if (r >= 0) r = sd_bus_message_append(m, "ii", pixmap.width, pixmap.height);
        if (r >= 0) r = sd_bus_message_append_array(m, 'y', pixmap.argb.data(), pixmap.argb.size());
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// One "name": value entry of a menu item's properties.
template <class Value>
int appendEntry(sd_bus_message* m, const char* name, const char* signature, Value value) {
    // Property maps have the type a{sv}, so each value goes into a variant inside a dictionary
    // entry. The value passes through C varargs and must have the exact type its signature names:
    // "b" takes an int, not a bool.
    int r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", name);
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', signature);
    if (r >= 0) r = sd_bus_message_append(m, signature, value);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// The names a panel asked for; none means all.
class PropertyFilter {
public:
    explicit PropertyFilter(char** names) {
        // Copies the names, so the caller may free its array once the filter is made. A null or
        // empty array leaves the set empty, which wants() reads as all; names after the 64th are
        // dropped.
        for (std::size_t i = 0; names != nullptr && names[i] != nullptr && i < maximumNamesPerCall; ++i) names_.insert(names[i]);
    }
    bool wants(const char* name) const { return names_.empty() || names_.contains(name); }

private:
    std::set<std::string> names_;
};

int appendItemProperties(sd_bus_message* m, const TrayMenuItem& item, const PropertyFilter& filter) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    // A separator has only a type and its visibility. Ordinary entries write no type here, as
    // "standard" is the protocol's default.
    if (item.separator) {
        if (r >= 0 && filter.wants("type")) r = appendEntry(m, "type", "s", "separator");
    } else {
        const std::string label = menuLabel(item.label);
        if (r >= 0 && filter.wants("label")) r = appendEntry(m, "label", "s", label.c_str());
        if (r >= 0 && filter.wants("enabled")) r = appendEntry(m, "enabled", "b", int(item.enabled));
        if (item.toggle != TrayMenuItem::Toggle::none) {
            const char* type = item.toggle == TrayMenuItem::Toggle::radio ? "radio" : "checkmark";
            if (r >= 0 && filter.wants("toggle-type")) r = appendEntry(m, "toggle-type", "s", type);
            if (r >= 0 && filter.wants("toggle-state")) r = appendEntry(m, "toggle-state", "i", std::int32_t(item.checked ? 1 : 0));
        }
        // Without this mark a panel has no sign that the entry opens a submenu.
        if (r >= 0 && !item.children.empty() && filter.wants("children-display")) {
            r = appendEntry(m, "children-display", "s", "submenu");
        }
    }
    if (r >= 0 && filter.wants("visible")) r = appendEntry(m, "visible", "b", int(item.visible));
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// An item and, `depth` levels down (all for a negative depth), its children.
int appendLayout(sd_bus_message* m, const TrayMenuItem& item, int depth, const PropertyFilter& filter) {
    // Each node is an id, its properties and an array of children. Every child is wrapped in a
    // variant, because a D-Bus signature cannot refer to itself.
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(m, "i", item.id);
    if (r >= 0) r = appendItemProperties(m, item, filter);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
    // At depth 0 the child array is still written, but empty, since the signature requires it.
    // Depth 1 gives the item and its direct children; a start of -1 only moves further from 0, so
    // the whole tree is written.
    if (depth != 0) {
        for (const auto& child : item.children) {
            if (r >= 0) r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
            if (r >= 0) r = appendLayout(m, child, depth - 1, filter);
            if (r >= 0) r = sd_bus_message_close_container(m);
        }
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// Keeps the entries within the bounds: ids above zero and unique, the count and the depth limited.
void boundMenu(std::vector<TrayMenuItem>& items, std::size_t depthLeft, std::size_t& countLeft, std::set<std::int32_t>& ids) {
    std::vector<TrayMenuItem> kept;
    for (auto& item : items) {
        if (countLeft == 0) break;
        // A refused entry goes with its whole submenu and does not use up the count. Of two
        // entries with the same id the first one met is kept; id 0 is refused because it belongs
        // to the root.
        if (item.id <= 0 || !ids.insert(item.id).second) continue;
        --countLeft;
        // The test comes before the subtraction, so a limit of 0 cannot wrap around; it acts like
        // 1 and keeps the top level alone.
        if (depthLeft <= 1) item.children.clear();
        else boundMenu(item.children, depthLeft - 1, countLeft, ids);
        kept.push_back(std::move(item));
    }
    items = std::move(kept);
}

// The pointers lead into the tree itself, so the index holds only until that tree is changed or
// replaced.
void indexMenu(const TrayMenuItem& item, std::map<std::int32_t, const TrayMenuItem*>& index) {
    index[item.id] = &item;
    for (const auto& child : item.children) indexMenu(child, index);
}

// Counts the items of this process, so that each gets its own bus name: the first in process 4321
// ends in "-4321-1", the next in "-4321-2".
std::atomic<unsigned> itemsMade{0};

} // namespace

// All state behind the public class. The constructor fills it before the thread starts, and the
// destructor releases it after the thread has ended; in between, other threads touch only the
// members under the mutex, the wake descriptor and values that no longer change.
struct StatusNotifierItem::Loop {
    asio::any_io_executor executor;
    Options options;
    std::string service;
    sd_event* event = nullptr;
    sd_bus* bus = nullptr;
    sd_bus_slot* itemObject = nullptr;
    sd_bus_slot* menuObject = nullptr;
    sd_bus_slot* ownerMatch = nullptr;
    sd_bus_slot* hostMatch = nullptr;
    int wakeFD = -1;
    std::thread thread;

    // Guards the job queue and the three handlers, nothing else.
    std::mutex mutex;
    std::deque<std::function<void()>> jobs;
    std::function<void()> activateHandler;
    std::function<void(std::int32_t)> menuItemHandler;
    std::function<void(bool)> registrationHandler;

    // The loop thread's own.
    TrayAppearance appearance;
    TrayMenuItem root;
    // Finds an entry of root by its id; the root itself is under 0.
    std::map<std::int32_t, const TrayMenuItem*> index;
    // Grows with each new menu and goes out with every layout, so a panel can tell an old layout
    // from a current one.
    std::uint32_t revision = 1;
    // Empty until the first answer about the panel is known.
    std::optional<bool> registered;
    // The watcher took the item; it shows once the watcher also has a host (the panel that draws it).
    bool accepted = false;
    // These two slots are set while a call awaits its answer. Dropping the slot of an unanswered
    // call cancels its callback.
    sd_bus_slot* registerCall = nullptr;
    sd_bus_slot* hostQuery = nullptr;

    void enqueue(std::function<void()> job) {
        {
            std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
        }
        // The job is in the queue before the descriptor is raised, so the loop finds it on waking.
        // The write can be ignored if it fails on a full counter, since the descriptor is then
        // readable anyway.
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wakeFD, &one, sizeof one);
    }

    static int onWake(sd_event_source*, int fd, uint32_t, void* userdata) {
        auto* loop = static_cast<Loop*>(userdata);
        std::uint64_t count = 0;
        // One read resets the counter, so several writes may come as a single wake and the queue
        // is emptied below. Reading first matters: a job added during the loop raises the
        // descriptor again and is not left waiting.
        [[maybe_unused]] auto read = ::read(fd, &count, sizeof count);
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(loop->mutex);
                if (loop->jobs.empty()) break;
                job = std::move(loop->jobs.front());
                loop->jobs.pop_front();
            }
            // Runs outside the lock, so setters on other threads do not wait for it and the job
            // may itself take the mutex.
            job();
        }
        return 0;
    }

    template <class Handler, class... Arguments>
    void deliver(Handler Loop::*handler, Arguments... arguments) {
        // The handler is copied under the lock and called later on the app's executor. The posted
        // call carries its own copies of handler and arguments, so it does not depend on the Loop
        // and a handler replaced meanwhile is not disturbed. With no handler set the event is
        // dropped.
        Handler copy;
        {
            std::lock_guard lock(mutex);
            copy = this->*handler;
        }
        if (copy) asio::post(executor, [copy = std::move(copy), arguments...] { copy(arguments...); });
    }

    // The first answer is always told, also "no panel": the app then knows it has looked.
    void setRegistered(bool now) {
        // An empty optional equals neither true nor false, so the first answer passes this test
        // even when it is false; later ones pass only on a change.
        if (registered == now) return;
        registered = now;
        deliver(&Loop::registrationHandler, now);
    }

    // --- The item.

    static int itemProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
                            sd_bus_error*) {
        // One getter serves the whole item interface and picks the value by name. It reads the
        // appearance without a lock because property calls and apply() run on the same thread.
        auto* loop = static_cast<Loop*>(userdata);
        const TrayAppearance& shown = loop->appearance;
        const std::string name = property;
        if (name == "Category") return sd_bus_message_append(reply, "s", loop->options.category.c_str());
        if (name == "Id") return sd_bus_message_append(reply, "s", loop->options.id.c_str());
        if (name == "Title") return sd_bus_message_append(reply, "s", shown.title.c_str());
        if (name == "Status") return sd_bus_message_append(reply, "s", shown.needsAttention ? "NeedsAttention" : "Active");
        if (name == "WindowId") return sd_bus_message_append(reply, "i", std::int32_t{0});
        if (name == "IconName") return sd_bus_message_append(reply, "s", shown.iconName.c_str());
        if (name == "IconPixmap") return appendPixmaps(reply, shown.pixmaps);
        // The attention icon is the normal one, so a panel that switches to it while the status is
        // "NeedsAttention" still has something to draw.
        if (name == "AttentionIconName") return sd_bus_message_append(reply, "s", shown.iconName.c_str());
        if (name == "AttentionIconPixmap") return appendPixmaps(reply, shown.pixmaps);
        if (name == "OverlayIconPixmap") return appendPixmaps(reply, {});
        // False tells the panel that the item has an action of its own, so a plain click arrives
        // as Activate and does not just open the menu.
        if (name == "ItemIsMenu") return sd_bus_message_append(reply, "b", 0);
        if (name == "Menu") return sd_bus_message_append(reply, "o", menuPath);
        if (name == "ToolTip") {
            int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
            // The tooltip's own icon name and pixmaps stay empty; only its title and text are
            // filled in.
            if (r >= 0) r = sd_bus_message_append(reply, "s", "");
            if (r >= 0) r = appendPixmaps(reply, {});
            if (r >= 0) r = sd_bus_message_append(reply, "ss", shown.toolTipTitle.c_str(), shown.toolTipText.c_str());
            if (r >= 0) r = sd_bus_message_close_container(reply);
            return r;
        }
        // OverlayIconName, AttentionMovieName, IconThemePath.
        return sd_bus_message_append(reply, "s", "");
    }

    static int onActivate(sd_bus_message* m, void* userdata, sd_bus_error*) {
        // The reply does not wait for the app's handler, so a slow app does not hold up the panel.
        // The click's coordinates are not read.
        static_cast<Loop*>(userdata)->deliver(&Loop::activateHandler);
        return sd_bus_reply_method_return(m, "");
    }

    // The middle click, the scroll wheel and a menu of the item's own drawing: nothing of this app's.
    static int onIgnoredCall(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

    void emitItemSignal(const char* member) {
        // These signals carry no value: they tell the panel to read the property again.
        if (const int r = sd_bus_emit_signal(bus, itemPath, itemInterface, member, ""); r < 0) {
            trayLogger().log(log::Level::debug, std::string("The tray item's ") + member + " was not sent: " + trayErrnoText(r));
        }
    }

    void apply(TrayAppearance next) {
        // The comparisons must come before the move below, which overwrites the old values.
        const bool titleChanged = next.title != appearance.title;
        const bool statusChanged = next.needsAttention != appearance.needsAttention;
        const bool toolTipChanged = next.toolTipTitle != appearance.toolTipTitle || next.toolTipText != appearance.toolTipText;
        appearance = std::move(next);
        if (titleChanged) emitItemSignal("NewTitle");
        // Sent on every call, since the icon is not compared with the old one.
        emitItemSignal("NewIcon");
        emitItemSignal("NewAttentionIcon");
        if (toolTipChanged) emitItemSignal("NewToolTip");
        if (statusChanged) {
            // Unlike the other signals this one carries the new value itself.
            sd_bus_emit_signal(bus, itemPath, itemInterface, "NewStatus", "s",
                               appearance.needsAttention ? "NeedsAttention" : "Active");
        }
    }

    // --- The menu.

    static int menuProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                            sd_bus_error*) {
        const std::string name = property;
        if (name == "Version") return sd_bus_message_append(reply, "u", std::uint32_t{3});
        if (name == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
        if (name == "Status") return sd_bus_message_append(reply, "s", "normal");
        // In sd-bus varargs an array starts with its count, so 0 writes an empty list.
        return sd_bus_message_append(reply, "as", 0);  // IconThemePath
    }

    // Gives null for an id that is not in the current menu. The pointer must not be kept past the
    // callback, because replaceMenu destroys the entries.
    const TrayMenuItem* item(std::int32_t id) const {
        const auto found = index.find(id);
        return found == index.end() ? nullptr : found->second;
    }

    static int onGetLayout(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        auto* loop = static_cast<Loop*>(userdata);
        std::int32_t parent = 0, depth = -1;
        char** names = nullptr;
        int r = sd_bus_message_read(m, "ii", &parent, &depth);
        if (r >= 0) r = sd_bus_message_read_strv(m, &names);
        // A negative return from a method callback makes sd-bus answer the caller with an error,
        // so no reply is built here.
        if (r < 0) return r;
        const PropertyFilter filter(names);
        // The strings and the array are allocated for the caller by the read and are freed one by
        // one; the filter already has its copies.
        for (std::size_t i = 0; names != nullptr && names[i] != nullptr; ++i) std::free(names[i]);
        std::free(names);
        // Parent 0 gives the root, and so the full menu.
        const TrayMenuItem* from = loop->item(parent);
        if (from == nullptr) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "No such menu entry.");
        sd_bus_message* reply = nullptr;
        r = sd_bus_message_new_method_return(m, &reply);
        if (r >= 0) r = sd_bus_message_append(reply, "u", loop->revision);
        if (r >= 0) r = appendLayout(reply, *from, depth, filter);
        // With a null bus sd-bus sends on the connection the reply was made for.
        if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r;
    }

    static int onGetGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* loop = static_cast<Loop*>(userdata);
        const void* ids = nullptr;
        std::size_t size = 0;
        char** names = nullptr;
        int r = sd_bus_message_read_array(m, 'i', &ids, &size);
        // The size is in bytes: 12 bytes are three ids. After a failed read it is still 0 and the
        // vector is empty.
        std::vector<std::int32_t> asked(size / sizeof(std::int32_t));
        if (r >= 0 && size > 0) std::memcpy(asked.data(), ids, asked.size() * sizeof(std::int32_t));
        if (r >= 0) r = sd_bus_message_read_strv(m, &names);
        if (r < 0) return r;
        const PropertyFilter filter(names);
        for (std::size_t i = 0; names != nullptr && names[i] != nullptr; ++i) std::free(names[i]);
        std::free(names);
        // Bounds the work and the reply even when a panel repeats the same id many times.
        if (asked.size() > loop->options.maximumMenuItems) asked.resize(loop->options.maximumMenuItems);
        sd_bus_message* reply = nullptr;
        r = sd_bus_message_new_method_return(m, &reply);
        if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
        for (const std::int32_t id : asked) {
            const TrayMenuItem* found = loop->item(id);
            // An id the panel still knows from an older menu is left out of the reply; it does not
            // fail the whole call.
            if (found == nullptr) continue;
            if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
            if (r >= 0) r = sd_bus_message_append(reply, "i", id);
            if (r >= 0) r = appendItemProperties(reply, *found, filter);
            if (r >= 0) r = sd_bus_message_close_container(reply);
        }
        if (r >= 0) r = sd_bus_message_close_container(reply);
        if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r;
    }

    static int onGetProperty(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        auto* loop = static_cast<Loop*>(userdata);
        std::int32_t id = 0;
        const char* name = nullptr;
        if (const int r = sd_bus_message_read(m, "is", &id, &name); r < 0) return r;
        const TrayMenuItem* found = loop->item(id);
        if (found == nullptr) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "No such menu entry.");
        const std::string asked = name ? name : "";
        // The "v" is followed by the signature of its content and then the value. The label is
        // escaped as in the layout, so both ways of reading it agree.
        if (asked == "label") return sd_bus_reply_method_return(m, "v", "s", menuLabel(found->label).c_str());
        if (asked == "enabled") return sd_bus_reply_method_return(m, "v", "b", int(found->enabled));
        if (asked == "visible") return sd_bus_reply_method_return(m, "v", "b", int(found->visible));
        if (asked == "type") return sd_bus_reply_method_return(m, "v", "s", found->separator ? "separator" : "standard");
        return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "No such property.");
    }

    // A panel's event on an entry: only a click on an enabled one reaches the app.
    void menuEvent(std::int32_t id, const char* kind) {
        const TrayMenuItem* found = item(id);
        // Id 0 is the root, which stands for no entry of the app. Other kinds of event, such as
        // "hovered" or "opened", are dropped without an error.
        if (found == nullptr || id == 0 || kind == nullptr || std::strcmp(kind, "clicked") != 0) return;
        // Checked against the current menu, because a panel may still show an older one: a click
        // on an entry the app has just disabled ends here. Entries with children only open their
        // submenu.
        if (!found->enabled || found->separator || !found->children.empty()) return;
        deliver(&Loop::menuItemHandler, id);
    }

    static int onEvent(sd_bus_message* m, void* userdata, sd_bus_error*) {
        std::int32_t id = 0;
        const char* kind = nullptr;
        // Only the id and the kind are read; the event's data and time stamp are not needed. The
        // call is answered the same way whether or not the click reaches the app.
        int r = sd_bus_message_read(m, "is", &id, &kind);
        if (r < 0) return r;
        static_cast<Loop*>(userdata)->menuEvent(id, kind);
        return sd_bus_reply_method_return(m, "");
    }

    static int onEventGroup(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* loop = static_cast<Loop*>(userdata);
        int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
        std::vector<std::int32_t> unknown;
        for (std::size_t read = 0; r >= 0 && read < maximumNamesPerCall; ++read) {
            // Returns 0 at the end of the array, which ends the loop without counting as an error.
            r = sd_bus_message_enter_container(m, 'r', "isvu");
            if (r <= 0) break;
            std::int32_t id = 0;
            const char* kind = nullptr;
            r = sd_bus_message_read(m, "is", &id, &kind);
            // A container can only be left once all of it has been read, so the unused data and
            // time stamp are skipped.
            if (r >= 0) r = sd_bus_message_skip(m, "vu");
            if (r >= 0) r = sd_bus_message_exit_container(m);
            if (r < 0) break;
            // The reply lists the ids that were not found. Events for 5 and 99, with only 5 in the
            // menu, pass 5 to menuEvent and return 99.
            if (loop->item(id) == nullptr) unknown.push_back(id);
            else loop->menuEvent(id, kind);
        }
        if (r < 0) return r;
        sd_bus_message* reply = nullptr;
        r = sd_bus_message_new_method_return(m, &reply);
        if (r >= 0) r = sd_bus_message_append_array(reply, 'i', unknown.data(), unknown.size() * sizeof(std::int32_t));
        if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r;
    }

    // The menu is sent whole on every change: a panel never needs to fetch it again before showing it.
    static int onAboutToShow(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "b", 0); }

    static int onAboutToShowGroup(sd_bus_message* m, void*, sd_bus_error*) {
        // Two empty arrays: no entry needs an update and no id is reported as unknown.
        return sd_bus_reply_method_return(m, "aiai", 0, 0);
    }

    void replaceMenu(std::vector<TrayMenuItem> items) {
        std::size_t countLeft = options.maximumMenuItems;
        std::set<std::int32_t> ids;
        // Bounds the entries before they are stored, so appendLayout and indexMenu recurse only
        // through a limited tree with unique ids. The root is not part of the count.
        boundMenu(items, options.maximumMenuDepth, countLeft, ids);
        root = TrayMenuItem();
        root.id = 0;
        root.children = std::move(items);
        // The old entries died with the assignment to root, so the index is rebuilt once the new
        // ones are in place. No panel call can see the state in between, as they run on this same
        // thread.
        index.clear();
        indexMenu(root, index);
        // Raised before the signal, which must announce the new number: the first menu is sent as
        // revision 2. The 0 after it names the root as the changed parent, so the panel reloads
        // everything.
        ++revision;
        if (const int r = sd_bus_emit_signal(bus, menuPath, menuInterface, "LayoutUpdated", "ui", revision, std::int32_t{0}); r < 0) {
            trayLogger().log(log::Level::debug, "The tray menu's update was not sent: " + trayErrnoText(r));
        }
    }

    // --- The watcher.

    static int onRegistered(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* loop = static_cast<Loop*>(userdata);
        // The answer has come, so the slot is released; the unref returns null, which also clears
        // the field.
        loop->registerCall = sd_bus_slot_unref(loop->registerCall);
        if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
            // No panel yet: the item registers when a watcher takes the name.
            if (!sd_bus_error_has_name(error, SD_BUS_ERROR_SERVICE_UNKNOWN) && !sd_bus_error_has_name(error, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
                trayLogger().log(log::Level::info, std::string("The panel's watcher did not take the tray item: ") +
                                                       (error->message ? error->message : error->name ? error->name : ""));
            }
            // There is no retry here: the next attempt comes from onOwnerChanged, when the
            // watcher's name gets a new owner.
            loop->setRegistered(false);
            return 0;
        }
        // Must be set before the host's answer arrives, because onHostAnswer reports the item as
        // shown only if the watcher has accepted it.
        loop->accepted = true;
        loop->queryHost();
        return 0;
    }

    // Whether the watcher has a host: a watcher alone draws nothing.
    void queryHost() {
        // Drops an earlier query that is still open, so that only the latest answer counts.
        hostQuery = sd_bus_slot_unref(hostQuery);
        const int r = sd_bus_call_method_async(bus, &hostQuery, watcherName, watcherPath, "org.freedesktop.DBus.Properties", "Get",
                                               &Loop::onHostAnswer, this, "ss", watcherInterface, "IsStatusNotifierHostRegistered");
        if (r < 0) {
            trayLogger().log(log::Level::error, "The tray item could not ask the panel's watcher for its host: " + trayErrnoText(r));
            // The query is made only after the watcher accepted the item, so this reports it as
            // shown, in line with an answer that cannot be read.
            setRegistered(accepted);
        }
    }

    static int onHostAnswer(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* loop = static_cast<Loop*>(userdata);
        loop->hostQuery = sd_bus_slot_unref(loop->hostQuery);
        // An int because "b" writes one. An error reply leaves it at 1; only a readable answer of
        // false makes it 0.
        int hosted = 1;
        // A watcher that took the item but cannot say is taken for a panel's.
        if (sd_bus_message_get_error(reply) == nullptr && sd_bus_message_read(reply, "v", "b", &hosted) < 0) hosted = 1;
        loop->setRegistered(loop->accepted && hosted != 0);
        return 0;
    }

    // A host came or went: any program may send this signal, so the watcher itself is asked.
    static int onHostChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* loop = static_cast<Loop*>(userdata);
        const char* member = sd_bus_message_get_member(m);
        // Before the item is accepted the signal can be ignored, as onRegistered asks for the host
        // anyway.
        if (member == nullptr || !loop->accepted) return 0;
        if (std::strcmp(member, "StatusNotifierHostRegistered") == 0 || std::strcmp(member, "StatusNotifierHostUnregistered") == 0) {
            loop->queryHost();
        }
        return 0;
    }

    void registerWithWatcher() {
        // Cancels a registration still open with an earlier owner, so that its late answer is not
        // taken for the new watcher's.
        registerCall = sd_bus_slot_unref(registerCall);
        sd_bus_message* call = nullptr;
        int r = sd_bus_message_new_method_call(bus, &call, watcherName, watcherPath, watcherInterface, "RegisterStatusNotifierItem");
        // A watcher is the panel's: asking for one must not start one.
        if (r >= 0) r = sd_bus_message_set_auto_start(call, 0);
        if (r >= 0) r = sd_bus_message_append(call, "s", service.c_str());
        if (r >= 0) {
            // sd-bus takes the timeout in microseconds, so a callTimeout count of 2000 becomes
            // 2000000, two seconds.
            r = sd_bus_call_async(bus, &registerCall, call, &Loop::onRegistered, this,
                                  static_cast<std::uint64_t>(options.callTimeout.count()) * 1000);
        }
        // The pending call holds its own reference to the message, so this one is released whether
        // or not the call was sent.
        sd_bus_message_unref(call);
        if (r < 0) trayLogger().log(log::Level::error, "The tray item could not ask the panel's watcher: " + trayErrnoText(r));
    }

    static int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* loop = static_cast<Loop*>(userdata);
        const char *name = nullptr, *previous = nullptr, *next = nullptr;
        // The arguments are the name, its old owner and its new one, where an empty string means
        // no owner. A message that does not read is ignored.
        if (sd_bus_message_read(m, "sss", &name, &previous, &next) < 0 || name == nullptr) return 0;
        if (std::strcmp(name, watcherName) != 0) return 0;
        // A watcher that went or was replaced holds the item no more; a new one is asked again.
        loop->accepted = false;
        loop->hostQuery = sd_bus_slot_unref(loop->hostQuery);
        loop->setRegistered(false);
        // When one watcher replaces another, the item is first reported as gone and then
        // registered with the new one; when the name is simply lost, it waits for the next owner.
        if (next != nullptr && *next != '\0') loop->registerWithWatcher();
        return 0;
    }

    // The watch of the watcher's name is in place: whatever owns it now is asked.
    static int onOwnerMatchInstalled(sd_bus_message*, void* userdata, sd_bus_error*) {
        static_cast<Loop*>(userdata)->registerWithWatcher();
        return 0;
    }

    // --- What the bus sees.

    static const sd_bus_vtable* itemVtable() {
        // Static because sd-bus keeps pointers into the table and does not copy it. The signatures
        // must match what itemProperty writes and what the callbacks read.
        static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Category", "s", &Loop::itemProperty, 0, 0),
        SD_BUS_PROPERTY("Id", "s", &Loop::itemProperty, 0, 0),
        SD_BUS_PROPERTY("Title", "s", &Loop::itemProperty, 0, 0),
        SD_BUS_PROPERTY("Status", "s", &Loop::itemProperty, 0, 0),
        SD_BUS_PROPERTY("WindowId", "i", &Loop::itemProperty, 0, 0),
        SD_BUS_PROPERTY("IconName", "s", &Loop::itemProperty, 0, 0),
        SD_BUS_PROPERTY("IconPixmap", "a(iiay)", &Loop::itemProperty, 0, 0),
        SD_BUS_PROPERTY("OverlayIconName", "s", &Loop::itemProperty, 0, 0),
        SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", &Loop::itemProperty, 0, 0),
        SD_BUS_PROPERTY("AttentionIconName", "s", &Loop::itemProperty, 0, 0),
        SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", &Loop::itemProperty, 0, 0),
        SD_BUS_PROPERTY("AttentionMovieName", "s", &Loop::itemProperty, 0, 0),
        SD_BUS_PROPERTY("IconThemePath", "s", &Loop::itemProperty, 0, 0),
        SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", &Loop::itemProperty, 0, 0),
        SD_BUS_PROPERTY("ItemIsMenu", "b", &Loop::itemProperty, 0, 0),
        SD_BUS_PROPERTY("Menu", "o", &Loop::itemProperty, 0, 0),
        SD_BUS_METHOD("Activate", "ii", "", &Loop::onActivate, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("SecondaryActivate", "ii", "", &Loop::onIgnoredCall, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("ContextMenu", "ii", "", &Loop::onIgnoredCall, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Scroll", "is", "", &Loop::onIgnoredCall, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("NewTitle", "", 0),
        SD_BUS_SIGNAL("NewIcon", "", 0),
        SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
        SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
        SD_BUS_SIGNAL("NewToolTip", "", 0),
        SD_BUS_SIGNAL("NewStatus", "s", 0),
        SD_BUS_VTABLE_END};
        return vtable;
    }

    static const sd_bus_vtable* menuVtable() {
        // Static for the same reason as the item's table. The nested signatures must match what
        // appendLayout and appendItemProperties write.
        static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Version", "u", &Loop::menuProperty, 0, 0),
        SD_BUS_PROPERTY("TextDirection", "s", &Loop::menuProperty, 0, 0),
        SD_BUS_PROPERTY("Status", "s", &Loop::menuProperty, 0, 0),
        SD_BUS_PROPERTY("IconThemePath", "as", &Loop::menuProperty, 0, 0),
        SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", &Loop::onGetLayout, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", &Loop::onGetGroupProperties,
                      SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetProperty", "is", "v", &Loop::onGetProperty, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Event", "isvu", "", &Loop::onEvent, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", &Loop::onEventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("AboutToShow", "i", "b", &Loop::onAboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", &Loop::onAboutToShowGroup, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
        SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
        SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
        SD_BUS_VTABLE_END};
        return vtable;
    }
};

StatusNotifierItem::StatusNotifierItem(asio::any_io_executor executor, Options options) : loop_(std::make_shared<Loop>()) {
    auto& loop = *loop_;
    loop.executor = std::move(executor);
    loop.options = std::move(options);
    loop.service = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++itemsMade);
    // Puts the still empty root in the index, so that a panel asking for layout 0 before the first
    // setMenu gets an empty menu and not an error.
    indexMenu(loop.root, loop.index);
    // Each step below runs only if those before it succeeded, and a failure leads to the one
    // clean-up at the end.
    int r = sd_bus_open_user(&loop.bus);
    if (r >= 0) r = sd_bus_set_method_call_timeout(loop.bus, static_cast<std::uint64_t>(loop.options.callTimeout.count()) * 1000);
    if (r >= 0) r = sd_event_new(&loop.event);
    if (r >= 0) r = sd_bus_attach_event(loop.bus, loop.event, SD_EVENT_PRIORITY_NORMAL);
    if (r >= 0) {
        loop.wakeFD = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // The wake descriptor is non-blocking, so the read in onWake cannot stall the loop. No
        // pointer to the event source is kept: the event loop owns it.
        r = loop.wakeFD < 0 ? -errno : sd_event_add_io(loop.event, nullptr, loop.wakeFD, EPOLLIN, &Loop::onWake, &loop);
    }
    if (r >= 0) r = sd_bus_add_object_vtable(loop.bus, &loop.itemObject, itemPath, itemInterface, Loop::itemVtable(), &loop);
    if (r >= 0) r = sd_bus_add_object_vtable(loop.bus, &loop.menuObject, menuPath, menuInterface, Loop::menuVtable(), &loop);
    // The name is requested after both objects are in place, so whoever finds the name also finds
    // the item and its menu.
    if (r >= 0) r = sd_bus_request_name(loop.bus, loop.service.c_str(), 0);
    if (r >= 0) {
        const std::string match = std::string("type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                              "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                                  watcherName + "'";
        // The item registers from the install callback and not here. The watch is then already
        // active, so a watcher that appears during start-up is not missed.
        r = sd_bus_add_match_async(loop.bus, &loop.ownerMatch, match.c_str(), &Loop::onOwnerChanged, &Loop::onOwnerMatchInstalled,
                                   &loop);
    }
    if (r >= 0) {
        const std::string match = std::string("type='signal',path='") + watcherPath + "',interface='" + watcherInterface + "'";
        r = sd_bus_add_match_async(loop.bus, &loop.hostMatch, match.c_str(), &Loop::onHostChanged, nullptr, &loop);
    }
    if (r < 0) {
        trayLogger().log(log::Level::error, "No session bus for the tray icon: " + trayErrnoText(r));
        // Whatever was set up before the failure is undone, slots before the bus they belong to;
        // unref calls on null do nothing.
        loop.ownerMatch = sd_bus_slot_unref(loop.ownerMatch);
        loop.hostMatch = sd_bus_slot_unref(loop.hostMatch);
        loop.itemObject = sd_bus_slot_unref(loop.itemObject);
        loop.menuObject = sd_bus_slot_unref(loop.menuObject);
        // The null bus left here marks the item as not connected: setters return early and the
        // destructor has no thread to join.
        loop.bus = sd_bus_flush_close_unref(loop.bus);
        loop.event = sd_event_unref(loop.event);
        if (loop.wakeFD >= 0) ::close(loop.wakeFD);
        loop.wakeFD = -1;
        return;
    }
    // Started last, since the loop may call back at once and needs every member filled. From here
    // on the bus belongs to this thread.
    loop.thread = std::thread([event = loop.event] { sd_event_loop(event); });
}

StatusNotifierItem::~StatusNotifierItem() {
    auto& loop = *loop_;
    if (!loop.bus) return;
    // The exit request goes through the queue so that it runs on the loop's own thread. Jobs
    // queued earlier run before it.
    loop.enqueue([&loop] { sd_event_exit(loop.event, 0); });
    // After the join nothing uses the raw Loop pointers held by the jobs and callbacks, so the
    // members can be released. Handlers already posted to the executor may still run later, with
    // their own copies.
    loop.thread.join();
    sd_bus_slot_unref(loop.registerCall);
    sd_bus_slot_unref(loop.hostQuery);
    sd_bus_slot_unref(loop.ownerMatch);
    sd_bus_slot_unref(loop.hostMatch);
    sd_bus_slot_unref(loop.itemObject);
    sd_bus_slot_unref(loop.menuObject);
    sd_bus_flush_close_unref(loop.bus);
    sd_event_unref(loop.event);
    ::close(loop.wakeFD);
}

// Tells whether the constructor's set-up succeeded; the value does not change if the connection
// ends later.
bool StatusNotifierItem::isConnected() const { return loop_->bus != nullptr; }

std::string StatusNotifierItem::serviceName() const { return loop_->service; }

void StatusNotifierItem::setActivateHandler(std::function<void()> handler) {
    std::lock_guard lock(loop_->mutex);
    loop_->activateHandler = std::move(handler);
}

void StatusNotifierItem::setMenuItemHandler(std::function<void(std::int32_t)> handler) {
    std::lock_guard lock(loop_->mutex);
    loop_->menuItemHandler = std::move(handler);
}

// Best set right after construction: an answer that arrives while there is no handler is not
// repeated to one set later.
void StatusNotifierItem::setRegistrationHandler(std::function<void(bool)> handler) {
    std::lock_guard lock(loop_->mutex);
    loop_->registrationHandler = std::move(handler);
}

void StatusNotifierItem::setAppearance(TrayAppearance appearance) {
    // Without a bus there is no thread to run the job, so the call does nothing.
    if (!loop_->bus) return;
    Loop* loop = loop_.get();
    // The raw pointer is enough because the destructor joins the thread before the Loop goes. The
    // lambda is mutable so that the captured appearance can be moved on.
    loop->enqueue([loop, appearance = std::move(appearance)]() mutable { loop->apply(std::move(appearance)); });
}

void StatusNotifierItem::setMenu(std::vector<TrayMenuItem> items) {
    if (!loop_->bus) return;
    Loop* loop = loop_.get();
    // The bounds are applied later, on the loop thread, so the caller is not told which entries
    // were dropped.
    loop->enqueue([loop, items = std::move(items)]() mutable { loop->replaceMenu(std::move(items)); });
}

} // namespace muvelo::platform::tray
