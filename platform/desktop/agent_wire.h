#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/desktop_settings.h"

// The conversation between the daemon and marrowlink-desktop-agent over the agent's standard
// input and output: one JSON object per line, UTF-8, at most maxLine bytes including the newline.
// The daemon sends a request and waits for exactly one reply before the next.
//
// Requests:
//   {"op":"read"}
//   {"op":"write","changes":[{"target":"gnome","values":{"mode":"'manual'","http/host":null},
//                             "dropEmptyGroup":false,"dropEmptyFile":false,"checkSchema":true},
//                            ...]}
//   {"op":"stop-dconf"}  stop the dconf service on the agent's bus (private buses only)
// Replies:
//   {"ok":true}  or, to read, {"ok":true,"bus":true,"targets":[TargetState...]}
//   {"ok":false,"error":"<short English>"}
// TargetState: {"target","available","reason","values":{key: text or null},"locked":[keys],
//               "filePresent","groupPresent"}
// End of input ends the agent.
namespace platform::desktop::wire {

inline constexpr std::size_t maxLine = 256 << 10;
// Any one value's text; the proxy keys hold a host, a port or a mode.
inline constexpr std::size_t maxValue = 4096;

struct Request {
    std::string op;
    std::vector<Change> changes;
};

struct Reply {
    bool ok = false;
    std::string error;
    Snapshot snapshot;
};

// Encoders give one line without the newline. Decoders throw DesktopError on anything that does
// not match the format exactly (unknown op, wrong types, oversized values).
std::string encode(const Request& request);
Request decodeRequest(std::string_view line);
std::string encode(const Reply& reply, bool withSnapshot);
Reply decodeReply(std::string_view line, bool withSnapshot);

}  // namespace platform::desktop::wire
