#!/usr/bin/python3
"""A Secret Service of a test's own, on the bus it is given: just enough of org.freedesktop.Secret for
libsecret (plain sessions only), with the keyring states a desktop can be in chosen on the command line
and changed at run time over org.muvelo.test.SecretControl at /org/muvelo/test/control.

Its collections and items are kept in the state file, rewritten after every change, so a second
process started on the same file is the same keyring after a restart. The file holds the secrets in
Base64: it belongs in the test's own folder.

  --bus ADDRESS     the bus to serve on (the one that activated it when not given)
  --state FILE      the collections and items (made from --collections when missing)
  --collections L   the collections a new state file starts with: "name" or "name=alias", comma separated
  --locked          every collection starts locked (as after a restart of the daemon)
  --hidden          the collections are not shown until Reveal (a daemon that has not loaded them yet)
  --dismiss N       the next N prompts are dismissed, later ones accepted
  --prompt-create   CreateCollection answers with a prompt, as a keyring that asks for a password does
  --hide-locked     searches leave out the items of locked collections, as some services' do
  --hang WHAT       never answers: "reply" owns the name and answers no call, "name" never takes the name
                    (an activation that never ends); either way it ends when its bus does
  --misbehave HOW   a keyring that owns its name and answers, but: "fail" answers every call with an error,
                    "garbage" with values of the wrong types, "held" only once Answer is called on the
                    control object (a slow one, as slow as the test makes it), "lie" gives every item's
                    secret as 32 bytes that are no one's
"""

import argparse
import base64
import json
import os
import sys
import time

from gi.repository import Gio, GLib

BASE = "/org/freedesktop/secrets"
SERVICE = "org.freedesktop.Secret.Service"
COLLECTION = "org.freedesktop.Secret.Collection"
ITEM = "org.freedesktop.Secret.Item"
PROMPT = "org.freedesktop.Secret.Prompt"
SESSION = "org.freedesktop.Secret.Session"
CONTROL = "org.muvelo.test.SecretControl"
# Bounds on what one peer can make this process keep.
MAX_ITEMS = 1000
MAX_SECRET = 1 << 20
MAX_SESSIONS = 1000
MAX_UNANSWERED = 1000
ALIASES = ("default", "login", "session")

XML = """
<node>
 <interface name="org.freedesktop.Secret.Service">
  <method name="OpenSession"><arg type="s" direction="in"/><arg type="v" direction="in"/>
   <arg type="v" direction="out"/><arg type="o" direction="out"/></method>
  <method name="CreateCollection"><arg type="a{sv}" direction="in"/><arg type="s" direction="in"/>
   <arg type="o" direction="out"/><arg type="o" direction="out"/></method>
  <method name="SearchItems"><arg type="a{ss}" direction="in"/>
   <arg type="ao" direction="out"/><arg type="ao" direction="out"/></method>
  <method name="Unlock"><arg type="ao" direction="in"/><arg type="ao" direction="out"/><arg type="o" direction="out"/></method>
  <method name="Lock"><arg type="ao" direction="in"/><arg type="ao" direction="out"/><arg type="o" direction="out"/></method>
  <method name="GetSecrets"><arg type="ao" direction="in"/><arg type="o" direction="in"/>
   <arg type="a{o(oayays)}" direction="out"/></method>
  <method name="ReadAlias"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
  <method name="SetAlias"><arg type="s" direction="in"/><arg type="o" direction="in"/></method>
  <property name="Collections" type="ao" access="read"/>
  <signal name="CollectionCreated"><arg type="o"/></signal>
  <signal name="CollectionDeleted"><arg type="o"/></signal>
  <signal name="CollectionChanged"><arg type="o"/></signal>
 </interface>
 <interface name="org.freedesktop.Secret.Collection">
  <method name="Delete"><arg type="o" direction="out"/></method>
  <method name="SearchItems"><arg type="a{ss}" direction="in"/><arg type="ao" direction="out"/></method>
  <method name="CreateItem"><arg type="a{sv}" direction="in"/><arg type="(oayays)" direction="in"/>
   <arg type="b" direction="in"/><arg type="o" direction="out"/><arg type="o" direction="out"/></method>
  <property name="Items" type="ao" access="read"/>
  <property name="Label" type="s" access="readwrite"/>
  <property name="Locked" type="b" access="read"/>
  <property name="Created" type="t" access="read"/>
  <property name="Modified" type="t" access="read"/>
  <signal name="ItemCreated"><arg type="o"/></signal>
  <signal name="ItemDeleted"><arg type="o"/></signal>
  <signal name="ItemChanged"><arg type="o"/></signal>
 </interface>
 <interface name="org.freedesktop.Secret.Item">
  <method name="Delete"><arg type="o" direction="out"/></method>
  <method name="GetSecret"><arg type="o" direction="in"/><arg type="(oayays)" direction="out"/></method>
  <method name="SetSecret"><arg type="(oayays)" direction="in"/></method>
  <property name="Locked" type="b" access="read"/>
  <property name="Attributes" type="a{ss}" access="readwrite"/>
  <property name="Label" type="s" access="readwrite"/>
  <property name="Created" type="t" access="read"/>
  <property name="Modified" type="t" access="read"/>
 </interface>
 <interface name="org.freedesktop.Secret.Prompt">
  <method name="Prompt"><arg type="s" direction="in"/></method>
  <method name="Dismiss"/>
  <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
 </interface>
 <interface name="org.freedesktop.Secret.Session">
  <method name="Close"/>
 </interface>
 <interface name="org.muvelo.test.SecretControl">
  <method name="Reveal"/>
  <method name="LockAll"/>
  <method name="UnlockAll"/>
  <method name="Dismiss"><arg type="u" direction="in"/></method>
  <method name="Answer"/>
 </interface>
</node>
"""

NODE = Gio.DBusNodeInfo.new_for_xml(XML)


def interface(name):
    return NODE.lookup_interface(name)


class Failure(Exception):
    def __init__(self, name, message):
        super().__init__(message)
        self.name = name


def no_object(path):
    return Failure("org.freedesktop.Secret.Error.NoSuchObject", "No such object: " + path)


class Keyring:
    def __init__(self, options, connection):
        self.options = options
        self.connection = connection
        self.registrations = {}
        self.sessions = set()
        self.prompts = {}
        self.counter = 0
        self.dismissals = options.dismiss
        self.visible = not options.hidden
        self.misbehave = options.misbehave
        # The calls kept while "held", each answered once Answer comes.
        self.held = []
        self.state = self.load()
        if options.locked:
            for collection in self.state["collections"].values():
                collection["locked"] = True
        self.save()
        for name in self.state["collections"]:
            self.register_collection(name)
        # The alias paths answer for the collection they name, as gnome-keyring's do.
        for alias in ALIASES:
            self.register(BASE + "/aliases/" + alias, COLLECTION, self.collection_call, self.collection_property,
                          self.collection_set)
        self.register(BASE, SERVICE, self.service_call, self.service_property)
        self.register("/org/muvelo/test/control", CONTROL, self.control_call, None)

    # State

    def load(self):
        try:
            with open(self.options.state) as f:
                return json.load(f)
        except FileNotFoundError:
            pass
        collections = {}
        for entry in filter(None, self.options.collections.split(",")):
            name, _, alias = entry.partition("=")
            collections[name] = self.new_collection(name, [alias] if alias else [])
        return {"collections": collections, "next": 1}

    @staticmethod
    def new_collection(label, aliases):
        now = int(time.time())
        return {"label": label, "locked": False, "aliases": aliases, "items": {}, "created": now, "modified": now}

    def save(self):
        temporary = self.options.state + ".new"
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(self.state, f, indent=1)
        os.replace(temporary, self.options.state)

    def collections(self):
        return self.state["collections"] if self.visible else {}

    def collection_path(self, name):
        return BASE + "/collection/" + name

    def item_path(self, name, number):
        return self.collection_path(name) + "/" + number

    def collection_at(self, path):
        if path.startswith(BASE + "/aliases/"):
            alias = path[len(BASE + "/aliases/"):]
            for name, collection in self.collections().items():
                if alias in collection["aliases"]:
                    return name
            raise no_object(path)
        prefix = BASE + "/collection/"
        if path.startswith(prefix) and "/" not in path[len(prefix):]:
            name = path[len(prefix):]
            if name in self.collections():
                return name
        raise no_object(path)

    def item_at(self, path):
        prefix = BASE + "/collection/"
        rest = path[len(prefix):] if path.startswith(prefix) else ""
        name, _, number = rest.partition("/")
        if name in self.collections() and number in self.collections()[name]["items"]:
            return name, number
        raise no_object(path)

    def matches(self, attributes):
        for name, collection in self.collections().items():
            if collection["locked"] and self.options.hide_locked:
                continue
            for number, item in collection["items"].items():
                if all(item["attributes"].get(k) == v for k, v in attributes.items()):
                    yield name, number

    def owner(self, path):
        """The name of the collection at `path`, or of the item's there."""
        try:
            return self.collection_at(path)
        except Failure:
            return self.item_at(path)[0]

    # Objects on the bus

    def register(self, path, name, call, prop, setter=None):
        def answer(path, method, parameters, invocation):
            try:
                result = call(path, method, parameters.unpack())
                invocation.return_value(result)
            except Failure as failure:
                invocation.return_dbus_error(failure.name, str(failure))

        def on_call(connection, sender, path, iface, method, parameters, invocation):
            if iface == CONTROL or not self.misbehave:
                answer(path, method, parameters, invocation)
            elif self.misbehave == "fail":
                invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "The keyring failed")
            elif self.misbehave == "garbage":
                # Past GDBus's check of the declared types: the message is sent as it is.
                reply = Gio.DBusMessage.new_method_reply(invocation.get_message())
                reply.set_body(GLib.Variant("(sx)", ("garbage", 42)))
                connection.send_message(reply, Gio.DBusSendMessageFlags.NONE)
            elif self.misbehave == "held":
                self.held.append(lambda: answer(path, method, parameters, invocation))
                del self.held[:-MAX_UNANSWERED]
            else:
                answer(path, method, parameters, invocation)

        def on_get(connection, sender, path, iface, prop_name):
            try:
                return prop(path, prop_name)
            except Failure:
                return None

        def on_set(connection, sender, path, iface, prop_name, value):
            try:
                return setter(path, prop_name, value.unpack())
            except Failure:
                return False

        number = self.connection.register_object(path, interface(name), on_call, on_get if prop else None,
                                                 on_set if setter else None)
        self.registrations.setdefault(path, []).append(number)

    def unregister(self, path):
        for number in self.registrations.pop(path, []):
            self.connection.unregister_object(number)

    def register_collection(self, name):
        self.register(self.collection_path(name), COLLECTION, self.collection_call, self.collection_property,
                      self.collection_set)
        for number in self.state["collections"][name]["items"]:
            self.register_item(name, number)

    def register_item(self, name, number):
        self.register(self.item_path(name, number), ITEM, self.item_call, self.item_property, self.item_set)

    def emit(self, path, iface, signal, value):
        self.connection.emit_signal(None, path, iface, signal, value)

    def changed(self, name, properties):
        path = self.collection_path(name)
        self.emit(path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                  GLib.Variant("(sa{sv}as)", (COLLECTION, properties, [])))
        self.emit(BASE, SERVICE, "CollectionChanged", GLib.Variant("(o)", (path,)))

    def set_locked(self, names, locked):
        for name in names:
            collection = self.state["collections"][name]
            if collection["locked"] != locked:
                collection["locked"] = locked
                if self.visible:
                    self.changed(name, {"Locked": GLib.Variant("b", locked)})
        self.save()

    def new_prompt(self, act, nothing):
        """A prompt whose acceptance runs `act` for its result; `nothing` is the result of a dismissal,
        of the type an acceptance has (libsecret checks it either way)."""
        self.counter += 1
        path = BASE + "/prompt/p" + str(self.counter)
        self.prompts[path] = (act, nothing)
        self.register(path, PROMPT, self.prompt_call, None)
        return path

    def secret(self, session, name, number):
        item = self.collections()[name]["items"][number]
        value = bytes([0x42] * 32) if self.misbehave == "lie" else base64.b64decode(item["secret"])
        return (session, b"", value, item.get("content_type", "text/plain"))

    def check_session(self, session):
        if session not in self.sessions:
            raise Failure("org.freedesktop.Secret.Error.NoSession", "No such session: " + session)

    # org.freedesktop.Secret.Service

    def service_property(self, path, name):
        if name == "Collections":
            return GLib.Variant("ao", [self.collection_path(n) for n in self.collections()])
        return None

    def service_call(self, path, method, args):
        if method == "OpenSession":
            algorithm, _ = args
            if algorithm != "plain":
                raise Failure("org.freedesktop.DBus.Error.NotSupported", "Only plain sessions")
            if len(self.sessions) >= MAX_SESSIONS:
                raise Failure("org.freedesktop.DBus.Error.LimitsExceeded", "Too many sessions")
            self.counter += 1
            session = BASE + "/session/s" + str(self.counter)
            self.sessions.add(session)
            self.register(session, SESSION, self.session_call, None)
            return GLib.Variant("(vo)", (GLib.Variant("s", ""), session))
        if method == "CreateCollection":
            properties, alias = args
            label = properties.get(COLLECTION + ".Label", "") or "keyring"
            name = "".join(c for c in label.lower() if c.isalnum()) or "keyring"
            while name in self.state["collections"]:
                name += "x"

            def create():
                for other in self.state["collections"].values():
                    if alias and alias in other["aliases"]:
                        other["aliases"].remove(alias)
                self.state["collections"][name] = self.new_collection(label, [alias] if alias else [])
                self.save()
                self.register_collection(name)
                self.emit(BASE, SERVICE, "CollectionCreated", GLib.Variant("(o)", (self.collection_path(name),)))
                return GLib.Variant("o", self.collection_path(name))

            if self.options.prompt_create:
                return GLib.Variant("(oo)", ("/", self.new_prompt(create, GLib.Variant("o", "/"))))
            create()
            return GLib.Variant("(oo)", (self.collection_path(name), "/"))
        if method == "SearchItems":
            (attributes,) = args
            unlocked, locked = [], []
            for name, number in self.matches(attributes):
                (locked if self.collections()[name]["locked"] else unlocked).append(self.item_path(name, number))
            return GLib.Variant("(aoao)", (unlocked, locked))
        if method == "Unlock":
            (objects,) = args
            done, names = [], set()
            for path in objects:
                try:
                    name = self.owner(path)
                except Failure:
                    continue
                if self.collections()[name]["locked"]:
                    names.add(name)
                else:
                    done.append(path)
            if not names:
                return GLib.Variant("(aoo)", (done, "/"))

            def unlock():
                self.set_locked(names, False)
                return GLib.Variant("ao", objects)

            return GLib.Variant("(aoo)", (done, self.new_prompt(unlock, GLib.Variant("ao", []))))
        if method == "Lock":
            (objects,) = args
            names = set()
            for path in objects:
                try:
                    names.add(self.owner(path))
                except Failure:
                    pass
            self.set_locked(names, True)
            return GLib.Variant("(aoo)", (objects, "/"))
        if method == "GetSecrets":
            paths, session = args
            self.check_session(session)
            secrets = {}
            for path in paths:
                try:
                    name, number = self.item_at(path)
                except Failure:
                    continue
                if not self.collections()[name]["locked"]:
                    secrets[path] = self.secret(session, name, number)
            return GLib.Variant("(a{o(oayays)})", (secrets,))
        if method == "ReadAlias":
            (alias,) = args
            for name, collection in self.collections().items():
                if alias in collection["aliases"]:
                    return GLib.Variant("(o)", (self.collection_path(name),))
            return GLib.Variant("(o)", ("/",))
        if method == "SetAlias":
            alias, path = args
            for collection in self.state["collections"].values():
                if alias in collection["aliases"]:
                    collection["aliases"].remove(alias)
            if path != "/":
                self.state["collections"][self.collection_at(path)]["aliases"].append(alias)
            self.save()
            return None
        raise Failure("org.freedesktop.DBus.Error.UnknownMethod", method)

    # org.freedesktop.Secret.Collection

    def collection_property(self, path, name):
        collection_name = self.collection_at(path)
        collection = self.collections()[collection_name]
        if name == "Items":
            return GLib.Variant("ao", [self.item_path(collection_name, n) for n in collection["items"]])
        if name == "Label":
            return GLib.Variant("s", collection["label"])
        if name == "Locked":
            return GLib.Variant("b", collection["locked"])
        if name in ("Created", "Modified"):
            return GLib.Variant("t", collection[name.lower()])
        return None

    def collection_set(self, path, name, value):
        collection = self.collections()[self.collection_at(path)]
        if name != "Label":
            return False
        collection["label"] = value
        self.save()
        return True

    def collection_call(self, path, method, args):
        name = self.collection_at(path)
        collection = self.collections()[name]
        path = self.collection_path(name)
        if method == "Delete":
            del self.state["collections"][name]
            self.save()
            self.unregister(path)
            self.emit(BASE, SERVICE, "CollectionDeleted", GLib.Variant("(o)", (path,)))
            return GLib.Variant("(o)", ("/",))
        if method == "SearchItems":
            (attributes,) = args
            found = [self.item_path(n, i) for n, i in self.matches(attributes) if n == name]
            return GLib.Variant("(ao)", (found,))
        if method == "CreateItem":
            properties, secret, replace = args
            if collection["locked"]:
                raise Failure("org.freedesktop.Secret.Error.IsLocked", "The collection is locked")
            session, _, value, content_type = secret
            self.check_session(session)
            if len(bytes(value)) > MAX_SECRET:
                raise Failure("org.freedesktop.DBus.Error.LimitsExceeded", "The secret is too large")
            attributes = dict(properties.get(ITEM + ".Attributes", {}))
            number = None
            if replace:
                for n, existing in collection["items"].items():
                    if existing["attributes"] == attributes:
                        number = n
            if number is None:
                if sum(len(c["items"]) for c in self.state["collections"].values()) >= MAX_ITEMS:
                    raise Failure("org.freedesktop.DBus.Error.LimitsExceeded", "Too many items")
                number = str(self.state["next"])
                self.state["next"] += 1
                created = int(time.time())
                fresh = True
            else:
                created = collection["items"][number]["created"]
                fresh = False
            collection["items"][number] = {
                "label": properties.get(ITEM + ".Label", ""),
                "attributes": attributes,
                "secret": base64.b64encode(bytes(value)).decode(),
                "content_type": content_type,
                "created": created,
                "modified": int(time.time()),
            }
            self.save()
            item = self.item_path(name, number)
            if fresh:
                self.register_item(name, number)
                self.emit(path, COLLECTION, "ItemCreated", GLib.Variant("(o)", (item,)))
            else:
                self.emit(path, COLLECTION, "ItemChanged", GLib.Variant("(o)", (item,)))
            return GLib.Variant("(oo)", (item, "/"))
        raise Failure("org.freedesktop.DBus.Error.UnknownMethod", method)

    # org.freedesktop.Secret.Item

    def item_property(self, path, name):
        collection_name, number = self.item_at(path)
        collection = self.collections()[collection_name]
        item = collection["items"][number]
        if name == "Locked":
            return GLib.Variant("b", collection["locked"])
        if name == "Attributes":
            return GLib.Variant("a{ss}", item["attributes"])
        if name == "Label":
            return GLib.Variant("s", item["label"])
        if name in ("Created", "Modified"):
            return GLib.Variant("t", item[name.lower()])
        return None

    def item_set(self, path, name, value):
        collection_name, number = self.item_at(path)
        if self.collections()[collection_name]["locked"] or name not in ("Label", "Attributes"):
            return False
        self.collections()[collection_name]["items"][number][name.lower()] = value
        self.save()
        return True

    def item_call(self, path, method, args):
        name, number = self.item_at(path)
        collection = self.collections()[name]
        if collection["locked"]:
            raise Failure("org.freedesktop.Secret.Error.IsLocked", "The item is locked")
        if method == "Delete":
            del collection["items"][number]
            self.save()
            self.unregister(path)
            self.emit(self.collection_path(name), COLLECTION, "ItemDeleted", GLib.Variant("(o)", (path,)))
            return GLib.Variant("(o)", ("/",))
        if method == "GetSecret":
            (session,) = args
            self.check_session(session)
            return GLib.Variant("((oayays))", (self.secret(session, name, number),))
        if method == "SetSecret":
            ((session, _, value, content_type),) = args
            self.check_session(session)
            collection["items"][number]["secret"] = base64.b64encode(bytes(value)).decode()
            collection["items"][number]["modified"] = int(time.time())
            self.save()
            return None
        raise Failure("org.freedesktop.DBus.Error.UnknownMethod", method)

    # Prompts and sessions

    def prompt_call(self, path, method, args):
        act, nothing = self.prompts.pop(path, (None, None))
        if act is None:
            raise no_object(path)

        # Completed follows the method's reply, as a prompt shown to someone would.
        def complete():
            result = None
            if method == "Prompt" and self.dismissals > 0:
                self.dismissals -= 1
            elif method == "Prompt":
                result = act()
            self.unregister(path)
            dismissed = result is None
            value = result if result is not None else nothing
            self.emit(path, PROMPT, "Completed", GLib.Variant("(bv)", (dismissed, value)))
            return False

        GLib.idle_add(complete)
        return None

    def session_call(self, path, method, args):
        self.sessions.discard(path)
        self.unregister(path)
        return None

    # Control

    def control_call(self, path, method, args):
        if method == "Reveal":
            if not self.visible:
                self.visible = True
                for name in self.state["collections"]:
                    self.emit(BASE, SERVICE, "CollectionCreated", GLib.Variant("(o)", (self.collection_path(name),)))
        elif method == "LockAll":
            self.set_locked(list(self.state["collections"]), True)
        elif method == "UnlockAll":
            self.set_locked(list(self.state["collections"]), False)
        elif method == "Dismiss":
            (self.dismissals,) = args
        elif method == "Answer":
            self.misbehave = None
            held, self.held = self.held, []
            for call in held:
                call()
        return None


class Silent:
    """Owns nothing of a keyring: every call to the service, its properties' included, is kept unanswered."""

    def __init__(self, connection):
        self.unanswered = []

        def on_call(connection, sender, path, iface, method, parameters, invocation):
            # Kept, not dropped: a dropped invocation would be answered with an error.
            self.unanswered.append(invocation)
            del self.unanswered[:-MAX_UNANSWERED]

        # No property handlers: GDBus hands the Properties calls to on_call too.
        connection.register_object(BASE, interface(SERVICE), on_call, None, None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bus", default=os.environ.get("DBUS_STARTER_ADDRESS"))
    parser.add_argument("--state", required=True)
    parser.add_argument("--collections", default="login=default")
    parser.add_argument("--locked", action="store_true")
    parser.add_argument("--hidden", action="store_true")
    parser.add_argument("--dismiss", type=int, default=0)
    parser.add_argument("--prompt-create", action="store_true")
    parser.add_argument("--hide-locked", action="store_true")
    parser.add_argument("--hang", choices=("reply", "name"))
    parser.add_argument("--misbehave", choices=("fail", "garbage", "held", "lie"))
    options = parser.parse_args()
    if not options.bus:
        parser.error("no --bus and no activating bus")

    connection = Gio.DBusConnection.new_for_address_sync(
        options.bus,
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    loop = GLib.MainLoop()
    connection.connect("closed", lambda *_: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, lambda: loop.quit() or False)
    if options.hang == "name":
        loop.run()
        return
    if options.hang == "reply":
        Silent(connection)
    else:
        Keyring(options, connection)
    # The name comes last: whoever sees it owned finds every object in place.
    reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                                 GLib.Variant("(su)", ("org.freedesktop.secrets", 4)), GLib.VariantType("(u)"),
                                 Gio.DBusCallFlags.NONE, -1, None)
    if reply.unpack()[0] != 1:
        sys.exit("org.freedesktop.secrets is owned already")
    loop.run()


if __name__ == "__main__":
    main()
