// The network services store: a file that opens is read in full and committed unchanged as the
// same property list; one that does not open or lock is never written over.
#include <optional>

#include "fuzz/fuzz_check.h"
#include "platform/fs/files.h"
#include "platform/netprefs/network_preferences.h"
#include "platform/netprefs/plist.h"
#include "platform/netprefs/testing/scratch_store.h"

namespace netprefs = platform::netprefs;
namespace plist = platform::plist;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const netprefs::testing::ScratchStore scratch;
    const std::string bytes(fuzzText(data, size));
    platform::fs::writeFileAtomic(scratch.paths().store, bytes, 0644);

    netprefs::FileNetworkPreferences preferences(scratch.paths());
    std::unique_ptr<netprefs::Session> session;
    try {
        session = preferences.open("fuzz");
    } catch (const std::exception&) {
        // Damaged: refused, and never written over (below).
    }
    if (!session || !session->lock()) {
        FUZZ_CHECK(platform::fs::readFile(scratch.paths().store, size + 1) == bytes);
        return 0;
    }
    for (std::size_t i = 0; i < session->serviceCount(); ++i) {
        (void)session->enabled(i);
        (void)session->serviceID(i);
        if (auto config = session->proxiesConfiguration(i))
            FUZZ_CHECK(session->setProxiesConfiguration(i, *config));
    }
    FUZZ_CHECK(session->commit());
    std::string written = platform::fs::readFile(scratch.paths().store, netprefs::storeSizeLimit);
    // Written back as it was read; a missing service list comes back as an empty one.
    plist::Value original = plist::parse(bytes);
    if (!original.contains("Services")) original.set("Services", plist::Value::array());
    FUZZ_CHECK(plist::parse(written) == original);
    session->unlock();
    return 0;
}
