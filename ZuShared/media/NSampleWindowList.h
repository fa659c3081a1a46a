#pragma once

#include <cstdint>

#include "ZuShared/coding/MDataCoding.h"
#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/object/NObject.h"

class NArray;
class NMutableArray;
class NString;

// One on-screen window of the "windowList" attachment.
class NSampleWindowInfo : public NObject, public MDataCoding {
    N_CLASS(NSampleWindowInfo, NObject, MDataCoding)
public:
    NSampleWindowInfo();
    ~NSampleWindowInfo() override;

    // Fields 0-7: number, store-type flag, layer, the bounds as four floats,
    // owner pid; field 8: the name when there is one. The memory usage is
    // not coded.
    NResult encode(MDataEncoder* encoder) override;
    NResult decode(MDataDecoder* decoder) override;

    uint32_t windowNumber = 0;
    // True when the window's backing-store type is not 0.
    uint8_t storeTypeFlag = 0;
    uint32_t layer = 0;
    // Screen coordinates in points; survive the coding to float precision.
    NRect bounds {};
    uint32_t ownerPID = 0;
    uint32_t memoryUsage = 0;
    NSmartPtr<NString> name;
};

// The "windowList" attachment: the visible windows in the order in which
// the capture source lists them. Built once, then read-only.
class NSampleWindowList : public NObject, public MDataCoding {
    N_CLASS(NSampleWindowList, NObject, MDataCoding)
public:
    // Without windows.
    NSampleWindowList();
    // A mutable copy of `windows`.
    explicit NSampleWindowList(NArray* windows);
    ~NSampleWindowList() override;

    // Null in a list made without windows.
    NMutableArray* windows() const { return m_windows.get(); }

    // Each window as a nested record in repeated field 0; -1 for a list
    // without windows.
    NResult encode(MDataEncoder* encoder) override;
    // -1 for a record without field 0; the first window that fails stops
    // with its code. Either failure leaves the list as it was.
    NResult decode(MDataDecoder* decoder) override;

private:
    NSmartPtr<NMutableArray> m_windows;
};
