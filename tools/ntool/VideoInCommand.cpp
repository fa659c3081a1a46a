// video-in: the screen sources as the video channel uses them, over the
// virtual machine's scenario: the first "NVideoIn" implementation that takes
// the pixel format is kept, given the main display and the option bits,
// started, and then the scene is stepped once per frame and the newest frame
// pulled. One line per pulled sample: the source's name, the frame's size
// and sub type, and its attachments.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NSampleInfoRects.h"
#include "ZuShared/media/NSampleWindowList.h"
#include "ZuShared/media/NVideoIn.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "platform/display/DesktopScene.h"
#include "platform/display/DisplayMode.h"
#include "platform/display/WindowServer.h"
#include "platform/machine/Machine.h"
#include "tools/ntool/NToolCommand.h"
#include "tools/ntool/NToolScreen.h"

void NToolFirstScreenSource(int32_t subType, NSmartPtr<NVideoIn>& out)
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


namespace {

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

int32_t subTypeForFormat(const char* format)
{
    if (std::strcmp(format, "bgra") == 0)
        return kNMediaTypeRGBA;
    if (std::strcmp(format, "420v") == 0)
        return kNMediaType420v;
    if (std::strcmp(format, "420f") == 0)
        return kNMediaType420f;
    return 0;
}

void printSample(const char* name, uint64_t index, NMediaSample* sample)
{
    NMediaType* type = sample->typeNoRetain();
    std::string line = std::string(name) + " frame " + std::to_string(index) + ": "
        + std::to_string(type->intForKey(kNMediaTypeWidth)) + "x" + std::to_string(type->intForKey(kNMediaTypeHeight))
        + " sub " + std::to_string(type->subType());
    NSmartPtr<NDictionary> attachments;
    sample->copyAttachments(attachments);
    if (attachments) {
        NSmartPtr<NObject> value;
        attachments->objectForKey(NSTR("rects"), value);
        if (auto* rects = NCast<NSampleInfoRects>(value.get())) {
            line += " rects " + std::to_string(rects->rects().count);
            for (uint64_t i = 0; i < rects->rects().count; ++i) {
                const NIntRect& r = rects->rects().items[i];
                line += " " + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + ","
                    + std::to_string(r.height);
            }
        }
        attachments->objectForKey(NSTR("windowList"), value);
        if (auto* windows = NCast<NSampleWindowList>(value.get()))
            line += " windows " + std::to_string(windows->windows() ? windows->windows()->count() : 0);
        attachments->objectForKey(NSTR("latency"), value);
        if (NCast<NNumber>(value.get()))
            line += " latency";
    }
    std::printf("%s\n", line.c_str());
}

int videoIn(int argc, char** argv)
{
    const char* scenario = nullptr;
    const char* scene = "typing";
    const char* format = "bgra";
    long frames = -1;
    long options = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--scenario") == 0)
            scenario = argv[i + 1];
        else if (std::strcmp(argv[i], "--scene") == 0)
            scene = argv[i + 1];
        else if (std::strcmp(argv[i], "--format") == 0)
            format = argv[i + 1];
        else if (std::strcmp(argv[i], "--frames") == 0)
            frames = std::strtol(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--options") == 0)
            options = std::strtol(argv[i + 1], nullptr, 10);
        else
            scenario = nullptr, i = argc;
    }
    int32_t subType = subTypeForFormat(format);
    if (argc % 2 == 0 || !scenario || frames < 1 || frames > 10000 || !subType || options < 0 || options > 15) {
        std::fprintf(stderr,
            "usage: ntool %s --scenario FILE --frames N [--scene NAME] [--format bgra|420v|420f] [--options 0..15]\n",
            argv[0]);
        return 2;
    }
    NResult loaded = vmac::Machine::shared()->loadFile(scenario);
    if (loaded.failed()) {
        std::fprintf(stderr, "ntool %s: the scenario %s was refused (%d)\n", argv[0], scenario, loaded.m_code);
        return 1;
    }
    NSmartPtr<vmac::WindowServer> server;
    vmac::WindowServer::current(server);
    if (!server || !server->setScene(scene)) {
        std::fprintf(stderr, "ntool %s: no scene named %s\n", argv[0], scene);
        return 1;
    }
    uint32_t display = server->mainDisplayID();
    NSmartPtr<vmac::DisplayMode> mode;
    server->copyDisplayMode(display, mode);
    NSmartPtr<vmac::DesktopScene> desktop;
    server->copyScene(desktop);

    NSmartPtr<NVideoIn> source;
    NToolFirstScreenSource(subType, source);
    if (!source || !mode || !desktop) {
        std::fprintf(stderr, "ntool %s: no screen source takes %s\n", argv[0], format);
        return 1;
    }
    NSmartPtr<NString> name;
    source->copyName(name);
    std::string sourceName = name ? name->stdString() : "?";
    NSmartPtr<VideoInWatcher> watcher = NMakeObject<VideoInWatcher>();
    source->addSampleListener(watcher.get(), &VideoInWatcher::onSample);
    source->addFailureListener(watcher.get(), &VideoInWatcher::onFailure);
    NIntRect screen { 0, 0, mode->pixelWidth(), mode->pixelHeight() };
    NResult result = NCast<MVideoInScreenCapture>(source.get())->setParams(display, uint64_t(options), screen, screen);
    if (result.ok())
        result = source->setState(1);
    if (result.failed()) {
        std::fprintf(stderr, "ntool %s: %s refused to start (%d)\n", argv[0], sourceName.c_str(), result.m_code);
        return 1;
    }

    int exitCode = 0;
    NMainRunLoop* loop = NMainRunLoop::shared();
    for (long i = 0; i < frames; ++i) {
        if (i > 0)
            desktop->step();
        uint64_t wanted = uint64_t(i + 1);
        int32_t code = 0;
        std::string text;
        // The screen-stream source starts on the main thread: keep it turning.
        loop->runUntil([&] { return watcher->sampleCount() >= wanted || watcher->failed(code, text); }, 5.0);
        if (watcher->failed(code, text)) {
            std::fprintf(stderr, "ntool %s: %s failed: %d %s\n", argv[0], sourceName.c_str(), code, text.c_str());
            exitCode = 1;
            break;
        }
        NSmartPtr<NMediaSample> sample;
        bool flag = false;
        (void)source->copyLatestSample(sample, flag);
        if (!sample) {
            std::fprintf(stderr, "ntool %s: no frame %ld\n", argv[0], i + 1);
            exitCode = 1;
            break;
        }
        printSample(sourceName.c_str(), uint64_t(i + 1), sample);
    }
    (void)source->setState(0);
    source->removeListeners(watcher.get());
    loop->runFor(0.05);
    return exitCode;
}

const NToolCommandRegistration kVideoIn { "video-in",
    "--scenario FILE --frames N [--scene NAME] [--format bgra|420v|420f] [--options 0..15]: pull frames through the "
    "screen sources",
    videoIn };

} // namespace
