#include "ZuShared/media/NVideoIn.h"

#include <cmath>
#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBufferIOSurface.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "platform/capture/Surface.h"
#include "platform/device/DeviceFacts.h"
#include "platform/display/WindowServer.h"
#include "platform/machine/Machine.h"

#define kModule "NVideoIn"

namespace {

constexpr uint32_t kMostListedDisplays = 256;

} // namespace

NVideoIn::NVideoIn() = default;

NVideoIn::~NVideoIn() = default;

void NVideoIn::copyName(NSmartPtr<NString>& out)
{
    out = nullptr;
}

void NVideoIn::addStateListener(NSmartPtr<NSelectorBase<VideoInEvent>> callback)
{
    NMutexLocker locker(m_mutex);
    stateListeners.add(std::move(callback));
}

void NVideoIn::addSampleListener(NSmartPtr<NSelectorBase<VideoInEvent>> callback)
{
    NMutexLocker locker(m_mutex);
    sampleListeners.add(std::move(callback));
}

void NVideoIn::addFailureListener(NSmartPtr<NSelectorBase<VideoInFailure>> callback)
{
    NMutexLocker locker(m_mutex);
    failureListeners.add(std::move(callback));
}

void NVideoIn::removeListeners(const void* target)
{
    NMutexLocker locker(m_mutex);
    sampleListeners.removeTarget(target);
    stateListeners.removeTarget(target);
    failureListeners.removeTarget(target);
}

void NVideoIn::notifySampleAvailable()
{
    // Each listener's target is retained while the list is read: a listener
    // removed after that (its owner may let go of the target at once, on
    // another thread) is still called on a live target, never on a freed one.
    std::vector<NSmartPtr<NSelectorBase<VideoInEvent>>> snapshot;
    {
        NMutexLocker locker(m_mutex);
        snapshot.reserve(sampleListeners.count());
        for (uint64_t i = 0; i < sampleListeners.count(); ++i) {
            NSelectorBase<VideoInEvent>* entry = sampleListeners.at(i);
            if (entry->retainTargetUnlessReleased())
                snapshot.emplace_back(entry);
        }
    }
    NSmartPtr<NVideoIn> protectedThis(this);
    for (const NSmartPtr<NSelectorBase<VideoInEvent>>& entry : snapshot) {
        entry->invoke(this);
        entry->releaseTarget();
    }
}

void NVideoIn::notifyFailure(int32_t code, NString* message)
{
    NSmartPtr<NVideoIn> protectedThis(this);
    NSmartPtr<NString> heldMessage(message);
    failureListeners.invoke(this, code, message);
}

uint32_t NVideoIn::chooseDisplay(const char* module, const void* object, uint32_t requested)
{
    NSmartPtr<vmac::WindowServer> server;
    vmac::WindowServer::current(server);
    if (!server)
        return requested;
    uint32_t ids[kMostListedDisplays];
    uint32_t count = 0;
    if (server->activeDisplayList(kMostListedDisplays, ids, &count).failed()) {
        NLog(module, object, kNLogLevelDebug, "failed to get CGGetActiveDisplayList");
        return requested;
    }
    if (!count) {
        NLog(module, object, kNLogLevelDebug, "CGGetActiveDisplayList returned zero displays");
        return requested;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (ids[i] == requested)
            return requested;
    }
    NLog(module, object, kNLogLevelDebug,
        "requested display %d is NOT FOUND in the display list using main display instead", int32_t(requested));
    return server->mainDisplayID();
}

void NVideoIn::buildScreenSample(const FrameFacts& facts, NSmartPtr<NMediaSample>& out)
{
    out = nullptr;
    if (!facts.outputType || !facts.surface)
        return;
    vmac::Surface* surface = facts.surface;
    double timeStamp = double(facts.displayTime) / 1e9;

    NSmartPtr<NObject> copied;
    facts.outputType->mutableCopy(copied);
    NSmartPtr<NMutableMediaType> type(NCast<NMutableMediaType>(copied.get()));
    if (!type)
        return;
    type->setIntForKey(kNMediaTypeWidth, int32_t(surface->width()));
    type->setIntForKey(kNMediaTypeHeight, int32_t(surface->height()));

    NSmartPtr<NMutableDictionary> attachments;
    auto attach = [&attachments](const char* key, NObject* value) {
        if (!attachments)
            NMutableDictionary::create(attachments);
        NSmartPtr<NString> name;
        NString::withUTF8String(key, name);
        attachments->setObjectForKey(value, name);
    };
    if (facts.windowList)
        attach(kNMediaSampleAttachmentWindowList, facts.windowList);
    if (facts.latency) {
        NSmartPtr<NNumber> latency;
        NNumber::withInt64(nowMicroseconds() - facts.arrivalTime, latency);
        attach(kNMediaSampleAttachmentLatency, latency);
    }

    switch (type->subType()) {
    case kNMediaType420v:
    case kNMediaType420f: {
        uint8_t* base = surface->baseAddress();
        type->setIntForKey(kNMediaTypeYOffset, int32_t(surface->baseAddressOfPlane(0) - base));
        type->setIntForKey(kNMediaTypeYPitch, int32_t(surface->bytesPerRowOfPlane(0)));
        type->setIntForKey(kNMediaTypeUVOffset, int32_t(surface->baseAddressOfPlane(1) - base));
        type->setIntForKey(kNMediaTypeUVPitch, int32_t(surface->bytesPerRowOfPlane(1)));
        break;
    }
    case kNMediaTypeRGBA:
        if (facts.rects)
            attach(kNMediaSampleAttachmentRects, facts.rects);
        type->setIntForKey(kNMediaTypePitch, int32_t(surface->bytesPerRow()));
        break;
    default:
        break;
    }

    NSmartPtr<NMediaSampleBufferIOSurface> buffer = NMakeObject<NMediaSampleBufferIOSurface>(surface);
    NMediaSample::create(type, buffer, kNMediaSampleFlagTimeStamp, attachments, timeStamp, out);
}

int64_t NVideoIn::nowMicroseconds()
{
    return int64_t(std::llround(vmac::Machine::now() * 1e6));
}

bool NVideoIn::systemIsAtLeast(int32_t major, int32_t minor)
{
    NSmartPtr<vmac::DeviceFacts> facts;
    vmac::DeviceFacts::current(facts);
    if (!facts)
        return false;
    int32_t runningMajor = 0;
    int32_t runningMinor = 0;
    int32_t runningPatch = 0;
    facts->osVersion(&runningMajor, &runningMinor, &runningPatch);
    return runningMajor > major || (runningMajor == major && runningMinor >= minor);
}

void NVideoIn::screenOutputTypes(NSmartPtr<NArray>& out)
{
    NSmartPtr<NMutableArray> types;
    NMutableArray::create(types);
    for (int32_t subType : { kNMediaType420v, kNMediaType420f, kNMediaTypeRGBA }) {
        NSmartPtr<NMediaType> type;
        NMediaType::createVideo(subType, type);
        types->addObject(type);
    }
    out = types.get();
}

bool NVideoIn::isScreenOutputType(NMediaType* type)
{
    return type && type->majorType() == NMediaMajorTypeVideo && pixelFormatForSubType(type->subType()) != 0;
}

uint32_t NVideoIn::pixelFormatForSubType(int32_t subType)
{
    switch (subType) {
    case kNMediaType420v:
        return vmac::kPixelFormat420VideoRange;
    case kNMediaType420f:
        return vmac::kPixelFormat420FullRange;
    case kNMediaTypeRGBA:
        return vmac::kPixelFormatBGRA;
    default:
        return 0;
    }
}
