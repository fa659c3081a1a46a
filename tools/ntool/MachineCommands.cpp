// device-info, interfaces and reachability: what the host reports about the
// machine, as the virtual machine's scenario (ZU_VMAC_SCENARIO) and the real
// system make it.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZuShared/coding/NJSON.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/mac/NDeviceInfo.h"
#include "ZuShared/mac/NNetIfaceList.h"
#include "ZuShared/mac/NNetworkReachability.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "platform/network/ReachabilityTarget.h"
#include "tools/ntool/NToolCommand.h"

namespace {

std::string textOf(NString* text)
{
    return text ? text->stdString() : std::string("-");
}

std::string addressText(NObject* object)
{
    NSocketAddress* address = NCast<NSocketAddress>(object);
    NSmartPtr<NString> text;
    if (address)
        address->stringValue(text);
    return textOf(text);
}

int deviceInfo(int argc, char** argv)
{
    if (argc != 1) {
        std::fprintf(stderr, "usage: ntool %s\n", argv[0]);
        return 2;
    }
    NSmartPtr<NDeviceInfo> info;
    NDeviceInfo::sharedInstance(info);
    if (!info) {
        std::fprintf(stderr, "ntool %s: no device information\n", argv[0]);
        return 1;
    }
    NSmartPtr<NString> text;
    info->copyDescription(text);
    std::printf("%s\n", textOf(text).c_str());
    info->copyLocalHostName(text);
    std::printf("local host name: %s\n", textOf(text).c_str());
    info->copyComputerName(text);
    std::printf("computer name: %s\n", textOf(text).c_str());
    NSmartPtr<NMutableDictionary> dictionary;
    info->copyInfoDictionary(dictionary);
    NSmartPtr<NString> json;
    NJSON::stringWithObject(dictionary, json);
    std::printf("%s\n", textOf(json).c_str());
    return 0;
}

// One line per interface: name, order, usable or not, addresses.
int interfaces(int argc, char** argv)
{
    bool all = argc == 2 && std::strcmp(argv[1], "--all") == 0;
    if (argc > 2 || (argc == 2 && !all)) {
        std::fprintf(stderr, "usage: ntool %s [--all]\n", argv[0]);
        return 2;
    }
    NSmartPtr<NNetIfaceList> list;
    NNetIfaceList::newInstance(list);
    if (!list) {
        std::fprintf(stderr, "ntool %s: no interface list\n", argv[0]);
        return 1;
    }
    NSmartPtr<NMutableArray> records;
    list->copyInterfaces(all, records);
    for (uint64_t i = 0; i < records->count(); ++i) {
        NDictionary* record = NCast<NDictionary>(records->objectAtIndexNoRetain(i));
        NSmartPtr<NString> name;
        record->getString(NSTR("name"), name);
        std::string line = textOf(name) + " " + std::to_string(record->intForKey(NSTR("orderIndex")))
            + (record->boolForKey(NSTR("isLinkActive")) ? " active" : " inactive");
        NSmartPtr<NArray> addresses;
        record->getArray(NSTR("addresses"), addresses);
        for (uint64_t j = 0; addresses && j < addresses->count(); ++j)
            line += " " + addressText(addresses->objectAtIndexNoRetain(j));
        std::printf("%s\n", line.c_str());
    }
    NSmartPtr<NString> primary;
    list->copyPrimaryInterfaceName(primary);
    std::printf("primary: %s\n", textOf(primary).c_str());
    NSmartPtr<NSocketAddress> gateway;
    NResult result = list->copyDefaultGateway(gateway);
    std::printf("gateway: %s\n", result.ok() ? addressText(gateway).c_str() : "-");
    return 0;
}

class ReachabilityPrinter : public NObject {
    N_CLASS(ReachabilityPrinter, NObject)
public:
    void changed(bool reachable)
    {
        std::printf("reachable: %s\n", reachable ? "yes" : "no");
        std::fflush(stdout);
    }
};

// The state now, then every change for the given seconds.
int reachability(int argc, char** argv)
{
    double seconds = argc == 2 ? std::strtod(argv[1], nullptr) : 0;
    if (argc > 2 || seconds < 0) {
        std::fprintf(stderr, "usage: ntool %s [SECONDS]\n", argv[0]);
        return 2;
    }
    NSmartPtr<NNetworkReachability> watch;
    NNetworkReachability::newInstance(watch);
    NSmartPtr<vmac::ReachabilityTarget> now;
    if (!watch || vmac::ReachabilityTarget::createWithName(NSTR("www.example.com"), now).failed()) {
        std::fprintf(stderr, "ntool %s: reachability cannot be watched\n", argv[0]);
        return 1;
    }
    NSmartPtr<ReachabilityPrinter> printer = NMakeObject<ReachabilityPrinter>();
    printer->changed((now->flags() & vmac::kReachabilityReachable) != 0);
    watch->addListener(printer.get(), &ReachabilityPrinter::changed);
    if (seconds > 0)
        NMainRunLoop::shared()->runFor(seconds);
    return 0;
}

NToolCommandRegistration gDeviceInfo { "device-info", "the device description and information dictionary", deviceInfo };
NToolCommandRegistration gInterfaces { "interfaces", "[--all]: usable (or all) interfaces, primary, gateway", interfaces };
NToolCommandRegistration gReachability { "reachability", "[SECONDS]: reachable now, then each change", reachability };

} // namespace
