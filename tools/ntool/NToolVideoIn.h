#pragma once

// The screen sources as the video channel walks them, shared by the
// commands that pull frames from the virtual machine's screen.

#include <cstdio>
#include <cstring>
#include <string>

#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NVideoIn.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "platform/display/DesktopScene.h"
#include "platform/display/DisplayMode.h"
#include "platform/display/WindowServer.h"
#include "platform/machine/Machine.h"

namespace ntool {

// Counts the source's calls; read on the main thread between turns.
class VideoInWatcher : public NObject {
    N_CLASS(VideoInWatcher, NObject)
public:
    void onSample(NVideoIn*)
    {
        NMutexLocker locker(m_lock);
        ++samples;
    }
    void onFailure(NVideoIn*, int32_t code, NString* message)
    {
        NMutexLocker locker(m_lock);
        failure = code;
        failureText = message ? message->stdString() : std::string();
    }
    uint64_t sampleCount()
    {
        NMutexLocker locker(m_lock);
        return samples;
    }
    bool failed(int32_t& code, std::string& text)
    {
        NMutexLocker locker(m_lock);
        code = failure;
        text = failureText;
        return failure != 0;
    }

private:
    NMutexInlineRec m_lock;
    uint64_t samples = 0;
    int32_t failure = 0;
    std::string failureText;
};

inline int32_t subTypeForFormat(const char* format)
{
    if (std::strcmp(format, "bgra") == 0)
        return kNMediaTypeRGBA;
    if (std::strcmp(format, "420v") == 0)
        return kNMediaType420v;
    if (std::strcmp(format, "420f") == 0)
        return kNMediaType420f;
    return 0;
}

// The walk of the video channel: the first source that takes the type.
inline void firstSource(int32_t subType, NSmartPtr<NVideoIn>& out)
{
    out = nullptr;
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    int32_t count = factory->implementationCount(NNameMatch::ByPointer, NVideoIn::kClassName);
    for (int32_t n = 0; n < count; ++n) {
        NSmartPtr<NObject> object;
        factory->createInstance(NNameMatch::ByPointer, NVideoIn::kClassName, n, object);
        NSmartPtr<NVideoIn> source(NCast<NVideoIn>(object.get()));
        if (!source || !NCast<MVideoInScreenCapture>(object.get()))
            continue;
        NSmartPtr<NMediaType> type;
        NMediaType::createVideo(subType, type);
        if (source->setOutputType(type).ok()) {
            out = source;
            return;
        }
    }
}

// A started screen source over the scenario's main display, stepped one
// scene frame per pulled frame. Messages go to standard error, prefixed with
// the command's name.
struct ScreenCapture {
    const char* command = "";
    NSmartPtr<NVideoIn> source;
    NSmartPtr<vmac::DesktopScene> desktop;
    NSmartPtr<VideoInWatcher> watcher;
    std::string sourceName;
    uint64_t pulled = 0;

    // 0, or the exit code after a message.
    int start(const char* scenario, const char* scene, int32_t subType, const char* format, long options)
    {
        NResult loaded = vmac::Machine::shared()->loadFile(scenario);
        if (loaded.failed()) {
            std::fprintf(stderr, "ntool %s: the scenario %s was refused (%d)\n", command, scenario, loaded.m_code);
            return 1;
        }
        NSmartPtr<vmac::WindowServer> server;
        vmac::WindowServer::current(server);
        if (!server || !server->setScene(scene)) {
            std::fprintf(stderr, "ntool %s: no scene named %s\n", command, scene);
            return 1;
        }
        uint32_t display = server->mainDisplayID();
        NSmartPtr<vmac::DisplayMode> mode;
        server->copyDisplayMode(display, mode);
        server->copyScene(desktop);
        firstSource(subType, source);
        if (!source || !mode || !desktop) {
            std::fprintf(stderr, "ntool %s: no screen source takes %s\n", command, format);
            return 1;
        }
        NSmartPtr<NString> name;
        source->copyName(name);
        sourceName = name ? name->stdString() : "?";
        watcher = NMakeObject<VideoInWatcher>();
        source->addSampleListener(watcher.get(), &VideoInWatcher::onSample);
        source->addFailureListener(watcher.get(), &VideoInWatcher::onFailure);
        NIntRect screen { 0, 0, mode->pixelWidth(), mode->pixelHeight() };
        NResult result = NCast<MVideoInScreenCapture>(source.get())->setParams(display, uint64_t(options), screen, screen);
        if (result.ok())
            result = source->setState(1);
        if (result.failed()) {
            std::fprintf(stderr, "ntool %s: %s refused to start (%d)\n", command, sourceName.c_str(), result.m_code);
            return 1;
        }
        return 0;
    }

    // The next frame (the scene steps before every frame but the first);
    // null after a message.
    void next(NSmartPtr<NMediaSample>& out)
    {
        out = nullptr;
        if (pulled > 0)
            desktop->step();
        uint64_t wanted = ++pulled;
        int32_t code = 0;
        std::string text;
        // The screen-stream source starts on the main thread: keep it turning.
        NMainRunLoop::shared()->runUntil([&] { return watcher->sampleCount() >= wanted || watcher->failed(code, text); }, 5.0);
        if (watcher->failed(code, text)) {
            std::fprintf(stderr, "ntool %s: %s failed: %d %s\n", command, sourceName.c_str(), code, text.c_str());
            return;
        }
        bool flag = false;
        (void)source->copyLatestSample(out, flag);
        if (!out)
            std::fprintf(stderr, "ntool %s: no frame %llu\n", command, static_cast<unsigned long long>(pulled));
    }

    void stop()
    {
        if (!source)
            return;
        (void)source->setState(0);
        source->removeListeners(watcher.get());
        NMainRunLoop::shared()->runFor(0.05);
        source = nullptr;
    }
};

} // namespace ntool
