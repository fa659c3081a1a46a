#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

class NMediaType;
class NMutableMediaSample;

// The base of a size-changing RGB565 transform: a subclass says which size
// it makes of an input size; the base prepares the output type and one
// output sample of that size for the subclass to fill. One thread at a time.
class NVideoScaler : public NObject {
    N_CLASS(NVideoScaler, NObject)
public:
    ~NVideoScaler() override;

    // The output size for an input size; false when the subclass cannot
    // scale it.
    virtual bool computeOutputSize(int32_t width, int32_t height, int32_t* outWidth, int32_t* outHeight) = 0;
    // For a video type of sub type RGB565LE with a size the subclass takes:
    // the output type (RGB565LE at the new size), with a new output sample
    // of that type's size prepared; null otherwise.
    virtual void setInputType(NMediaType* type, NSmartPtr<NMediaType>& out);
    // The prepared output sample.
    void copyOutputSample(NSmartPtr<NMutableMediaSample>& out);

protected:
    NSmartPtr<NMutableMediaSample> m_outputSample;
};
