#include "ZuShared/system/NAppSettings.h"

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/text/NString.h"

void NAppSettings::sharedInstance(NSmartPtr<NAppSettings>& out)
{
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    NSmartPtr<NObject> store;
    if (factory->implementationCount(NNameMatch::ByPointer, NCloudAppSettings::kClassName) > 0)
        factory->sharedInstance(NNameMatch::ByPointer, NCloudAppSettings::kClassName, store);
    if (!store)
        factory->sharedInstance(NNameMatch::ByPointer, NAppSettings::kClassName, store);
    out = NCast<NAppSettings>(store);
}

int32_t NAppSettings::storeKind()
{
    return -1;
}

bool NAppSettings::hasObjectForKey(NString* key)
{
    NSmartPtr<NObject> value;
    objectForKey(key, value);
    return value != nullptr;
}

void NAppSettings::setOrRemoveObjectForKey(NObject* value, NString* key)
{
    if (value)
        setObjectForKey(value, key);
    else
        removeObjectForKey(key);
}

void NAppSettings::numberForKey(NString* key, NSmartPtr<NNumber>& out)
{
    NSmartPtr<NObject> value;
    objectForKey(key, value);
    out = NCast<NNumber>(value);
}

bool NAppSettings::boolForKey(NString* key)
{
    NSmartPtr<NNumber> number;
    numberForKey(key, number);
    return number && number->boolValue();
}

int32_t NAppSettings::intForKey(NString* key)
{
    NSmartPtr<NNumber> number;
    numberForKey(key, number);
    return number ? number->intValue() : 0;
}

int64_t NAppSettings::int64ForKey(NString* key)
{
    NSmartPtr<NNumber> number;
    numberForKey(key, number);
    return number ? number->int64Value() : 0;
}

double NAppSettings::doubleForKey(NString* key)
{
    NSmartPtr<NNumber> number;
    numberForKey(key, number);
    return number ? number->doubleValue() : 0.0;
}

void NAppSettings::stringForKey(NString* key, NSmartPtr<NString>& out)
{
    NSmartPtr<NObject> value;
    objectForKey(key, value);
    out = NCast<NString>(value);
}

void NAppSettings::dataForKey(NString* key, NSmartPtr<NData>& out)
{
    NSmartPtr<NObject> value;
    objectForKey(key, value);
    out = NCast<NData>(value);
}

void NAppSettings::setBoolForKey(bool value, NString* key)
{
    NSmartPtr<NNumber> number;
    NNumber::withBool(value, number);
    setObjectForKey(number, key);
}

void NAppSettings::setIntForKey(int32_t value, NString* key)
{
    NSmartPtr<NNumber> number;
    NNumber::withInt(value, number);
    setObjectForKey(number, key);
}

void NAppSettings::setInt64ForKey(int64_t value, NString* key)
{
    NSmartPtr<NNumber> number;
    NNumber::withInt64(value, number);
    setObjectForKey(number, key);
}

void NAppSettings::setDoubleForKey(double value, NString* key)
{
    NSmartPtr<NNumber> number;
    NNumber::withDouble(value, number);
    setObjectForKey(number, key);
}
