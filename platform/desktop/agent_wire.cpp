/*
 * Turns requests and replies into single lines of JSON and back. Both decoders pass the line
 * through one parser that insists on an object, then fetch each member with its exact type, so a
 * missing or mistyped one ends in DesktopError. AgentSession encodes requests and decodes replies,
 * and kills the agent over a malformed one. The caller says whether a snapshot belongs to the
 * reply, since the line itself does not name the request it answers.
 */
#include "platform/desktop/agent_wire.h"

#include "platform/text/json.h"

namespace platform::desktop::wire {
namespace {

using nlohmann::json;

[[noreturn]] void bad(const std::string& what) {
    throw DesktopError("malformed agent message: " + what);
}

json parse(std::string_view line) {
    // Checked before parsing, so an oversized line costs no parsing work.
    if (line.size() > maxLine) bad("too long");
    try {
        json value = parseJson(line);
        if (!value.is_object()) bad("not an object");
        return value;
    } catch (const DesktopError&) {
        // Without this, the handler below would catch the error thrown by bad and prefix it again,
        // giving "malformed agent message: malformed agent message: not an object".
        throw;
    } catch (const std::exception& e) {
        bad(e.what());
    }
}

// The reference points into object, which must outlive it. Types are compared, not converted: the
// string "yes" does not pass for a boolean.
const json& member(const json& object, const char* key, json::value_t type) {
    auto it = object.find(key);
    if (it == object.end() || it->type() != type) bad(std::string("member ") + key);
    return *it;
}

bool flag(const json& object, const char* key) {
    return member(object, key, json::value_t::boolean).get<bool>();
}

std::string text(const json& object, const char* key) {
    return member(object, key, json::value_t::string).get<std::string>();
}

std::string checkedKey(const std::string& key) {
    // Bounds the length only; whether the key is a managed one is for restorable to tell.
    if (key.empty() || key.size() > 64) bad("key");
    return key;
}

json encodeValues(const Values& values) {
    json out = json::object();
    // Null marks a key without a user value and stays distinct from an empty string.
    for (const auto& [key, value] : values)
        out[key] = value ? json(*value) : json(nullptr);
    return out;
}

Values decodeValues(const json& object) {
    Values values;
    for (const auto& [key, value] : object.items()) {
        if (value.is_null()) {
            values[checkedKey(key)] = std::nullopt;
        } else if (value.is_string()) {
            auto v = value.get<std::string>();
            // A value of 4096 bytes passes, one of 4097 does not.
            if (v.size() > maxValue) bad("value too large");
            values[checkedKey(key)] = std::move(v);
        } else {
            bad("value of " + key);
        }
    }
    return values;
}

std::string checkedTarget(std::string target) {
    if (target != gnomeTarget && target != kdeTarget) bad("target");
    return target;
}

}  // namespace

std::string encode(const Request& request) {
    json out = {{"op", request.op}};
    if (request.op == "write") {
        json changes = json::array();
        for (const auto& c : request.changes)
            changes.push_back({{"target", c.target},
                               {"values", encodeValues(c.values)},
                               {"dropEmptyGroup", c.dropEmptyGroup},
                               {"dropEmptyFile", c.dropEmptyFile},
                               {"checkSchema", c.checkSchema}});
        out["changes"] = std::move(changes);
    }
    // Without an indent, dump puts no line breaks between members, and it escapes those inside
    // strings, so the result is one line; exchange adds the newline.
    return out.dump();
}

Request decodeRequest(std::string_view line) {
    json in = parse(line);
    Request request;
    request.op = text(in, "op");
    if (request.op == "write") {
        for (const auto& c : member(in, "changes", json::value_t::array)) {
            if (!c.is_object()) bad("change");
            Change change;
            change.target = checkedTarget(text(c, "target"));
            change.values = decodeValues(member(c, "values", json::value_t::object));
            change.dropEmptyGroup = flag(c, "dropEmptyGroup");
            change.dropEmptyFile = flag(c, "dropEmptyFile");
            change.checkSchema = flag(c, "checkSchema");
            request.changes.push_back(std::move(change));
        }
    } else if (request.op != "read" && request.op != "stop-dconf") {
        bad("op");
    }
    return request;
}

std::string encode(const Reply& reply, bool withSnapshot) {
    json out = {{"ok", reply.ok}};
    // A failure carries its error alone, even when a snapshot was asked for.
    if (!reply.ok) {
        out["error"] = reply.error;
    } else if (withSnapshot) {
        out["bus"] = reply.snapshot.bus;
        json targets = json::array();
        for (const auto& t : reply.snapshot.targets)
            targets.push_back({{"target", t.target},
                               {"available", t.available},
                               {"reason", t.reason},
                               {"values", encodeValues(t.values)},
                               {"locked", t.locked},
                               {"filePresent", t.filePresent},
                               {"groupPresent", t.groupPresent}});
        out["targets"] = std::move(targets);
    }
    return out.dump();
}

Reply decodeReply(std::string_view line, bool withSnapshot) {
    json in = parse(line);
    Reply reply;
    reply.ok = flag(in, "ok");
    if (!reply.ok) {
        // A long message is cut to 200 bytes rather than refused, so the failure still gets
        // through.
        reply.error = text(in, "error").substr(0, 200);
        return reply;
    }
    if (!withSnapshot) return reply;
    reply.snapshot.bus = flag(in, "bus");
    for (const auto& t : member(in, "targets", json::value_t::array)) {
        if (!t.is_object()) bad("target state");
        TargetState state;
        state.target = checkedTarget(text(t, "target"));
        // Snapshot::find returns the first match, so a second state for the same target would go
        // unseen.
        if (reply.snapshot.find(state.target)) bad("target twice");
        state.available = flag(t, "available");
        state.reason = text(t, "reason").substr(0, 200);
        state.values = decodeValues(member(t, "values", json::value_t::object));
        for (const auto& key : member(t, "locked", json::value_t::array)) {
            if (!key.is_string()) bad("locked");
            state.locked.insert(checkedKey(key.get<std::string>()));
        }
        state.filePresent = flag(t, "filePresent");
        state.groupPresent = flag(t, "groupPresent");
        reply.snapshot.targets.push_back(std::move(state));
    }
    return reply;
}

}  // namespace platform::desktop::wire
