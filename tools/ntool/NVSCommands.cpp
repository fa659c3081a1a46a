// nvs-encode, nvs-decode, nvs-roundtrip: the screen codec over frames the
// screen sources capture from the virtual machine's scenario.
//
// nvs-encode writes the replayed-video record format: a record holding the
// output type, then one record per encoded frame (4-byte little-endian
// length, one message of the tagged binary coding). nvs-decode reads such a
// file and writes the last decoded picture as raw B, G, R, X bytes.
// nvs-roundtrip encodes, decodes and compares the decoder's state with the
// encoder's after every frame, then feeds idle frames until the picture is
// sharp, and prints bytes, PSNR and frames to sharp.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ZuShared/coding/NBinaryEncoder.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NVideoInFromStream.h"
#include "ZuShared/media/QVPNVSDecoder.h"
#include "ZuShared/media/QVPNVSEncoder.h"
#include "ZuShared/media/QVPNVSKernels.h"
#include "ZuShared/stream/NDataInputStream.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "platform/display/DesktopScene.h"
#include "platform/display/DisplayMode.h"
#include "platform/display/WindowServer.h"
#include "platform/machine/Machine.h"
#include "tools/ntool/NToolCommand.h"
#include "tools/ntool/NToolVideoIn.h"

namespace {

struct NVSToolOptions {
    const char* scenario = nullptr;
    const char* scene = "typing";
    const char* out = nullptr;
    long frames = -1;
    double quality = -1;
    long mode = 0;
};

bool parseNVSOptions(int argc, char** argv, bool needOut, NVSToolOptions& o)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--scenario") == 0)
            o.scenario = argv[i + 1];
        else if (std::strcmp(argv[i], "--scene") == 0)
            o.scene = argv[i + 1];
        else if (std::strcmp(argv[i], "--frames") == 0)
            o.frames = std::strtol(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--quality") == 0)
            o.quality = std::strtod(argv[i + 1], nullptr);
        else if (std::strcmp(argv[i], "--mode") == 0)
            o.mode = std::strtol(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--out") == 0)
            o.out = argv[i + 1];
        else
            return false;
    }
    return argc % 2 == 1 && o.scenario && o.frames >= 1 && o.frames <= 10000 && (o.mode == 0 || o.mode == 1)
        && o.quality <= 1.0 && (!needOut || o.out);
}

// Pulls `frames` frames of the scene through the first screen source taking
// B, G, R, X; a frame that repeats the previous sample goes on as an idle
// frame (without attachments), as the video channel repeats it. The first
// frame comes once the capture has started, which a slow or busy machine
// (a sanitized build) may take much longer than a frame interval for: it
// is waited for up to kFirstFrameSeconds, a bound that only catches a
// source that never delivers.
constexpr double kFirstFrameSeconds = 10;

int captureFrames(const char* command, const NVSToolOptions& o, const std::function<bool(NMediaSample*)>& each)
{
    NResult loaded = vmac::Machine::shared()->loadFile(o.scenario);
    if (loaded.failed()) {
        std::fprintf(stderr, "ntool %s: the scenario %s was refused (%d)\n", command, o.scenario, loaded.m_code);
        return 1;
    }
    NSmartPtr<vmac::WindowServer> server;
    vmac::WindowServer::current(server);
    if (!server || !server->setScene(o.scene)) {
        std::fprintf(stderr, "ntool %s: no scene named %s\n", command, o.scene);
        return 1;
    }
    uint32_t display = server->mainDisplayID();
    NSmartPtr<vmac::DisplayMode> mode;
    server->copyDisplayMode(display, mode);
    NSmartPtr<vmac::DesktopScene> desktop;
    server->copyScene(desktop);
    NSmartPtr<NVideoIn> source;
    ntool::firstSource(kNMediaTypeRGBA, source);
    if (!source || !mode || !desktop) {
        std::fprintf(stderr, "ntool %s: no screen source takes bgra\n", command);
        return 1;
    }
    NIntRect screen { 0, 0, mode->pixelWidth(), mode->pixelHeight() };
    NResult result = NCast<MVideoInScreenCapture>(source.get())->setParams(display, 5, screen, screen);
    if (result.ok())
        result = source->setState(1);
    if (result.failed()) {
        std::fprintf(stderr, "ntool %s: the screen source refused to start (%d)\n", command, result.m_code);
        return 1;
    }
    int exitCode = 0;
    NMainRunLoop* loop = NMainRunLoop::shared();
    NSmartPtr<NMediaSample> previous;
    for (long i = 0; i < o.frames && exitCode == 0; ++i) {
        if (i > 0)
            desktop->step();
        NSmartPtr<NMediaSample> sample;
        loop->runUntil([&] {
            bool flag = false;
            (void)source->copyLatestSample(sample, flag);
            return sample && sample != previous;
        }, previous ? 0.25 : kFirstFrameSeconds);
        // No new frame (a still screen): the previous one again, idle.
        if (!sample || sample == previous)
            sample = previous;
        if (!sample) {
            std::fprintf(stderr, "ntool %s: no frame %ld\n", command, i + 1);
            exitCode = 1;
            break;
        }
        NSmartPtr<NMediaSample> fed = sample;
        if (sample == previous) {
            NSmartPtr<NMediaSampleBuffer> buffer;
            sample->buffer(buffer);
            NMediaSample::create(sample->typeNoRetain(), buffer, 0, nullptr, sample->timeStamp(), fed);
        }
        previous = sample;
        if (!each(fed))
            exitCode = 1;
    }
    (void)source->setState(0);
    loop->runFor(0.05);
    return exitCode;
}

NSmartPtr<QVPNVSEncoder> makeNVSEncoder(const NVSToolOptions& o)
{
    NSmartPtr<QVPNVSEncoder> encoder = NMakeObject<QVPNVSEncoder>();
    encoder->setShouldUseOpenCL(false);
    if (o.mode == 1)
        encoder->setQualityMode(1);
    if (o.quality >= 0)
        (void)encoder->setQuality(o.quality);
    return encoder;
}

void appendRecord(std::vector<uint8_t>& file, NBinaryEncoder* encoder)
{
    NData* data = encoder->data();
    uint32_t length = uint32_t(data->length());
    for (int i = 0; i < 4; ++i)
        file.push_back(uint8_t(length >> (8 * i)));
    file.insert(file.end(), data->bytes(), data->bytes() + data->length());
}

bool writeFile(const char* path, const std::vector<uint8_t>& bytes)
{
    FILE* f = std::fopen(path, "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

double framePSNR(NMediaSample* sample, const QVPNVSDecoder& decoder)
{
    NMediaType* type = sample->typeNoRetain();
    size_t pitch = type->hasKey(kNMediaTypePitch) ? size_t(type->int64ForKey(kNMediaTypePitch)) : decoder.pitch();
    const uint8_t* pixels = sample->bufferNoRetain()->bytes();
    double sum = 0;
    for (int32_t y = 0; y < decoder.height(); ++y) {
        const uint8_t* a = pixels + size_t(y) * pitch;
        const uint8_t* b = decoder.pixels() + size_t(y) * decoder.pitch();
        for (int32_t x = 0; x < decoder.width() * 4; ++x) {
            if ((x & 3) == 3)
                continue;
            double d = double(a[x]) - double(b[x]);
            sum += d * d;
        }
    }
    double mse = sum / (double(decoder.width()) * decoder.height() * 3);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

int nvsEncodeCommand(int argc, char** argv)
{
    NVSToolOptions o;
    if (!parseNVSOptions(argc, argv, true, o)) {
        std::fprintf(stderr, "usage: ntool %s --scenario FILE --scene NAME --frames N [--quality Q] [--mode 0|1] --out FILE\n",
            argv[0]);
        return 2;
    }
    NSmartPtr<QVPNVSEncoder> encoder = makeNVSEncoder(o);
    std::vector<uint8_t> records;
    uint64_t total = 0;
    long produced = 0;
    int code = captureFrames(argv[0], o, [&](NMediaSample* sample) {
        NResult result = encoder->putSample(sample, 0);
        if (result.failed()) {
            std::fprintf(stderr, "ntool %s: the encoder failed (%d)\n", argv[0], result.m_code);
            return false;
        }
        NSmartPtr<NMediaSample> out;
        encoder->pullSample(out);
        if (!out)
            return true;
        NSmartPtr<NBinaryEncoder> coder = NMakeObject<NBinaryEncoder>();
        if (out->encode(coder).failed())
            return false;
        appendRecord(records, coder);
        total += out->length();
        ++produced;
        return true;
    });
    if (code)
        return code;
    NSmartPtr<NBinaryEncoder> typeCoder = NMakeObject<NBinaryEncoder>();
    NSmartPtr<MDataEncoder> sub;
    typeCoder->createSubEncoder(sub);
    // The type with the frame size, as the frames carry it.
    NSmartPtr<NMutableMediaType> sized;
    NMutableMediaType::createVideo(kNMediaTypeNVS, sized);
    sized->setIntForKey(kNMediaTypeWidth, encoder->width());
    sized->setIntForKey(kNMediaTypeHeight, encoder->height());
    if (sized->encode(sub.get()).failed() || typeCoder->encodeSubEncoder(sub.get(), 0).failed())
        return 1;
    std::vector<uint8_t> file;
    appendRecord(file, typeCoder);
    file.insert(file.end(), records.begin(), records.end());
    if (!writeFile(o.out, file)) {
        std::fprintf(stderr, "ntool %s: cannot write %s\n", argv[0], o.out);
        return 1;
    }
    std::printf("frames %ld bytes %llu\n", produced, (unsigned long long)total);
    return 0;
}

int nvsDecodeCommand(int argc, char** argv)
{
    if (argc != 4 || std::strcmp(argv[2], "--out") != 0) {
        std::fprintf(stderr, "usage: ntool %s FILE --out FILE.bgra\n", argv[0]);
        return 2;
    }
    NSmartPtr<NString> path;
    NString::withUTF8String(argv[1], path);
    NSmartPtr<NMutableData> bytes;
    NData::withContentsOfFile(path, bytes);
    if (!bytes) {
        std::fprintf(stderr, "ntool %s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    NSmartPtr<NDataInputStream> stream;
    NDataInputStream::withData(static_cast<NData*>(bytes.get()), stream);
    NSmartPtr<NVideoInFromStream> reader = NMakeObject<NVideoInFromStream>();
    NResult result = reader->openStream(stream);
    NSmartPtr<NMediaType> type;
    reader->copyOutputType(type);
    if (result.failed() || !type || type->subType() != kNMediaTypeNVS) {
        std::fprintf(stderr, "ntool %s: %s holds no screen codec stream (%d)\n", argv[0], argv[1], result.m_code);
        return 1;
    }
    QVPNVSDecoder decoder(QVPNVSScalarKernels());
    result = decoder.init(type->intForKey(kNMediaTypeWidth), type->intForKey(kNMediaTypeHeight));
    if (result.failed()) {
        std::fprintf(stderr, "ntool %s: bad frame size (%d)\n", argv[0], result.m_code);
        return 1;
    }
    long frames = 0;
    for (;;) {
        NSmartPtr<NMediaSample> sample;
        result = reader->readSample(sample);
        if (!sample)
            break;
        NMediaSampleBuffer* buffer = sample->bufferNoRetain();
        result = decoder.decodeFrame(buffer ? buffer->bytes() : nullptr, buffer ? size_t(buffer->length()) : 0);
        if (result.failed()) {
            std::fprintf(stderr, "ntool %s: frame %ld refused (%d)\n", argv[0], frames + 1, result.m_code);
            return 1;
        }
        ++frames;
    }
    std::vector<uint8_t> picture(decoder.pixels(), decoder.pixels() + decoder.pitch() * size_t(decoder.height()));
    if (!writeFile(argv[3], picture)) {
        std::fprintf(stderr, "ntool %s: cannot write %s\n", argv[0], argv[3]);
        return 1;
    }
    std::printf("%dx%d frames %ld\n", decoder.width(), decoder.height(), frames);
    return 0;
}

int nvsRoundTripCommand(int argc, char** argv)
{
    NVSToolOptions o;
    if (!parseNVSOptions(argc, argv, false, o)) {
        std::fprintf(stderr, "usage: ntool %s --scenario FILE --scene NAME --frames N [--quality Q] [--mode 0|1]\n", argv[0]);
        return 2;
    }
    NSmartPtr<QVPNVSEncoder> encoder = makeNVSEncoder(o);
    QVPNVSDecoder decoder(QVPNVSScalarKernels());
    NSmartPtr<NMediaSample> last;
    long frame = 0;
    uint64_t total = 0;
    auto step = [&](NMediaSample* sample) {
        ++frame;
        NResult result = encoder->putSample(sample, 0);
        if (result.failed()) {
            std::fprintf(stderr, "ntool %s: the encoder failed at frame %ld (%d)\n", argv[0], frame, result.m_code);
            return false;
        }
        NSmartPtr<NMediaSample> out;
        encoder->pullSample(out);
        if (!out)
            return true;
        if (!decoder.pixels() || decoder.width() == 0)
            (void)decoder.init(sample->typeNoRetain()->intForKey(kNMediaTypeWidth), sample->typeNoRetain()->intForKey(kNMediaTypeHeight));
        NMediaSampleBuffer* buffer = out->bufferNoRetain();
        result = decoder.decodeFrame(buffer->bytes(), size_t(buffer->length()));
        char why[160] = {};
        if (result.failed() || !QVPNVSStatesAgree(*encoder, decoder, why, sizeof(why))) {
            std::fprintf(stderr, "ntool %s: decoder out of step at frame %ld (%d) %s\n", argv[0], frame, result.m_code, why);
            return false;
        }
        total += buffer->length();
        std::printf("frame %ld bytes %llu\n", frame, (unsigned long long)buffer->length());
        last = sample;
        return true;
    };
    int code = captureFrames(argv[0], o, step);
    if (code)
        return code;
    if (!last) {
        std::fprintf(stderr, "ntool %s: nothing was encoded\n", argv[0]);
        return 1;
    }
    std::printf("captured %ld bytes %llu psnr %.2f\n", frame, (unsigned long long)total, framePSNR(last, decoder));
    // Idle frames until nothing is left to refine.
    NSmartPtr<NMediaSampleBuffer> lastBuffer;
    last->buffer(lastBuffer);
    long sharp = 0;
    while (encoder->frameHasChanges() && sharp < 200) {
        NSmartPtr<NMediaSample> idle;
        NMediaSample::create(last->typeNoRetain(), lastBuffer, 0, nullptr, -1.0, idle);
        if (!step(idle))
            return 1;
        ++sharp;
    }
    std::printf("sharp after %ld frames bytes %llu psnr %.2f\n", sharp, (unsigned long long)total, framePSNR(last, decoder));
    return encoder->frameHasChanges() ? 1 : 0;
}

const NToolCommandRegistration kNVSEncode { "nvs-encode",
    "--scenario FILE --scene NAME --frames N [--quality Q] [--mode 0|1] --out FILE: encode captured frames with the "
    "screen codec",
    nvsEncodeCommand };
const NToolCommandRegistration kNVSDecode { "nvs-decode", "FILE --out FILE.bgra: decode a screen codec stream",
    nvsDecodeCommand };
const NToolCommandRegistration kNVSRoundTrip { "nvs-roundtrip",
    "--scenario FILE --scene NAME --frames N [--quality Q] [--mode 0|1]: encode, decode and compare the screen codec",
    nvsRoundTripCommand };

} // namespace
