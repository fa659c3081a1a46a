#include "platform/machine/SessionBus.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace vmac {

SessionBus SessionBus::find()
{
    SessionBus bus;
    const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (named && named[0]) {
        if (std::strstr(named, "autolaunch:")) {
            bus.found = Found::StartsOne;
            bus.reason = "the session names no bus of its own (DBUS_SESSION_BUS_ADDRESS asks for one to be started)";
            return bus;
        }
        bus.found = Found::Named;
        bus.address = named;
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
