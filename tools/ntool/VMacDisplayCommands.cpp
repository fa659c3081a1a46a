// vmac-displays and vmac-frames: the virtual machine's screen as the host
// sees it. vmac-displays prints the display snapshot; vmac-frames captures a
// desktop scene frame by frame into a raw file that ffmpeg reads
// (-f rawvideo -pix_fmt bgra or nv12 -s WIDTHxHEIGHT).

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/text/NString.h"
#include "display/QVDisplayConfig.h"
#include "display/QVDisplayInfo.h"
#include "display/QVDisplayManager.h"
#include "display/QVDisplayMode.h"
#include "platform/capture/DispatchQueue.h"
#include "platform/capture/DisplayStream.h"
#include "platform/capture/Surface.h"
#include "platform/display/DesktopScene.h"
#include "platform/display/DisplayMode.h"
#include "platform/display/WindowServer.h"
#include "platform/machine/Machine.h"
#include "tools/ntool/NToolCommand.h"

namespace {

bool loadScenario(const char* command, const char* path)
{
    NResult result = vmac::Machine::shared()->loadFile(path);
    if (result.failed()) {
        std::fprintf(stderr, "ntool %s: the scenario %s was refused (%d)\n", command, path, result.m_code);
        return false;
    }
    return true;
}

int vmacDisplays(int argc, char** argv)
{
    if (argc != 3 || std::strcmp(argv[1], "--scenario") != 0) {
        std::fprintf(stderr, "usage: ntool %s --scenario FILE\n", argv[0]);
        return 2;
    }
    if (!loadScenario(argv[0], argv[2]))
        return 1;
    NSmartPtr<QVDisplayManager> manager;
    QVDisplayManager::newInstance(manager);
    NSmartPtr<QVDisplayConfig> config;
    if (manager)
        manager->copyCurrentConfig(config);
    if (!config) {
        std::fprintf(stderr, "ntool %s: no display snapshot\n", argv[0]);
        return 1;
    }
    NSmartPtr<NString> text;
    config->description(text);
    std::printf("%s\n", text ? text->utf8String() : "");
    return 0;
}

// The frames a capture delivers, kept as the latest picture in packed rows
// (BGRA, or the NV12 luma plane followed by the chroma plane).
struct FrameKeeper {
    std::mutex mutex;
    std::vector<uint8_t> latest;
    uint64_t delivered = 0;
    uint64_t dirtyRects = 0;

    void take(vmac::Surface* surface, size_t rects)
    {
        std::lock_guard<std::mutex> lock(mutex);
        latest.clear();
        for (size_t plane = 0; plane < surface->planeCount(); ++plane) {
            int64_t rowBytes = surface->widthOfPlane(plane) * surface->bytesPerElementOfPlane(plane);
            for (int64_t y = 0; y < surface->heightOfPlane(plane); ++y) {
                const uint8_t* row = surface->baseAddressOfPlane(plane) + y * surface->bytesPerRowOfPlane(plane);
                latest.insert(latest.end(), row, row + rowBytes);
            }
        }
        ++delivered;
        dirtyRects += rects;
    }
};

int vmacFrames(int argc, char** argv)
{
    const char* scenario = nullptr;
    const char* scene = nullptr;
    const char* output = nullptr;
    const char* format = "bgra";
    long frames = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--scenario") == 0)
            scenario = argv[i + 1];
        else if (std::strcmp(argv[i], "--scene") == 0)
            scene = argv[i + 1];
        else if (std::strcmp(argv[i], "--out") == 0)
            output = argv[i + 1];
        else if (std::strcmp(argv[i], "--format") == 0)
            format = argv[i + 1];
        else if (std::strcmp(argv[i], "--frames") == 0)
            frames = std::strtol(argv[i + 1], nullptr, 10);
        else
            scenario = nullptr, i = argc; // unknown option: usage below
    }
    bool nv12 = std::strcmp(format, "420v") == 0;
    if (argc % 2 == 0 || !scenario || !scene || !output || frames < 1 || frames > 100000
        || (!nv12 && std::strcmp(format, "bgra") != 0)) {
        std::fprintf(stderr, "usage: ntool %s --scenario FILE --scene NAME --frames N [--format bgra|420v] --out FILE\n",
            argv[0]);
        return 2;
    }
    if (!loadScenario(argv[0], scenario))
        return 1;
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

    FILE* out = std::fopen(output, "wb");
    if (!out) {
        std::fprintf(stderr, "ntool %s: %s: %s\n", argv[0], output, std::strerror(errno));
        return 1;
    }
    NSmartPtr<vmac::DispatchQueue> queue;
    vmac::DispatchQueue::create("CGDS", queue);
    FrameKeeper keeper;
    NSmartPtr<vmac::DisplayStream> stream;
    vmac::DisplayStream::create(display, mode->pixelWidth(), mode->pixelHeight(),
        nv12 ? vmac::kPixelFormat420VideoRange : vmac::kPixelFormatBGRA, {}, queue,
        [&keeper](vmac::DisplayStreamFrameStatus status, uint64_t, vmac::Surface* surface,
            vmac::DisplayStreamUpdate* update) {
            if (status == vmac::DisplayStreamFrameStatus::Complete)
                keeper.take(surface, update->dirtyRects().size());
        },
        stream);
    if (!stream || stream->start() != vmac::kDisplayErrorNone) {
        std::fprintf(stderr, "ntool %s: the display stream cannot be made (screen-recording permission?)\n", argv[0]);
        std::fclose(out);
        return 1;
    }
    queue->drain();
    bool written = true;
    // A step that changes nothing gives no frame: the picture is repeated.
    for (long i = 0; i < frames && written; ++i) {
        if (i > 0) {
            desktop->step();
            queue->drain();
        }
        std::lock_guard<std::mutex> lock(keeper.mutex);
        written = std::fwrite(keeper.latest.data(), 1, keeper.latest.size(), out) == keeper.latest.size();
    }
    stream->stop();
    queue->drain();
    if (std::fclose(out) != 0 || !written) {
        std::fprintf(stderr, "ntool %s: %s cannot be written\n", argv[0], output);
        return 1;
    }
    std::fprintf(stderr, "%ld frames of %lldx%lld %s (ffmpeg -pix_fmt %s); %llu delivered, %llu dirty rectangles\n",
        frames, (long long)mode->pixelWidth(), (long long)mode->pixelHeight(), format, nv12 ? "nv12" : "bgra",
        (unsigned long long)keeper.delivered, (unsigned long long)keeper.dirtyRects);
    return 0;
}

const NToolCommandRegistration kDisplays { "vmac-displays", "--scenario FILE: the display snapshot", vmacDisplays };
const NToolCommandRegistration kFrames { "vmac-frames",
    "--scenario FILE --scene NAME --frames N [--format bgra|420v] --out FILE: raw frames for ffmpeg", vmacFrames };

} // namespace
