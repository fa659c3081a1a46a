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
#include "tools/ntool/NToolVideoIn.h"

namespace {

using ntool::subTypeForFormat;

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
    ntool::ScreenCapture capture;
    capture.command = argv[0];
    if (int failed = capture.start(scenario, scene, subType, format, options))
        return failed;
    int exitCode = 0;
    for (long i = 0; i < frames; ++i) {
        NSmartPtr<NMediaSample> sample;
        capture.next(sample);
        if (!sample) {
            exitCode = 1;
            break;
        }
        printSample(capture.sourceName.c_str(), uint64_t(i + 1), sample);
    }
    capture.stop();
    return exitCode;
}

const NToolCommandRegistration kVideoIn { "video-in",
    "--scenario FILE --frames N [--scene NAME] [--format bgra|420v|420f] [--options 0..15]: pull frames through the "
    "screen sources",
    videoIn };

} // namespace
