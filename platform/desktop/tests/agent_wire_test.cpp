/*
 * Checks the wire format in both directions: what the encoders write must come back equal through
 * the decoders, and lines that stray from the format must throw DesktopError. The refused lines
 * are written by hand, so those checks do not depend on the encoders.
 */
#include "platform/desktop/agent_wire.h"

#include <gtest/gtest.h>

namespace platform::desktop::wire {
namespace {

TEST(AgentWire, RequestsAndSnapshotsRoundTrip) {
    // A plain value, a none, a leading blank and a backslash each have to survive the trip
    // unchanged, as do flags set differently in the two changes.
    Request write{
        "write",
        {{gnomeTarget, {{"mode", "'manual'"}, {"http/host", std::nullopt}}, false, false, true},
         {kdeTarget, {{"httpProxy", " \\shttp://x 1"}}, true, true, false}}};
    Request back = decodeRequest(encode(write));
    EXPECT_EQ(back.op, "write");
    EXPECT_EQ(back.changes, write.changes);

    Reply reply;
    reply.ok = true;
    reply.snapshot.bus = true;
    reply.snapshot.targets = {
        {gnomeTarget, true, "", {{"mode", std::nullopt}}, {"mode"}, false, false},
        {kdeTarget, false, "no KDE configuration", {}, {}, true, false}};
    Reply read = decodeReply(encode(reply, true), true);
    EXPECT_TRUE(read.ok);
    EXPECT_TRUE(read.snapshot.bus);
    EXPECT_EQ(read.snapshot.targets, reply.snapshot.targets);

    Reply failed =
        decodeReply(R"({"ok":false,"error":"locked by the administrator: mode"})", false);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "locked by the administrator: mode");
}

// The agent runs as the user, who can tamper with it: its replies are outside input.
TEST(AgentWire, RefusesAnythingButTheFormat) {
    // One byte over the value limit, 4097 in all, yet far below the line limit, so it is the value
    // check that refuses it.
    const std::string big(maxValue + 1, 'x');
    const std::string cases[] = {
        "",
        "nonsense",
        "[]",
        R"({"ok":"yes"})",
        R"({"ok":true})",  // a read reply without a snapshot
        R"({"ok":true,"bus":true,"targets":[{"target":"other","available":true,"reason":"",)"
        R"("values":{},"locked":[],"filePresent":false,"groupPresent":false}]})",
        R"({"ok":true,"bus":true,"targets":[{"target":"gnome","available":true,"reason":"",)"
        R"("values":{"mode":5},"locked":[],"filePresent":false,"groupPresent":false}]})",
        R"({"ok":true,"bus":true,"targets":[{"target":"gnome","available":true,"reason":"",)"
        R"("values":{"mode":")" +
            big + R"("},"locked":[],"filePresent":false,"groupPresent":false}]})",
        R"({"ok":true,"bus":true,"targets":[{"target":"kde","available":true,"reason":"",)"
        R"("values":{},"locked":[],"filePresent":false,"groupPresent":false},{"target":"kde",)"
        R"("available":true,"reason":"","values":{},"locked":[],"filePresent":false,)"
        R"("groupPresent":false}]})",
        std::string(maxLine + 1, ' '),
    };
    // Decoded as answers to a read: {"ok":true} alone would be accepted as the answer to a write.
    for (const auto& line : cases) {
        // Cut short because the last case is 262145 blanks long.
        SCOPED_TRACE(line.substr(0, 120));
        EXPECT_THROW(decodeReply(line, true), DesktopError);
    }
    EXPECT_THROW(decodeRequest(R"({"op":"format-disk"})"), DesktopError);
    // The target is valid, so it is the missing values member that gets this refused.
    EXPECT_THROW(decodeRequest(R"({"op":"write","changes":[{"target":"gnome"}]})"), DesktopError);
}

}  // namespace
}  // namespace platform::desktop::wire
