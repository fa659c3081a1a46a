// h264-encode: an H.264 encoder over frames of the virtual machine's
// screen: the software encoder (the default) or, with --encoder
// NVTH264Encoder, the hardware one over the machine's compression session
// (the scenario must give the machine a hardware encoder). The scene's
// bi-planar 4:2:0 frames (as the video channel captures them for H.264) go
// through the encoder at the given quality (where it has one), with an IDR
// frame forced at frame K. The output is written as an Annex B stream
// (the avcC record's parameter sets first, then every NAL unit behind a start
// code), and the encoder's input as planar I420, so that outside decoders can
// be compared with it. One line per frame: its size and whether it is IDR.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/media/MCodecParams.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaTransform.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NMediaTypeConverter.h"
#include "ZuShared/object/NClassFactory.h"
#include "tools/ntool/NToolCommand.h"
#include "tools/ntool/NToolVideoIn.h"

namespace {

// The frame's planes as I420 rows (luma, then Cb, then Cr); false when the
// bytes do not hold what the type names.
bool appendI420(NMediaSample* sample, std::vector<uint8_t>& out)
{
    NMediaType* type = sample->typeNoRetain();
    NMediaSampleBuffer* buffer = sample->bufferNoRetain();
    MMediaSampleBufferLocking* locking = NCast<MMediaSampleBufferLocking>(buffer);
    if (!buffer || (locking && locking->lock().failed()))
        return false;
    const uint8_t* bytes = buffer->bytes();
    uint64_t length = buffer->length();
    int64_t width = type->intForKey(kNMediaTypeWidth), height = type->intForKey(kNMediaTypeHeight);
    int64_t yOffset = type->intForKey(kNMediaTypeYOffset), yPitch = type->intForKey(kNMediaTypeYPitch);
    int64_t uvOffset = type->intForKey(kNMediaTypeUVOffset), uvPitch = type->intForKey(kNMediaTypeUVPitch);
    int64_t cw = (width + 1) / 2, ch = (height + 1) / 2;
    bool fits = bytes && width > 0 && height > 0 && yPitch >= width && uvPitch >= 2 * cw && yOffset >= 0
        && uvOffset >= 0 && uint64_t(yOffset + yPitch * (height - 1) + width) <= length
        && uint64_t(uvOffset + uvPitch * (ch - 1) + 2 * cw) <= length;
    if (fits) {
        for (int64_t r = 0; r < height; ++r)
            out.insert(out.end(), bytes + yOffset + r * yPitch, bytes + yOffset + r * yPitch + width);
        for (int plane = 0; plane < 2; ++plane)
            for (int64_t r = 0; r < ch; ++r)
                for (int64_t c = 0; c < cw; ++c)
                    out.push_back(bytes[uvOffset + r * uvPitch + 2 * c + plane]);
    }
    if (locking)
        locking->unlock();
    return fits;
}

bool writeAll(FILE* file, const std::vector<uint8_t>& bytes)
{
    return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

int h264Encode(int argc, char** argv)
{
    const char* scenario = nullptr;
    const char* scene = "scroll";
    const char* annexBPath = nullptr;
    const char* refPath = nullptr;
    long frames = -1;
    long idrAt = -1;
    double quality = 0.5;
    const char* encoderName = "NOpenH264Encoder";
    bool bad = argc % 2 == 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--scenario") == 0)
            scenario = argv[i + 1];
        else if (std::strcmp(argv[i], "--scene") == 0)
            scene = argv[i + 1];
        else if (std::strcmp(argv[i], "--frames") == 0)
            frames = std::strtol(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--quality") == 0)
            quality = std::strtod(argv[i + 1], nullptr);
        else if (std::strcmp(argv[i], "--idr-at") == 0)
            idrAt = std::strtol(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--annexb") == 0)
            annexBPath = argv[i + 1];
        else if (std::strcmp(argv[i], "--ref") == 0)
            refPath = argv[i + 1];
        else if (std::strcmp(argv[i], "--encoder") == 0)
            encoderName = argv[i + 1];
        else
            bad = true;
    }
    if (bad || !scenario || !annexBPath || !refPath || frames < 1 || frames > 10000 || !(quality >= 0 && quality <= 1)) {
        std::fprintf(stderr,
            "usage: ntool %s --scenario FILE --scene NAME --frames N [--quality Q] [--idr-at K] "
            "[--encoder NOpenH264Encoder|NVTH264Encoder] --annexb OUT.h264 --ref OUT.yuv\n",
            argv[0]);
        return 2;
    }

    NSmartPtr<NObject> object;
    {
        NSmartPtr<NClassFactory> factory;
        NClassFactory::instance(factory);
        if (std::strcmp(encoderName, "NOpenH264Encoder") == 0 || std::strcmp(encoderName, "NVTH264Encoder") == 0)
            factory->createInstance(NNameMatch::ByContent, encoderName, 0, object);
    }
    NMediaTransform* encoder = NCast<NMediaTransform>(object.get());
    // The hardware encoder has no quality of its own.
    MEncoderQualityControl* control = NCast<MEncoderQualityControl>(object.get());
    if (!encoder) {
        std::fprintf(stderr, "ntool %s: no H.264 encoder \"%s\"\n", argv[0], encoderName);
        return 1;
    }

    ntool::ScreenCapture capture;
    capture.command = argv[0];
    // Option bit 4: the frames are for H.264.
    if (int failed = capture.start(scenario, scene, kNMediaType420v, "420v", 4))
        return failed;

    FILE* annexB = std::fopen(annexBPath, "wb");
    FILE* ref = std::fopen(refPath, "wb");
    int exitCode = (!annexB || !ref) ? 1 : 0;
    if (exitCode)
        std::fprintf(stderr, "ntool %s: cannot write the output files\n", argv[0]);
    for (long i = 0; i < frames && !exitCode; ++i) {
        NSmartPtr<NMediaSample> sample;
        capture.next(sample);
        if (!sample) {
            exitCode = 1;
            break;
        }
        NMediaType* type = sample->typeNoRetain();
        if (i == 0) {
            NSmartPtr<NMutableMediaType> input;
            NMutableMediaType::createVideo(type->subType(), input);
            input->setIntForKey(kNMediaTypeWidth, type->intForKey(kNMediaTypeWidth));
            input->setIntForKey(kNMediaTypeHeight, type->intForKey(kNMediaTypeHeight));
            if (encoder->setInputType(input).failed() || (control && control->setQuality(quality).failed())) {
                std::fprintf(stderr, "ntool %s: the encoder refused %dx%d\n", argv[0], type->intForKey(kNMediaTypeWidth),
                    type->intForKey(kNMediaTypeHeight));
                exitCode = 1;
                break;
            }
        }
        std::vector<uint8_t> planes;
        if (!appendI420(sample, planes)) {
            std::fprintf(stderr, "ntool %s: frame %ld does not hold its planes\n", argv[0], i + 1);
            exitCode = 1;
            break;
        }
        NSmartPtr<NMediaSample> output;
        if (encoder->putSample(sample, i == idrAt ? kNMediaDestKeyFrame : 0).ok()) {
            encoder->pullSample(output);
            // An encoder with frames in flight delivers once flushed.
            if (!output && encoder->flush().ok())
                encoder->pullSample(output);
        }
        if (!output) {
            std::fprintf(stderr, "ntool %s: no output for frame %ld\n", argv[0], i + 1);
            exitCode = 1;
            break;
        }
        std::vector<uint8_t> stream;
        if (i == 0) {
            NSmartPtr<NMediaType> outputType;
            encoder->copyOutputType(outputType);
            NSmartPtr<NData> avcc, sets;
            if (outputType)
                outputType->dataForKey(kNMediaTypeExtraDataAVCC, avcc);
            int32_t lengthSize = 0;
            if (avcc)
                NMediaTypeConverter::annexBFromAVCC(avcc->bytes(), avcc->length(), &lengthSize, sets);
            if (!sets || lengthSize != 4) {
                std::fprintf(stderr, "ntool %s: no avcC record in the output type\n", argv[0]);
                exitCode = 1;
                break;
            }
            stream.assign(sets->bytes(), sets->bytes() + sets->length());
        }
        NMediaSampleBuffer* buffer = output->bufferNoRetain();
        const uint8_t* bytes = buffer->bytes();
        uint64_t length = buffer->length();
        bool idr = false;
        uint64_t at = 0;
        while (at + 4 <= length) {
            uint64_t n = uint64_t(bytes[at]) << 24 | uint64_t(bytes[at + 1]) << 16 | uint64_t(bytes[at + 2]) << 8 | bytes[at + 3];
            at += 4;
            if (n == 0 || n > length - at)
                break;
            idr = idr || (bytes[at] & 0x1F) == 5;
            stream.insert(stream.end(), { 0, 0, 0, 1 });
            stream.insert(stream.end(), bytes + at, bytes + at + n);
            at += n;
        }
        if (at != length) {
            std::fprintf(stderr, "ntool %s: frame %ld is not a length-prefixed access unit\n", argv[0], i + 1);
            exitCode = 1;
            break;
        }
        if (!writeAll(annexB, stream) || !writeAll(ref, planes)) {
            std::fprintf(stderr, "ntool %s: cannot write the output files\n", argv[0]);
            exitCode = 1;
            break;
        }
        std::printf("frame %ld: %llu bytes%s\n", i + 1, static_cast<unsigned long long>(length), idr ? " idr" : "");
    }
    if (annexB)
        std::fclose(annexB);
    if (ref)
        std::fclose(ref);
    capture.stop();
    return exitCode;
}

const NToolCommandRegistration kH264Encode { "h264-encode",
    "--scenario FILE --scene NAME --frames N [--quality Q] [--idr-at K] [--encoder NAME] --annexb OUT.h264 --ref "
    "OUT.yuv: encode the screen with the software (or the hardware) H.264 encoder",
    h264Encode };

} // namespace
