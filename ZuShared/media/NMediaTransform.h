#pragma once

#include <cstdint>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NArray;
class NMediaSample;
class NMediaType;
class NString;

// The push side of a transform (or of an output).
class MMediaDest : public MObject {
    N_INTERFACE(MMediaDest, MObject)
public:
    // 0 when the type is accepted (and kept), -1 or another negative code
    // when not. Comes before the first sample.
    virtual NResult setInputType(NMediaType* type) = 0;
    // 0, or a negative code when the sample could not be processed. Flag
    // bit 0: encode this frame as a key frame.
    virtual NResult putSample(NMediaSample* sample, int32_t flags) = 0;
};

enum : int32_t {
    kNMediaDestKeyFrame = 1,
};

// The pull side of a transform.
class MMediaSourcePull : public MObject {
    N_INTERFACE(MMediaSourcePull, MObject)
public:
    // The next output sample, or null when none is ready.
    virtual void pullSample(NSmartPtr<NMediaSample>& out) = 0;
    // The output types the transform can produce, or null (before an input
    // type is set, for instance).
    virtual void copyOutputTypes(NSmartPtr<NArray>& out) = 0;
    virtual void copyOutputType(NSmartPtr<NMediaType>& out) = 0;
    virtual NResult setOutputType(NMediaType* type) = 0;
};

// An encoder or decoder: input samples of one type pushed in, output samples
// of another pulled out. Its owner drives it from one thread, in this order:
// parameters (hardware wish, size limits), setInputType, the output type
// where there is a choice, codec parameters; then per input putSample and
// pullSample until it answers null (a transform with frames in flight may
// deliver later); at the end flush and the remaining pullSample calls.
class NMediaTransform : public NObject, public MMediaDest, public MMediaSourcePull {
    N_CLASS(NMediaTransform, NObject, MMediaDest, MMediaSourcePull)
public:
    ~NMediaTransform() override;
    // Finishes pending work so that everything put in can be pulled out;
    // -7 for a transform without pending work of its own.
    virtual NResult flush();
};

// The families, each also the interface name under which the class factory
// lists its implementations.
class NVideoEncoder : public NMediaTransform {
    N_CLASS(NVideoEncoder, NMediaTransform)
public:
    ~NVideoEncoder() override;
    // The display name for logs, or null.
    virtual void copyName(NSmartPtr<NString>& out);

    // Bytes per second a video of this size needs at this quality (0..1;
    // values above 1 are not clamped). The flag does not change it.
    static int64_t estimateBitrate(bool hevc, int32_t width, int32_t height, double quality);
};

class NAudioEncoder : public NMediaTransform {
    N_CLASS(NAudioEncoder, NMediaTransform)
public:
    ~NAudioEncoder() override;
    virtual void copyName(NSmartPtr<NString>& out);
    // The input bytes still to come before the next packet can come out, so
    // a caller may wait for them instead of handing over each block as it
    // comes; 0 when the encoder cannot tell (any input may complete one).
    virtual uint64_t inputBytesUntilOutput();
};

class NVideoDecoder : public NMediaTransform {
    N_CLASS(NVideoDecoder, NMediaTransform)
public:
    ~NVideoDecoder() override;
    virtual void copyName(NSmartPtr<NString>& out);
    // 0 for every decoder of this system.
    virtual int64_t queryValue();
};

class NAudioDecoder : public NMediaTransform {
    N_CLASS(NAudioDecoder, NMediaTransform)
public:
    ~NAudioDecoder() override;
    virtual void copyName(NSmartPtr<NString>& out);
};

// Sound output. No implementation is registered in this system; newInstance
// answers null then.
class NAudioOut : public NObject, public MMediaDest {
    N_CLASS(NAudioOut, NObject, MMediaDest)
public:
    ~NAudioOut() override;
    // The class factory's first "NAudioOut" implementation, or null.
    static void newInstance(NSmartPtr<NAudioOut>& out);
    // One type: PCM, 2 channels, 44100 Hz, 16 bits.
    virtual void copySupportedTypes(NSmartPtr<NArray>& out);
};

// The interface of a video output.
class MVideoOut : public MMediaDest {
    N_INTERFACE(MVideoOut, MMediaDest)
};

// Video output. No implementation exists in this system.
class NVideoOut : public NObject, public MVideoOut {
    N_CLASS(NVideoOut, NObject, MVideoOut)
public:
    ~NVideoOut() override;

protected:
    NMutexInlineRec m_mutex;
};
