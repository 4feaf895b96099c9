// The enable command: a port only for "enable" or "enable:" and canonical decimal in range, and
// the client's own text for that port asks for it again.
#include "fuzz/fuzz_check.h"
#include "proxy/local_proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view command = fuzzText(data, size);
    auto port = LocalProxy::enablePort(command);
    if (!port) return 0;
    FUZZ_CHECK(LocalProxy::ports.contains(*port));
    FUZZ_CHECK(command == "enable" ? *port == LocalProxy::port
                                   : command == LocalProxy::enableAction(*port));
    FUZZ_CHECK(LocalProxy::enablePort(LocalProxy::enableAction(*port)) == port);
    return 0;
}
