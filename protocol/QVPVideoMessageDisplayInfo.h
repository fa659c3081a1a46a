#pragma once

#include <cstdint>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/object/NSmartPtr.h"
#include "protocol/QVPChannelMessage.h"

class NArray;
class NMutableArray;

// 3, host to viewer: the display layout. Field 1 the main display's id, 2
// and 3 the bounds of all displays in pixels and in points (rectangle
// records), 4 one record per display (repeated), 5 whether the input
// channel takes the viewer's coordinates unchanged, 6 a reserved 0.
//
// A display record holds 0 the id, 1 and 2 its rectangles in pixels and
// points, 3 the current mode's id and 4 one mode record per mode; a mode
// record holds 0 the id, 1 and 2 the sizes in points and pixels, 3 the
// scale, 4 the refresh rate, 5 the bits per pixel and 6 the interlaced flag
// (4 to 6 optional when decoding). Every record is read through a
// sub-decoder over its own bytes.
class QVPVideoMessageDisplayInfo : public NObject, public MDataCoding {
    N_CLASS(QVPVideoMessageDisplayInfo, NObject, MDataCoding)
public:
    QVPVideoMessageDisplayInfo();
    ~QVPVideoMessageDisplayInfo() override;

    // Keeps a mutable copy of an array of QVDisplayInfo; no array when the
    // argument is not one.
    void setDisplays(NObject* displays);
    // The displays held (null before setDisplays or a decode).
    NMutableArray* displays() const { return m_displays.get(); }

    NResult encode(MDataEncoder* encoder) override;
    // Replaces the displays with the decoded ones (an empty array when
    // field 4 is absent); a failure in any display record keeps the old.
    NResult decode(MDataDecoder* decoder) override;

    uint32_t m_mainDisplayId = 0;
    NIntRect m_physicalBounds {};
    NIntRect m_logicalBounds {};
    bool m_rawInputCoordinates = false;

private:
    NSmartPtr<NMutableArray> m_displays;
};
