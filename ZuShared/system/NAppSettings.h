#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NData;
class NNumber;
class NString;

// The application's persistent key-value store: the agent's settings, the
// device's software uid, the windows' remembered choices and the updater's
// values are kept in it between runs. Components never pick an
// implementation: they ask sharedInstance().
//
// Values are property-list objects (NNumber, NString, NData, NDate, NArray,
// NDictionary); keys are strings. Changes are seen at once by every reader
// of the same store and reach the disk with synchronize().
class NAppSettings : public NObject {
    N_CLASS(NAppSettings, NObject)
public:
    // The process's store, made on first use and kept until the class
    // factory terminates: the cloud-synchronising store when one is
    // registered ("NCloudAppSettings"), else the store registered as
    // "NAppSettings". Null only when neither is.
    static void sharedInstance(NSmartPtr<NAppSettings>& out);

    // -1 in every store; nothing asks for it.
    virtual int32_t storeKind();
    // objectForKey answers a value.
    virtual bool hasObjectForKey(NString* key);
    // The stored value, or null.
    virtual void objectForKey(NString* key, NSmartPtr<NObject>& out) = 0;
    // Stores a value; a null value removes the key.
    virtual void setObjectForKey(NObject* value, NString* key) = 0;
    // setObjectForKey for a value, removeObjectForKey for null.
    virtual void setOrRemoveObjectForKey(NObject* value, NString* key);
    virtual void removeObjectForKey(NString* key) = 0;
    // Writes the pending changes: 0, or a negative code when they could not
    // be written (they stay pending).
    virtual NResult synchronize() = 0;

    // Typed reads: a value of another class reads as absent (null, false, 0,
    // 0.0). boolForKey is true only for a non-zero integer or boolean
    // number; intForKey truncates a floating-point number.
    void numberForKey(NString* key, NSmartPtr<NNumber>& out);
    bool boolForKey(NString* key);
    int32_t intForKey(NString* key);
    int64_t int64ForKey(NString* key);
    double doubleForKey(NString* key);
    void stringForKey(NString* key, NSmartPtr<NString>& out);
    void dataForKey(NString* key, NSmartPtr<NData>& out);

    // Typed writes: the shared true or false number, an int32, an int64 or a
    // double number.
    void setBoolForKey(bool value, NString* key);
    void setIntForKey(int32_t value, NString* key);
    void setInt64ForKey(int64_t value, NString* key);
    void setDoubleForKey(double value, NString* key);
};

// What a store that can synchronise through a cloud service adds. No such
// service exists on this platform: stores answer that it is not available.
class NCloudAppSettings : public MObject {
    N_INTERFACE(NCloudAppSettings, MObject)
public:
    virtual bool isCloudAvailable() = 0;
    // 0, or a negative code when synchronisation cannot be switched on.
    virtual NResult setCloudEnabled(bool enabled) = 0;
};
