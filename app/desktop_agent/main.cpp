// marrowlink-desktop-agent: run by the helper as the console user, never as root. Reads and
// changes that user's desktop proxy settings (GSettings org.gnome.system.proxy through dconf, and
// KDE's kioslaverc) for one operation, talking to the helper over descriptor 3
// (platform/desktop/agent_wire.h); its standard streams are /dev/null. Writes nothing else.
#include <dconf/client/dconf-client.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "app/desktop_agent/kconfig_file.h"
#include "platform/desktop/agent_wire.h"
#include "platform/fs/fd.h"

namespace {

using platform::desktop::Change;
using platform::desktop::DesktopError;
using platform::desktop::Snapshot;
using platform::desktop::TargetState;
namespace desktop = platform::desktop;
namespace wire = platform::desktop::wire;

// 1 MiB. readWhole() tests it against the reported size and again against the bytes it has read.
constexpr std::size_t kConfigSizeLimit = 1 << 20;

// Owners of GLib references.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const {
        if (p) Free(p);
    }
};
// g_object_unref takes an untyped pointer and so does not fit Deleter's Free parameter; the
// lambda's type serves as the deleter instead.
template <typename T>
using GObjectPtr = std::unique_ptr<T, decltype([](T* p) {
                                       if (p) g_object_unref(p);
                                   })>;
using VariantPtr = std::unique_ptr<GVariant, Deleter<GVariant, g_variant_unref>>;
using ErrorPtr = std::unique_ptr<GError, Deleter<GError, g_error_free>>;
using SchemaPtr =
    std::unique_ptr<GSettingsSchema, Deleter<GSettingsSchema, g_settings_schema_unref>>;
using SchemaKeyPtr =
    std::unique_ptr<GSettingsSchemaKey, Deleter<GSettingsSchemaKey, g_settings_schema_key_unref>>;
using ChangesetPtr =
    std::unique_ptr<DConfChangeset, Deleter<DConfChangeset, dconf_changeset_unref>>;

// TRUE asks for type annotations, so the text can be parsed back without knowing the type: an
// unsigned 1080 prints as "uint32 1080", not as a plain 1080 that would return as a signed
// integer.
std::string printed(GVariant* value) {
    gchar* text = g_variant_print(value, TRUE);
    std::string out(text);
    g_free(text);
    return out;
}

std::string dconfPath(const std::string& key) {
    return std::string(desktop::gnomePath) + key;
}

// `path` opened for reading without blocking (a FIFO would hold the open until a writer came);
// empty when there is no such file. Anything but a regular file (FIFO, device, socket) is
// refused at once.
platform::UniqueFd openRegular(const std::string& path) {
    // O_NOCTTY keeps a terminal device at this path from becoming the agent's controlling terminal
    // during the open.
    platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        // ENOENT, which a dangling link also gives, counts as "no file". Other failures, such as a
        // denied permission, are thrown so that they are not taken for an absent configuration.
        if (errno == ENOENT) return {};
        throw DesktopError("cannot read " + path + ": " + std::strerror(errno));
    }
    struct stat st {};
    // The check is made on the open descriptor, so it concerns the very file that will be read,
    // even if the path is replaced meanwhile.
    if (::fstat(file.get(), &st) != 0)
        throw DesktopError("cannot read " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw DesktopError(path + " is not a regular file");
    return file;
}

// fsync that a file system with nothing to write back may refuse (read-only, or no support).
bool synced(int fd) {
    return ::fsync(fd) == 0 || errno == EROFS || errno == EINVAL;
}

// Makes the directory `dir` durable, so that a rename into it survives a power cut. Opened
// without blocking (O_DIRECTORY refuses anything but a directory at once); nothing when missing.
void syncDirectory(const std::string& dir) {
    platform::UniqueFd fd(
        ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return;
        throw DesktopError("cannot open " + dir + ": " + std::strerror(errno));
    }
    if (!synced(fd.get())) throw DesktopError("cannot sync " + dir + ": " + std::strerror(errno));
}

// Makes what the user's file `path` holds now, and its name, durable: what the helper journals as
// the user's values, and what it wrote, must be what a power cut leaves. Opened as openRegular
// opens it (a FIFO or device is refused at once); nothing when missing.
void syncFile(const std::string& path) {
    const platform::UniqueFd file = openRegular(path);
    if (file && !synced(file.get()))
        throw DesktopError("cannot sync " + path + ": " + std::strerror(errno));
    syncDirectory(path.substr(0, path.rfind('/')));
}

// ---- GNOME ----------------------------------------------------------------------------------

class Gnome {
  public:
    Gnome() : client_(dconf_client_new()) {}

    TargetState read() {
        checkDatabase();
        // dconf renames its database into place without syncing the directory: the values read
        // are made durable before the helper journals them as the user's.
        syncFile(database());
        TargetState state;
        state.target = desktop::gnomeTarget;
        SchemaPtr schema = lookup("org.gnome.system.proxy");
        state.available = schema != nullptr;
        if (!state.available) state.reason = "the GNOME proxy schema is not installed";
        for (const char* key : desktop::gnomeKeys) {
            state.values[key] = userValue(client_.get(), key);
            if (!dconf_client_is_writable(client_.get(), dconfPath(key).c_str()))
                state.locked.insert(key);
        }
        return state;
    }

    // Checks everything; stores nothing.
    ChangesetPtr prepare(const Change& change) {
        checkDatabase();
        ChangesetPtr changeset(dconf_changeset_new());
        for (const auto& [key, text] : change.values) {
            // Runs before the key is joined to the dconf path, so a change cannot name anything
            // outside the listed keys.
            if (!isKey(key)) throw DesktopError("not a GNOME proxy key: " + key);
            if (!dconf_client_is_writable(client_.get(), dconfPath(key).c_str()))
                throw DesktopError("locked by the administrator: " + key);
            GVariant* value = nullptr;
            // Without a text, value stays null, and a null in a dconf change set resets the key,
            // dropping the user's own value.
            if (text) {
                ErrorPtr error;
                GError* raw = nullptr;
                value = g_variant_parse(nullptr, text->c_str(), nullptr, nullptr, &raw);
                error.reset(raw);
                if (!value) throw DesktopError("not a dconf value for " + key);
                // With checkSchema off, anything that parses is accepted, so a value of a type the
                // schema does not expect, such as "uint32 1080" for socks/port, can be put back.
                if (change.checkSchema && !fitsSchema(key, value)) {
                    g_variant_unref(g_variant_ref_sink(value));
                    throw DesktopError("the schema refuses the value of " + key);
                }
            }
            dconf_changeset_set(changeset.get(), dconfPath(key).c_str(), value);
        }
        return changeset;
    }

    // One change set through dconf's writer, then every key read back from a fresh client.
    void write(const Change& change, DConfChangeset* changeset) {
        if (dconf_changeset_is_empty(changeset)) return;
        GError* raw = nullptr;
        if (!dconf_client_change_sync(client_.get(), changeset, nullptr, nullptr, &raw)) {
            ErrorPtr error(raw);
            throw DesktopError(std::string("dconf refused the change: ") +
                               (raw ? raw->message : "unknown"));
        }
        GObjectPtr<DConfClient> fresh(dconf_client_new());
        for (const auto& [key, text] : change.values) {
            auto stored = userValue(fresh.get(), key);
            bool same = stored.has_value() == text.has_value();
            if (same && text) {
                VariantPtr want(g_variant_ref_sink(
                    g_variant_parse(nullptr, text->c_str(), nullptr, nullptr, nullptr)));
                VariantPtr got(g_variant_ref_sink(
                    g_variant_parse(nullptr, stored->c_str(), nullptr, nullptr, nullptr)));
                same = want && got && g_variant_equal(want.get(), got.get());
            }
            if (!same) throw DesktopError("dconf did not store " + key);
        }
        // Stored and renamed into place by dconf's service, which syncs neither: done here
        // before the helper hears that it is written.
        syncFile(database());
    }

  private:
    // The user's database, $XDG_CONFIG_HOME/dconf/user, where dconf's service writes it.
    static std::string database() { return std::string(g_get_user_config_dir()) + "/dconf/user"; }

    // dconf opens the user's database with a blocking open; one that could block is refused
    // before dconf gets to it.
    static void checkDatabase() { openRegular(database()); }

    static bool isKey(const std::string& key) {
        for (const char* k : desktop::gnomeKeys)
            if (key == k) return true;
        return false;
    }

    // TRUE also searches the parent schema sources. An absent schema comes back as null, whereas
    // creating a GSettings object for it would abort the process.
    static SchemaPtr lookup(const std::string& id) {
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        if (!source) return nullptr;
        return SchemaPtr(g_settings_schema_source_lookup(source, id.c_str(), TRUE));
    }

    // "http/port" is key "port" of the child schema "org.gnome.system.proxy.http".
    static bool fitsSchema(const std::string& key, GVariant* value) {
        std::string id = "org.gnome.system.proxy", name = key;
        if (auto slash = key.find('/'); slash != std::string::npos) {
            id += "." + key.substr(0, slash);
            name = key.substr(slash + 1);
        }
        SchemaPtr schema = lookup(id);
        // The key must be known to exist before the next line, since GLib treats asking a schema
        // for a missing key as a fatal programming error.
        if (!schema || !g_settings_schema_has_key(schema.get(), name.c_str())) return false;
        SchemaKeyPtr schemaKey(g_settings_schema_get_key(schema.get(), name.c_str()));
        // The type test has to come first: the range check may be called only with a value of the
        // key's own type.
        return g_variant_is_of_type(value, g_settings_schema_key_get_value_type(schemaKey.get())) &&
               g_settings_schema_key_range_check(schemaKey.get(), value);
    }

    // DCONF_READ_USER_VALUE leaves out system databases, so a default set by an administrator
    // reads as "no value" and is not mistaken for the user's own choice.
    static std::optional<std::string> userValue(DConfClient* client, const std::string& key) {
        VariantPtr value(
            dconf_client_read_full(client, dconfPath(key).c_str(), DCONF_READ_USER_VALUE, nullptr));
        if (!value) return std::nullopt;
        std::string text = printed(value.get());
        // Compared after printing, because the printed text is what goes over the wire.
        if (text.size() > wire::maxValue) throw DesktopError("a GNOME value is too large: " + key);
        return text;
    }

    GObjectPtr<DConfClient> client_;
};

// ---- KDE ------------------------------------------------------------------------------------

// The file's bytes; none when there is no such file. Refused at once unless it is a regular file.
std::string readWhole(const std::string& path, bool* present) {
    *present = false;
    // *present turns true only after a complete read, so it is false both for a missing file and
    // when this function throws.
    const platform::UniqueFd file = openRegular(path);
    if (!file) return {};
    const int fd = file.get();
    struct stat st {};
    // Turns away an oversized file before reading any of it.
    if (::fstat(fd, &st) == 0 && st.st_size > static_cast<off_t>(kConfigSizeLimit))
        throw DesktopError(path + " is too large");
    std::string bytes;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw DesktopError("cannot read " + path + ": " + std::strerror(errno));
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // The size seen earlier may be out of date or not meaningful for this file system, so the
        // bytes are counted as well. The buffer passes the limit by at most one 8192-byte read.
        if (bytes.size() > kConfigSizeLimit) throw DesktopError(path + " is too large");
    }
    *present = true;
    return bytes;
}

class Kde {
  public:
    // The path is resolved once, here. realpath() fails for a file that does not exist yet, and
    // path_ then stays the plain ~/.config/kioslaverc.
    explicit Kde(bool kdeSession) : kdeSession_(kdeSession) {
        const char* home = g_get_home_dir();
        configDir_ = std::string(home ? home : "/") + "/.config";
        path_ = configDir_ + "/kioslaverc";
        // A kioslaverc that is a link is changed where it points, as KDE's own writer does.
        if (char* real = ::realpath(path_.c_str(), nullptr)) {
            // With the link's target as the path, the rename in replace() puts the new file over
            // the target and leaves the link itself alone.
            path_ = real;
            ::free(real);
        }
    }

    TargetState read() {
        TargetState state;
        state.target = desktop::kdeTarget;
        KConfigFile file = load(&state.filePresent);
        // KDE's own writers do not sync the directory: what the helper journals must last.
        if (state.filePresent) syncFile(path_);
        state.available = state.filePresent || kdeSession_ || toolsPresent();
        if (!state.available) state.reason = "no KDE configuration for this user";
        state.groupPresent = file.hasGroup(desktop::kdeGroup);
        KConfigFile system = systemFile();
        for (const char* key : desktop::kdeKeys) {
            auto value = file.value(desktop::kdeGroup, key);
            if (value && value->size() > wire::maxValue)
                throw DesktopError(std::string("a KDE value is too large: ") + key);
            state.values[key] = value;
            if (file.immutable(desktop::kdeGroup, key) || system.immutable(desktop::kdeGroup, key))
                state.locked.insert(key);
        }
        return state;
    }

    // Checks everything and gives the new file; stores nothing.
    std::string prepare(const Change& change, bool* present) {
        // Edits are made on this copy in memory, so a throw from any check below leaves the disk
        // as it was. *present is handed on to write().
        KConfigFile file = load(present);
        KConfigFile system = systemFile();
        for (const auto& [key, value] : change.values) {
            if (!isKey(key)) throw DesktopError("not a KDE proxy key: " + key);
            if (file.immutable(desktop::kdeGroup, key) || system.immutable(desktop::kdeGroup, key))
                throw DesktopError("marked immutable: " + key);
            if (value)
                file.set(desktop::kdeGroup, key, *value);
            else
                file.remove(desktop::kdeGroup, key);
        }
        // Has to follow the loop, because the removals there may be what leaves the group empty.
        if (change.dropEmptyGroup) file.removeEmptyGroup(desktop::kdeGroup);
        // A file that enable created is not removed when nothing is left in it (dropEmptyFile):
        // running readers (Chromium on KDE) never notice a removal, but follow a file renamed
        // into place, so an empty one is left.
        return file.bytes();
    }

    // Replaces the file atomically, then reads every key back.
    void write(const Change& change, const std::string& bytes, bool present) {
        // A file that already holds these bytes is not rewritten and keeps its inode. A missing
        // one is created even when the bytes are empty.
        if (!present || bytes != load(&present).bytes()) replace(bytes);
        bool now = false;
        KConfigFile file = load(&now);
        // Raw text is compared, so blanks and escapes count, and a removed key must read back as
        // absent. The new file is already in place if this throws.
        for (const auto& [key, value] : change.values)
            if (file.value(desktop::kdeGroup, key) != value)
                throw DesktopError("kioslaverc did not keep " + key);
    }

  private:
    static bool isKey(const std::string& key) {
        for (const char* k : desktop::kdeKeys)
            if (key == k) return true;
        return false;
    }

    static bool toolsPresent() {
        for (const char* tool : {"kreadconfig5", "kwriteconfig5", "kreadconfig6", "kwriteconfig6"})
            if (::access((std::string("/usr/bin/") + tool).c_str(), X_OK) == 0) return true;
        return false;
    }

    KConfigFile load(bool* present) const { return KConfigFile(readWhole(path_, present)); }

    // What an administrator set for everyone; its immutable markers bind the user's file.
    static KConfigFile systemFile() {
        bool present = false;
        try {
            return KConfigFile(readWhole("/etc/xdg/kioslaverc", &present));
        } catch (const DesktopError&) {
            // A system file that readWhole() refuses is treated like a missing one: the empty
            // configuration has no markers and locks nothing.
            return KConfigFile();
        }
    }

    void replace(const std::string& bytes) {
        if (::mkdir(configDir_.c_str(), 0700) == 0)
            syncDirectory(configDir_.substr(0, configDir_.rfind('/')));  // its entry in HOME
        else if (errno != EEXIST)
            throw DesktopError("cannot make ~/.config");
        std::string dir = path_.substr(0, path_.rfind('/'));
        std::string temp = dir + "/.kioslaverc.XXXXXX";
        int fd = ::mkstemp(temp.data());
        if (fd < 0) throw DesktopError("cannot write beside kioslaverc");
        struct stat st {};
        mode_t mode = ::stat(path_.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
        bool ok = ::fchmod(fd, mode) == 0;
        std::size_t done = 0;
        while (ok && done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) done += static_cast<std::size_t>(n);
        }
        ok = ok && ::fsync(fd) == 0;
        ok = ::close(fd) == 0 && ok;
        ok = ok && ::rename(temp.c_str(), path_.c_str()) == 0;
        if (!ok) {
            ::unlink(temp.c_str());
            throw DesktopError("cannot replace kioslaverc");
        }
        // The rename is done only once its directory is on the disk: the helper removes its
        // journal on our word.
        syncDirectory(dir);
    }

    bool kdeSession_;
    std::string configDir_;
    std::string path_;
};

// ---- the session bus ------------------------------------------------------------------------

GObjectPtr<GDBusConnection> sessionBus() {
    GError* raw = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    // Frees the error, if any. Callers learn of a failure from the null connection alone.
    ErrorPtr error(raw);
    return bus;
}

// Running KDE applications reread kioslaverc on this signal.
void tellKio(GDBusConnection* bus) {
    // Having no bus is not an error: kioslaverc has been written by then, and only the notice is
    // left out.
    if (!bus) return;
    g_dbus_connection_emit_signal(bus, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                  "reparseSlaveConfiguration", g_variant_new("(s)", ""), nullptr);
    // Emitting only queues the signal, so it is flushed here in case the agent exits soon
    // afterwards.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

// Any failure gives null: an error reply, a reply of another type, or no answer within 2000 ms. A
// floating arguments value, as g_variant_new() returns, is consumed by the call.
VariantPtr busCall(GDBusConnection* bus, const char* method, GVariant* arguments,
                   const char* replyType) {
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        arguments, G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &raw));
    ErrorPtr error(raw);
    return reply;
}

// The dconf service this (private) bus started: asked for by the pid the bus reports for its
// name, then stopped by that pid; waits until the name is gone.
void stopDconf(GDBusConnection* bus) {
    if (!bus) return;
    VariantPtr reply =
        busCall(bus, "GetConnectionUnixProcessID", g_variant_new("(s)", "ca.desrt.dconf"), "(u)");
    if (!reply) return;  // never started
    guint32 pid = 0;
    g_variant_get(reply.get(), "(u)", &pid);
    // Pid 0 would make kill() signal the agent's own process group, and pid 1 is init.
    if (pid <= 1 || ::kill(static_cast<pid_t>(pid), SIGTERM) != 0) return;
    // 200 rounds with 10 ms of sleep wait about two seconds plus the time of the calls, then give
    // up without an error.
    for (int i = 0; i < 200; ++i) {
        VariantPtr owned =
            busCall(bus, "NameHasOwner", g_variant_new("(s)", "ca.desrt.dconf"), "(b)");
        gboolean has = FALSE;
        // A failed call leaves has at FALSE and so ends the wait just as a released name does.
        if (owned) g_variant_get(owned.get(), "(b)", &has);
        if (!has) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// ---- the conversation -----------------------------------------------------------------------

class Agent {
  public:
    explicit Agent(bool kdeSession) : kde_(kdeSession) {}

    // Failures leave as exceptions, which main() turns into an error reply, so reaching the end
    // means success.
    wire::Reply handle(const wire::Request& request) {
        wire::Reply reply;
        reply.ok = true;
        if (request.op == "read") {
            // Asks for the connection anew on every read, so that snapshot.bus describes the
            // present and not an earlier request.
            bus_ = sessionBus();
            reply.snapshot.bus = bus_ != nullptr;
            reply.snapshot.targets = {gnome_.read(), kde_.read()};
        } else if (request.op == "write") {
            write(request.changes);
        } else if (request.op == "stop-dconf") {
            stopDconf(bus().get());
        }
        return reply;
    }

  private:
    // Connects on first use. A failed attempt leaves bus_ null, so the next call tries again. The
    // reference leaves ownership with the agent.
    GObjectPtr<GDBusConnection>& bus() {
        if (!bus_) bus_ = sessionBus();
        return bus_;
    }

    // Every check of every target first; then GNOME as one change set, then KDE.
    void write(const std::vector<Change>& changes) {
        // Both point into changes and stay null for a target the request does not name, whose
        // steps are then skipped.
        const Change* gnome = nullptr;
        const Change* kde = nullptr;
        for (const auto& c : changes)
            (c.target == desktop::gnomeTarget ? gnome : kde) = &c;
        // Nothing that could not be put back as it is reaches a desktop.
        for (const auto& c : changes)
            for (const auto& [key, value] : c.values)
                if (!desktop::restorable(c.target, key, value))
                    throw DesktopError("not a value that can be written to " + c.target + ": " +
                                       key);
        ChangesetPtr changeset;
        std::string kdeBytes;
        bool kdePresent = false;
        if (gnome) {
            // dconf's writer is reached over the session bus, so a GNOME change cannot go without
            // one. A KDE change alone can, since it goes straight to the file.
            if (!bus()) throw DesktopError("no session bus");
            changeset = gnome_.prepare(*gnome);
        }
        // Stands before the GNOME write on purpose: a header "[Proxy Settings][$i]" in kioslaverc
        // throws here, while dconf is still unchanged.
        if (kde) kdeBytes = kde_.prepare(*kde, &kdePresent);
        if (gnome) gnome_.write(*gnome, changeset.get());
        if (kde) {
            // If this throws, the GNOME values are already stored and are not taken back here.
            kde_.write(*kde, kdeBytes, kdePresent);
            // Sent after the file is in place, so that an application reacting to it reads the new
            // settings.
            tellKio(bus().get());
        }
    }

    Gnome gnome_;
    Kde kde_;
    GObjectPtr<GDBusConnection> bus_;
};

// The conversation's descriptor, given by the helper; standard input and output are /dev/null.
constexpr int kChannel = 3;

// Bytes after the line break stay in pending for the next call, so it must be the same string each
// time: after "a\nb" arrives, line is "a" and pending "b". False means end of input, a read error
// or a line over the limit.
bool readLine(std::string& line, std::string& pending) {
    for (;;) {
        if (auto newline = pending.find('\n'); newline != std::string::npos) {
            line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            return line.size() <= wire::maxLine;
        }
        // Stops a line that does not end from growing without bound; pending holds at most maxLine
        // plus one 8192-byte read.
        if (pending.size() > wire::maxLine) return false;
        char buffer[8192];
        ssize_t n = ::read(kChannel, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // At end of input, an unfinished line is dropped and not handled as a request.
        if (n <= 0) return false;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

// A socket may take fewer bytes than offered, so the loop moves the view forward until nothing is
// left. False means that the peer can no longer be answered.
bool writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(kChannel, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() == 0) return 2;  // never in someone's session as root
    bool kdeSession = argc == 2 && std::string(argv[1]) == "--kde-session";
    // GIO must not load modules that could reach the network or another desktop's backend.
    g_setenv("GIO_USE_VFS", "local", TRUE);
    // Built after the environment is set, because GIO looks at the variable when it is first used
    // and the constructor already creates the dconf client.
    Agent agent(kdeSession);
    // A peer gone mid-reply is an error on write, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    std::string line, pending;
    // Requests are answered one at a time and in order. The agent object lives across them, so its
    // dconf client and the resolved kioslaverc path are reused.
    while (readLine(line, pending)) {
        wire::Request request;
        wire::Reply reply;
        bool snapshot = false;
        try {
            // Decoding sits inside the try, so a malformed line is answered with an error and the
            // conversation goes on.
            request = wire::decodeRequest(line);
            snapshot = request.op == "read";
            reply = agent.handle(request);
        } catch (const std::exception& e) {
            // Clears whatever had been filled in, and dropping the snapshot flag below keeps a
            // failed read from being encoded as if it carried one.
            reply = {};
            reply.ok = false;
            reply.error = e.what();
            snapshot = false;
        }
        if (!writeAll(wire::encode(reply, snapshot) + "\n")) return 1;
    }
    // Reached when the helper closes the channel, and also when readLine() stops on a read error
    // or an overlong line.
    return 0;
}
