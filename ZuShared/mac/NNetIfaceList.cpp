#include "ZuShared/mac/NNetIfaceList.h"

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/text/NString.h"

#define kModule "NNetIfaceList"

namespace {

// Interfaces past this many are never taken for the primary one.
constexpr int64_t kPrimaryOrderBound = 9999;

void interfacesByName(NMutableArray* interfaces, NSmartPtr<NMutableDictionary>& out)
{
    NMutableDictionary::create(out);
    for (uint64_t i = 0; interfaces && i < interfaces->count(); ++i) {
        NDictionary* interface = NCast<NDictionary>(interfaces->objectAtIndexNoRetain(i));
        NSmartPtr<NString> name;
        if (interface)
            interface->getString(NSTR("name"), name);
        if (name)
            out->setObjectForKey(interface, name);
    }
}

} // namespace

NNetIfaceList::NNetIfaceList() = default;

NNetIfaceList::~NNetIfaceList() = default;

void NNetIfaceList::newInstance(NSmartPtr<NNetIfaceList>& out)
{
    NClassFactory::newInstanceOf(out);
}

void NNetIfaceList::copyAllInterfacesByName(NSmartPtr<NMutableDictionary>& out)
{
    NSmartPtr<NMutableArray> interfaces;
    copyInterfaces(true, interfaces);
    interfacesByName(interfaces, out);
}

void NNetIfaceList::copyActiveInterfacesByName(NSmartPtr<NMutableDictionary>& out)
{
    NSmartPtr<NMutableArray> interfaces;
    copyInterfaces(false, interfaces);
    interfacesByName(interfaces, out);
}

void NNetIfaceList::copyPrimaryInterfaceName(NSmartPtr<NString>& out)
{
    out = nullptr;
    NSmartPtr<NMutableDictionary> active;
    copyActiveInterfacesByName(active);
    NSmartPtr<NMutableArray> interfaces;
    active->allValues(interfaces);
    int64_t best = kPrimaryOrderBound;
    for (uint64_t i = 0; i < interfaces->count(); ++i) {
        NDictionary* interface = NCast<NDictionary>(interfaces->objectAtIndexNoRetain(i));
        NSmartPtr<NNumber> order;
        interface->getNumber(NSTR("orderIndex"), order);
        if (!order || order->int64Value() >= best)
            continue;
        best = order->int64Value();
        interface->getString(NSTR("name"), out);
    }
}

NResult NNetIfaceList::copyDefaultGateway(NSmartPtr<NSocketAddress>& out)
{
    out = nullptr;
    return NResult { kNResultFail };
}

void NNetIfaceList::copyActiveAddresses(NSmartPtr<NMutableArray>& out)
{
    NMutableArray::create(out);
    NSmartPtr<NMutableArray> interfaces;
    copyInterfaces(false, interfaces);
    for (uint64_t i = 0; interfaces && i < interfaces->count(); ++i) {
        NDictionary* interface = NCast<NDictionary>(interfaces->objectAtIndexNoRetain(i));
        NSmartPtr<NArray> addresses;
        interface->getArray(NSTR("addresses"), addresses);
        if (addresses) {
            for (uint64_t j = 0; j < addresses->count(); ++j) {
                if (NSocketAddress* address = NCast<NSocketAddress>(addresses->objectAtIndexNoRetain(j)))
                    out->addObject(address);
            }
            continue;
        }
        NSmartPtr<NObject> address;
        interface->objectForKey(NSTR("address"), address);
        if (NCast<NSocketAddress>(address))
            out->addObject(address);
    }
}
