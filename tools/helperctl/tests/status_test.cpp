// marrowlink-helperctl status: the published running state, for people and for scripts, with
// an exit status that tells whether the machine is consistent.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fs/fd.h"
#include "platform/fs/files.h"
#include "platform/netprefs/plist.h"
#include "platform/proc/proc.h"
#include "platform/process/environment.h"
#include "tools/helperctl/tests/child.h"

namespace {

using helperctl::testing::Child;
using platform::plist::Value;
using Json = nlohmann::json;

// HTTP, HTTPS and SOCKS: enabled at host:port when `host` is given, else off.
struct Endpoint {
    const char* host = nullptr;
    // The port counts only when `host` is set: `proxies()` moves on to the next kind before it
    // would write a port, so `{}` stands for a proxy that is off.
    std::int64_t port = 0;
};
Value proxies(Endpoint http, Endpoint https, Endpoint socks) {
    Value configuration = Value::dictionary();
    configuration.set("ExceptionsList", Value::array());
    const std::pair<const char*, Endpoint> all[] = {
        {"HTTP", http}, {"HTTPS", https}, {"SOCKS", socks}};
    for (const auto& [prefix, endpoint] : all) {
        const std::string p = prefix;
        configuration.set(p + "Enable", Value::integer(endpoint.host ? 1 : 0));
        if (!endpoint.host) continue;
        configuration.set(p + "Proxy", Value::string(endpoint.host));
        configuration.set(p + "Port", Value::integer(endpoint.port));
    }
    return configuration;
}
Value atCore(std::int64_t port = 8303) {
    return proxies({"127.0.0.1", port}, {"127.0.0.1", port}, {"127.0.0.1", port});
}

// A null `id`, a null `name` or a missing configuration leaves its key out of the entry
// altogether, rather than writing an empty value. The tests use this for the fallbacks in the text
// form: without a name the service is shown by its id, and without either by its place in the
// list, as in "service 2".
Value service(const char* id, const char* name, std::optional<Value> configuration) {
    Value entry = Value::dictionary();
    if (id) entry.set("ServiceID", Value::string(id));
    if (name) entry.set("Name", Value::string(name));
    if (configuration) entry.set("Configuration", std::move(*configuration));
    return entry;
}

// The client on whose behalf the proxy is on. The numbers are only written down here: no process
// is started for the pid 4242 that the tests pass.
Value owner(std::int64_t uid, std::int64_t pid, std::int64_t port) {
    Value entry = Value::dictionary();
    entry.set("UID", Value::integer(uid));
    entry.set("PID", Value::integer(pid));
    entry.set("Port", Value::integer(port));
    return entry;
}

// Without a `reason` the key is left out. The text form then ends after the state, as in "gnome,
// uid 1500: applied", while the JSON form is still expected to carry "reason" as an empty string.
Value desktopTarget(const char* target, const char* state, const char* reason = nullptr) {
    Value entry = Value::dictionary();
    entry.set("Target", Value::string(target));
    entry.set("UID", Value::integer(1500));
    entry.set("State", Value::string(state));
    if (reason) entry.set("Reason", Value::string(reason));
    return entry;
}

// The start time goes with the pid because a pid alone can be given to a new process once the old
// one has ended. Both have to match for the helper to be reported as running.
Value helperProcess(std::int64_t pid, std::int64_t startTime) {
    Value entry = Value::dictionary();
    entry.set("PID", Value::integer(pid));
    entry.set("StartTime", Value::integer(startTime));
    return entry;
}

// This test process, standing for a helper that runs.
Value thisProcess() {
    // The start time has to be the real one, since status compares it: the case that adds 1 to it
    // is expected to come out as "not running", although the pid is alive.
    return helperProcess(::getpid(),
                         static_cast<std::int64_t>(platform::proc::startTime(::getpid()).value()));
}

// A process that has ended and been reaped: a helper that stopped.
Value endedProcess() {
    // `finish()` must come before the entry is used, or status could still find the process. The
    // start time of 1 is not the child's own; it also keeps a later process that happens to be
    // given the same pid from being taken for the helper.
    Child ended({"true"});
    const pid_t pid = ended.pid();
    ended.finish();
    return helperProcess(pid, 1);
}

// A running state as the helper and the preferences' apply write it; absent parts are left out.
struct State {
    // The tests fill this struct by position, so the order of the fields matters. `helper` stands
    // last and has a default, which lets a case that is not about the helper's process stop after
    // `desktop`. In every field nullopt means that the key is absent, which is not the same as an
    // empty list or false.
    std::optional<std::vector<Value>> services;
    std::optional<bool> restoreOwed;
    std::optional<Value> owner;
    std::optional<std::vector<Value>> desktop;
    std::optional<Value> helper = std::nullopt;

    // Turns the fields into the dictionary that is written to the state file. "AppliedBy" goes in
    // together with "Services", so a state without services has neither, and both are expected as
    // null in the JSON form.
    Value root() const {
        Value root = Value::dictionary();
        if (helper) root.set("Helper", *helper);
        if (services) {
            Value list = Value::array();
            for (const Value& s : *services)
                list.append(s);
            root.set("Services", list);
            root.set("AppliedBy", Value::string("Marrowlink Network Helper"));
        }
        // This asks whether the optional holds a value, not whether that value is true. `false` is
        // therefore written as a boolean and read back as "Restore owed: no", while nullopt writes
        // no key and is read back as "unknown".
        if (restoreOwed) root.set("RestoreOwed", Value::boolean(*restoreOwed));
        if (owner) root.set("Owner", *owner);
        if (desktop) {
            Value list = Value::array();
            for (const Value& d : *desktop)
                list.append(d);
            root.set("Desktop", list);
        }
        return root;
    }
};

// Shared by many cases, each of which copies it into its own `State`. With both services wholly at
// the core, whatever differs between those cases comes from the other fields.
const std::vector<Value> twoAtCore = {service("wifi", "Wi-Fi", atCore()),
                                      service("ethernet", "Ethernet", atCore())};

// Runs the real command in a child process against a state file and a socket path of the test's
// own, so that what is checked is what a user or script gets: exit status, standard output and
// standard error. Nothing writes the state file at the start; until a test calls `write()` or
// `writeBytes()` it does not exist, and the test of unreadable states relies on that.
class StatusTest : public ::testing::Test {
  protected:
    void write(const Value& root) { writeBytes(platform::plist::toXml(root)); }
    // Takes raw bytes so that a test can also write what is no property list at all. Each call
    // replaces the whole file, so a case in a loop sees nothing of the case before it.
    void writeBytes(const std::string& bytes) { platform::fs::writeFileAtomic(file, bytes, 0644); }
    // Starts a new process on each call. Two calls in a row, one for each form, read the same file
    // independently.
    Child::Result status(bool json = false) {
        std::vector<std::string> argv{HELPERCTL,     "status",   "--state",
                                      file.string(), "--socket", socket.string()};
        if (json) argv.push_back("--json");
        return Child(argv).finish();
    }
    // Runs the JSON form and checks its framing before parsing: nothing on standard error, and one
    // line that ends with a newline. For ten bytes of output the first newline has to be at index
    // 9. The newline check alone would let empty output through, because `npos` equals a size of 0
    // less 1; the check for the closing brace catches that. The exit status is not looked at here,
    // so callers compare it through `status(true)`.
    Json statusJson() {
        const auto result = status(true);
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(result.out.ends_with("}\n")) << result.out;
        EXPECT_EQ(result.out.find('\n'), result.out.size() - 1) << "not one line";
        return Json::parse(result.out);
    }

    // Has to be declared before `file` and `socket`, whose initialisers use its path; members are
    // initialised in the order of declaration. The pid in the name keeps test processes that run
    // at the same time apart.
    platform::process::ScratchDirectory dir{platform::process::temporaryDirectory(),
                                            "helperctl-status-" + std::to_string(::getpid())};
    std::filesystem::path file = dir.path() / "proxies.plist";
    // Nothing is created at this path by the fixture. Only the test that needs a listening helper
    // binds a socket here; for the others status is given a path where nothing listens.
    std::filesystem::path socket = dir.path() / "helper.sock";
};

TEST_F(StatusTest, AnEnabledProxyForPeopleAndForScripts) {
    // The helper entry names this test process, which is certainly running, so the first line and
    // the exit status do not depend on a helper on the machine.
    write(State{twoAtCore, false, owner(1500, 4242, 8303), std::nullopt, thisProcess()}.root());
    const auto shown = status();
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.err, "");
    // The whole text is compared here, including its order and spacing. The other tests look for
    // single lines, so a change of layout shows up in this one first.
    EXPECT_EQ(shown.out,
              "Helper: running (pid " + std::to_string(::getpid()) +
                  ")\n"
                  "Network services (applied by Marrowlink Network Helper):\n"
                  "  Wi-Fi (wifi): at the local core\n"
                  "    HTTP   on   127.0.0.1:8303  (local core)\n"
                  "    HTTPS  on   127.0.0.1:8303  (local core)\n"
                  "    SOCKS  on   127.0.0.1:8303  (local core)\n"
                  "  Ethernet (ethernet): at the local core\n"
                  "    HTTP   on   127.0.0.1:8303  (local core)\n"
                  "    HTTPS  on   127.0.0.1:8303  (local core)\n"
                  "    SOCKS  on   127.0.0.1:8303  (local core)\n"
                  "Owner: uid 1500, pid 4242, port 8303\n"
                  "Restore owed: no\n"
                  "Summary: the proxy is on for the client with pid 4242; the helper puts the "
                  "earlier settings back when it exits or says \"restore\".\n");

    // One endpoint as the JSON form gives it. The flag `localCore` is a boolean for an endpoint,
    // but for a service it is a word, "all" when the three kinds are at the core.
    const Json core = {
        {"enabled", true}, {"host", "127.0.0.1"}, {"port", 8303}, {"localCore", true}};
    const Json proxiesAtCore = {{"http", core}, {"https", core}, {"socks", core}};
    // The extra parentheses around `Json{...}` are needed: without them the preprocessor would
    // take the commas inside the braces as separators between macro arguments. The order of the
    // keys does not matter in this comparison, but the order of the services does.
    EXPECT_EQ(statusJson(), (Json{{"stateFile", file.string()},
                                  {"published", true},
                                  {"helper", {{"pid", ::getpid()}, {"state", "running"}}},
                                  {"appliedBy", "Marrowlink Network Helper"},
                                  {"services",
                                   {{{"serviceID", "wifi"},
                                     {"name", "Wi-Fi"},
                                     {"localCore", "all"},
                                     {"proxies", proxiesAtCore}},
                                    {{"serviceID", "ethernet"},
                                     {"name", "Ethernet"},
                                     {"localCore", "all"},
                                     {"proxies", proxiesAtCore}}}},
                                  {"owner", {{"uid", 1500}, {"pid", 4242}, {"port", 8303}}},
                                  {"restoreOwed", false},
                                  {"desktop", nullptr},
                                  {"consistent", true}}));
}

// Goes through the states that a helper can publish and ties each to its exit status: 1 when a
// restore is owed or a desktop target failed, 0 for the rest. A service that is only partly at the
// core, a skipped desktop target and an unknown restore all count as consistent.
TEST_F(StatusTest, EachStateWithItsExitStatus) {
    // A proxy that is on, but at another host, with the other two kinds off: settings as they may
    // have been before the helper changed them.
    const Value elsewhere = proxies({"proxy.example.net", 3128}, {}, {});
    struct Case {
        const char* name;
        // Each case leaves `helper` at its default. Status then cannot tell whether the helper
        // runs, which does not change the exit status, so the result comes from the other fields
        // alone.
        State state;
        int status;
        std::vector<std::string> lines;  // each found in the text form
        Json fields;                     // each equal in the JSON form
    };
    const Case cases[] = {
        {"a restore is owed",
         {twoAtCore, true, owner(1500, 4242, 8303), std::nullopt},
         1,
         {"Restore owed: yes\n", "Summary: a restore is owed"},
         {{"restoreOwed", true}, {"consistent", false}}},
        {"restored to the earlier settings",
         {std::vector{service("wifi", "Wi-Fi", elsewhere)}, false, std::nullopt, std::nullopt},
         0,
         {"  Wi-Fi (wifi): not at the local core\n", "    HTTP   on   proxy.example.net:3128\n",
          "    HTTPS  off\n", "Owner: none\n", "Restore owed: no\n",
          "Summary: the proxy is not pointed at the local core, and nothing is owed.\n"},
         {{"owner", nullptr}, {"restoreOwed", false}, {"consistent", true}}},
        {"only part at the core, and a service without settings",
         {std::vector{
              service("wifi", nullptr, proxies({"127.0.0.1", 8303}, {"127.0.0.1", 9999}, {})),
              service(nullptr, nullptr, std::nullopt)},
          false, owner(1500, 4242, 8303), std::nullopt},
         0,
         {"  wifi: partly at the local core\n", "    HTTPS  on   127.0.0.1:9999\n",
          "  service 2: not at the local core (no proxy settings)\n"},
         {{"consistent", true}}},
        {"a desktop target failed",
         {twoAtCore, false, owner(1500, 4242, 8303),
          std::vector{desktopTarget("gnome", "applied"),
                      desktopTarget("kde", "failed", "no session bus")}},
         1,
         {"Desktop:\n  gnome, uid 1500: applied\n  kde, uid 1500: failed (no session bus)\n",
          "Summary: a desktop target failed"},
         {{"desktop",
           {{{"target", "gnome"}, {"uid", 1500}, {"state", "applied"}, {"reason", ""}},
            {{"target", "kde"}, {"uid", 1500}, {"state", "failed"}, {"reason", "no session bus"}}}},
          {"consistent", false}}},
        {"desktop targets that did not fail",
         {twoAtCore, false, owner(1500, 4242, 8303),
          std::vector{desktopTarget("gnome", "restored"), desktopTarget("kde", "skipped", "none")}},
         0,
         {"  kde, uid 1500: skipped (none)\n"},
         {{"consistent", true}}},
        {"the helper started and has applied nothing",
         {std::nullopt, false, std::nullopt, std::nullopt},
         0,
         {"Network services: none applied since the helper started\n"},
         {{"services", nullptr}, {"appliedBy", nullptr}, {"consistent", true}}},
        {"a helper that publishes no session",
         {twoAtCore, std::nullopt, std::nullopt, std::nullopt},
         0,
         {"Restore owed: unknown\n", "whether a restore is owed is unknown"},
         {{"restoreOwed", nullptr}, {"consistent", true}}},
        {"at the core with nobody holding the change",
         {twoAtCore, false, std::nullopt, std::nullopt},
         0,
         {"the helper did not set them and will not put them back"},
         {{"consistent", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.state.root());
        const auto shown = status();
        EXPECT_EQ(shown.status, c.status);
        EXPECT_EQ(shown.err, "");
        for (const std::string& line : c.lines)
            EXPECT_NE(shown.out.find(line), std::string::npos) << line << "\n" << shown.out;
        // A script that asks for JSON must be able to rely on the same exit status as a person who
        // reads the text.
        EXPECT_EQ(status(true).status, c.status);
        const Json json = statusJson();
        // `at()` throws when the key is missing, so a field expected to be null has to be present
        // as null; leaving it out fails the test.
        for (const auto& [key, value] : c.fields.items())
            EXPECT_EQ(json.at(key), value) << key << "\n" << json.dump();
    }
}

// A stopped helper leaves its last state behind (/run/marrowlink is kept across restarts): the
// process it names tells whether anyone still acts on it.
TEST_F(StatusTest, AStoppedHelperIsToldFromARunningOne) {
    // Read once, so that a case can be given a start time that differs from the real one by
    // exactly 1.
    const std::int64_t started =
        static_cast<std::int64_t>(platform::proc::startTime(::getpid()).value());
    struct Case {
        const char* name;
        std::optional<Value> helper;
        // Set together with an ended helper, this shows which finding wins: a restore owed gives 1
        // while the helper runs, but 3 once it has ended, because the process that would do the
        // restore is gone.
        bool owed;
        // Matters only for a helper known to have ended: its state then changes from "not-running"
        // to "starts-on-first-client", and the exit status stays 3. In the last case a socket is
        // listening too, but the state names no process, so the answer remains "unknown" with
        // status 0.
        bool listening;  // something listens on the helper's socket
        int status;
        // Compared as a prefix of the output. For an ended child the line stops at "(pid ", since
        // its number is not kept in the case.
        std::string line;  // the first line of the text form
        Json json;         // "helper" in the JSON form
    };
    const std::string pid = std::to_string(::getpid());
    const Case cases[] = {
        {"running",
         thisProcess(),
         false,
         false,
         0,
         "Helper: running (pid " + pid + ")",
         {{"pid", ::getpid()}, {"state", "running"}}},
        {"running with a restore owed",
         thisProcess(),
         true,
         false,
         1,
         "Helper: running (pid " + pid + ")",
         {{"pid", ::getpid()}, {"state", "running"}}},
        {"its pid now another process's",
         helperProcess(::getpid(), started + 1),
         false,
         false,
         3,
         "Helper: not running (pid " + pid + " has ended); what follows is what it last published",
         {{"pid", ::getpid()}, {"state", "not-running"}}},
        {"ended, a restore owed",
         endedProcess(),
         true,
         false,
         3,
         "Helper: not running (pid ",
         {{"state", "not-running"}}},
        {"ended, its socket listening",
         endedProcess(),
         false,
         true,
         3,
         "Helper: not running (pid ",
         {{"state", "starts-on-first-client"}}},
        {"an older helper's state",
         std::nullopt,
         false,
         true,
         0,
         "Helper: unknown whether it runs (this state names no process of the helper)",
         {{"pid", nullptr}, {"state", "unknown"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so the descriptor is also closed when an `ASSERT_EQ` below
        // leaves the test early.
        platform::UniqueFd listener;
        if (c.listening) {
            listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            // Zeroed, because `std::string::copy` below adds no terminator. Copying at most one
            // byte less than the size of `sun_path` leaves a zero byte at its end.
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            socket.string().copy(address.sun_path, sizeof address.sun_path - 1);
            ASSERT_EQ(
                ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
                0);
            // Nothing ever accepts on this socket. A connection made by status would therefore
            // stay in the queue, where the poll below can see it.
            ASSERT_EQ(::listen(listener.get(), 4), 0);
        }
        // No owner is given, so the cases differ only in the helper entry, the restore and the
        // socket.
        write(State{twoAtCore, c.owed, std::nullopt, std::nullopt, c.helper}.root());
        const auto shown = status();
        EXPECT_EQ(shown.status, c.status);
        EXPECT_EQ(shown.err, "");
        EXPECT_TRUE(shown.out.starts_with(c.line)) << shown.out;
        // With status 3 the text has to say what will happen next: either the helper starts on the
        // first client, or nothing watches the owner.
        if (c.status == 3) {
            EXPECT_NE(shown.out.find(c.listening ? "; its socket is listening, so it starts on "
                                                   "the first client;"
                                                 : "Summary: the helper is not running: nothing "
                                                   "watches the owner"),
                      std::string::npos)
                << shown.out;
            // The "ended, a restore owed" case would otherwise get the summary meant for a running
            // helper.
            EXPECT_EQ(shown.out.find("Summary: a restore is owed"), std::string::npos);
        }
        EXPECT_EQ(status(true).status, c.status);
        const Json json = statusJson();
        for (const auto& [key, value] : c.json.items())
            EXPECT_EQ(json.at("helper").at(key), value) << json.dump();
        if (listener) {
            // Looked at, never connected to: that would start a helper activated on demand.
            pollfd pending{listener.get(), POLLIN, 0};
            // With a timeout of 0 `poll` returns at once with the number of ready descriptors. A
            // waiting connection makes a listening socket readable and the result 1, so 0 shows
            // that none of the three runs above connected.
            EXPECT_EQ(::poll(&pending, 1, 0), 0) << "status connected to the helper's socket";
            listener.reset();
            // Closing the descriptor leaves the socket's file in place, and a later `bind` to the
            // same path would fail with "address already in use".
            std::filesystem::remove(socket);
        }
    }
}

TEST_F(StatusTest, ControlCharactersFromTheFileAreEscapedForPeople) {
    // The name holds ESC, BEL and U+009B, a single control character that terminals may take as
    // the start of a sequence; in UTF-8 it is the bytes C2 9B. The literal is split before "2J"
    // because a hexadecimal escape takes in every hex digit that follows, so `\x9b2J` would be
    // read as one escape with the digits 9b2.
    write(State{std::vector{service("id",
                                    "Evil\x1b]0;owned\x07 \xc2\x9b"
                                    "2J",
                                    atCore())},
                false, std::nullopt, std::nullopt}
              .root());
    const auto shown = status();
    EXPECT_EQ(shown.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(shown.out.find("\xc2\x9b"), std::string::npos);
    // In the text form control characters are escaped byte by byte, so U+009B shows as `\xC2\x9B`,
    // and the printable rest of the name stays readable.
    EXPECT_NE(shown.out.find("Evil\\x1B]0;owned\\x07 \\xC2\\x9B2J (id)"), std::string::npos)
        << shown.out;
    // Scripts get the name as it is, in JSON's own escapes.
    EXPECT_EQ(statusJson()["services"][0]["name"],
              "Evil\x1b]0;owned\x07 \xc2\x9b"
              "2J");
}

// A reason another user controls must not reorder or hide what others read: format characters
// and bidi controls are escaped like control characters, in the text and in the JSON.
TEST_F(StatusTest, FormatAndBidiControlsInAFailureReasonAreEscapedInBothForms) {
    // Mixes characters that must be escaped with ones that must come through unchanged: the
    // Chinese characters, the accented letter and the emoji at the end. Escaping everything
    // outside ASCII would therefore fail this test too.
    const std::string reason =
        "kioslaverc: \u202Eexe.txt\u202C \u2066x\u2069\u200B\u200F\uFEFF\u061C\u00AD"
        "\U000E0041\u2028\xC2\x85 中文 é \U0001F600";
    write(State{twoAtCore, false, owner(1500, 4242, 8303),
                std::vector{desktopTarget("kde", "failed", reason.c_str())}}
              .root());
    // The same characters as in `reason`, one by one, so that each can be searched for in its raw
    // form in both outputs.
    const std::string raws[] = {"\u202E", "\u202C", "\u2066", "\u2069",     "\u200B", "\u200F",
                                "\uFEFF", "\u061C", "\u00AD", "\U000E0041", "\u2028", "\xC2\x85"};

    const auto shown = status();
    EXPECT_EQ(shown.status, 1);
    EXPECT_NE(shown.out.find("  kde, uid 1500: failed (kioslaverc: \\u202Eexe.txt\\u202C "
                             "\\u2066x\\u2069\\u200B\\u200F\\uFEFF\\u061C\\u00AD"
                             "\\U000E0041\\u2028\\xC2\\x85 中文 é \U0001F600)\n"),
              std::string::npos)
        << shown.out;
    for (const std::string& raw : raws)
        EXPECT_EQ(shown.out.find(raw), std::string::npos) << shown.out;

    const auto printed = status(true);
    // JSON has only four-digit escapes, so a code point above U+FFFF takes a surrogate pair. For
    // U+E0041, subtracting 0x10000 leaves 0xD0041; its upper bits, 0x340, give D800 + 340 = DB40,
    // and its lower ten bits, 0x41, give DC00 + 41 = DC41.
    EXPECT_NE(printed.out.find("kioslaverc: \\u202eexe.txt\\u202c \\u2066x\\u2069\\u200b"
                               "\\u200f\\ufeff\\u061c\\u00ad\\udb40\\udc41\\u2028\\u0085 "
                               "中文 é \U0001F600"),
              std::string::npos)
        << printed.out;
    for (const std::string& raw : raws)
        EXPECT_EQ(printed.out.find(raw), std::string::npos) << printed.out;
    // The escapes are JSON's own: scripts read the reason as it is.
    EXPECT_EQ(Json::parse(printed.out)["desktop"][0]["reason"], reason);
}

// Keeps three failures apart by exit status: 66 when the given file cannot be read, 69 when
// nothing has been published at the default path, and 65 when the file can be read but is not a
// running state. The steps depend on their order, as the first needs the state file not to have
// been written yet.
TEST_F(StatusTest, NothingPublishedDamagedOrUnreadable) {
    // A file named on the command line that is not there is a mistake, not a state.
    auto shown = status();
    EXPECT_EQ(shown.status, 66);
    EXPECT_EQ(shown.out, "");
    EXPECT_EQ(shown.err, "marrowlink-helperctl: cannot read " + file.string() +
                             ": No such file or directory\n");
    EXPECT_EQ(status(true).status, 66);
    // Only the default path is missing until the helper first runs.
    // (Not tried where this machine has a helper's running state of its own.)
    if (!platform::fs::exists("/run/marrowlink/proxies.plist")) {
        for (bool json : {false, true}) {
            // Started without `--state` and `--socket`, and so not through `status()`, to make the
            // command use its default path.
            std::vector<std::string> argv{HELPERCTL, "status"};
            if (json) argv.push_back("--json");
            shown = Child(argv).finish();
            EXPECT_EQ(shown.status, 69);
            EXPECT_EQ(shown.err, "");
            if (json)
                EXPECT_EQ(
                    Json::parse(shown.out),
                    (Json{{"stateFile", "/run/marrowlink/proxies.plist"}, {"published", false}}));
            else
                EXPECT_NE(shown.out.find("the helper has not run since boot"), std::string::npos);
        }
    }

    // Gives a well-formed property list with a single key whose value has the wrong type. Parsing
    // succeeds, so the refusal has to come from a check of the types.
    auto withKey = [](const char* key, Value value) {
        Value root = Value::dictionary();
        root.set(key, std::move(value));
        return platform::plist::toXml(root);
    };
    const std::pair<const char*, std::string> damaged[] = {
        {"not a property list", "<plist><dict><key>"},
        {"empty", ""},
        {"top level an array", platform::plist::toXml(Value::array())},
        {"Services a dictionary", withKey("Services", Value::dictionary())},
        {"a service a string",
         [&] {
             // The list is put together in a lambda that is called on the spot, because `append`
             // has to run before `withKey` gets the value.
             Value list = Value::array();
             list.append(Value::string("wifi"));
             return withKey("Services", list);
         }()},
        {"RestoreOwed a string", withKey("RestoreOwed", Value::string("no"))},
        {"Owner an integer", withKey("Owner", Value::integer(4242))},
        {"Desktop a dictionary", withKey("Desktop", Value::dictionary())},
        {"Helper an integer", withKey("Helper", Value::integer(4242))},
    };
    for (const auto& [name, bytes] : damaged) {
        SCOPED_TRACE(name);
        writeBytes(bytes);
        // Standard output has to stay empty in both forms, so that a script never gets half an
        // answer to parse.
        for (bool json : {false, true}) {
            shown = status(json);
            EXPECT_EQ(shown.status, 65);
            EXPECT_EQ(shown.out, "");
            EXPECT_NE(shown.err.find("is not the helper's running state"), std::string::npos)
                << shown.err;
        }
    }

    // The regular file left by the loop has to go first, since a directory cannot be created over
    // it. Reading a directory as a file fails whatever rights the user running the test has, and
    // the result is 66 as for a missing file.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    shown = status();
    EXPECT_EQ(shown.status, 66);
    EXPECT_EQ(shown.out, "");
    EXPECT_NE(shown.err.find("cannot read"), std::string::npos) << shown.err;
}

}  // namespace
