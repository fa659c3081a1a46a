#pragma once

#include <cstdint>

#include "ZuShared/mac/NFileIconExtractor.h"
#include "ZuShared/object/NMutex.h"

class NMutableDictionary;

// The desktop's file icons through the workspace, drawn into an RGBA bitmap
// of the set size and encoded as PNG. Equal PNG bytes share one number;
// numbers start at 0, follow the order in which images first appear and are
// never reused.
//
// Any thread; rendering runs outside the mutex on the caller's thread.
class NFileIconExtractorMac : public NFileIconExtractor {
    N_CLASS(NFileIconExtractorMac, NFileIconExtractor)
public:
    NFileIconExtractorMac();
    ~NFileIconExtractorMac() override;

    void setIconSize(double width, double height) override;
    void copyIconWithContext(NObject* context, NString* path, NSmartPtr<NData>& out) override;
    void copyIcon(NString* path, NSmartPtr<NData>& out) override;
    void iconIndex(NString* path, bool* outKnown, uint32_t* outIndex, NSmartPtr<NData>& out) override;

    uint32_t iconCount();

private:
    NMutexInlineRec m_mutex;
    double m_width = 0;
    double m_height = 0;
    uint32_t m_nextIndex = 0;
    NSmartPtr<NMutableDictionary> m_icons;
};
