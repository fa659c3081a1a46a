#include "platform/machine/SessionBus.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

namespace vmac {

namespace {

// The entries of an address list ("transport:key=value,...", separated by
// ';', which a value can only hold escaped) but those whose transport is
// "autolaunch", in their order; `startsOne` tells whether one was left out.
std::string entriesNamingABus(const std::string& list, bool& startsOne)
{
    std::string kept;
    size_t from = 0;
    while (from <= list.size()) {
        size_t end = std::min(list.find(';', from), list.size());
        std::string entry = list.substr(from, end - from);
        from = end + 1;
        if (entry.empty())
            continue;
        if (entry.compare(0, entry.find(':'), "autolaunch") == 0) {
            startsOne = true;
            continue;
        }
        kept += (kept.empty() ? "" : ";") + entry;
    }
    return kept;
}

} // namespace

SessionBus SessionBus::find()
{
    SessionBus bus;
    const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    bool startsOne = false;
    std::string address = named ? entriesNamingABus(named, startsOne) : std::string();
    if (!address.empty()) {
        bus.found = Found::Named;
        bus.address = address;
        return bus;
    }
    if (startsOne) {
        bus.found = Found::StartsOne;
        bus.reason = "the session names no bus of its own (DBUS_SESSION_BUS_ADDRESS asks for one to be started)";
        return bus;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat status {};
    if (runtime && runtime[0] && stat((std::string(runtime) + "/bus").c_str(), &status) == 0) {
        bus.found = Found::InRuntimeFolder;
        bus.address = std::string("unix:path=") + runtime + "/bus";
        return bus;
    }
    bus.reason = "the session has no session bus (DBUS_SESSION_BUS_ADDRESS is not set and XDG_RUNTIME_DIR holds no bus)";
    return bus;
}

} // namespace vmac
