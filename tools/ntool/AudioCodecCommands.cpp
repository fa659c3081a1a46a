// opus-encode --sine HZ --seconds S --rate R --channels C --out FILE.opus:
//   a sine tone encoded with the Opus encoder into an Ogg Opus file.
// aac-encode --sine HZ --seconds S --rate R --channels C --out FILE.aac:
//   the same tone encoded with the AAC encoder into ADTS frames.
// pcm-convert --from RATE/CHANNELS/BITS --to RATE/BITS [--slice FRAMES]:
//   raw interleaved PCM on standard input converted with the PCM converter
//   in slices of FRAMES frames (512 unless given) to standard output.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/media/NAudioUnitEncoder.h"
#include "ZuShared/media/NMediaSample.h"
#include "ZuShared/media/NMediaSampleBuffer.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/media/NOpusEncoder.h"
#include "ZuShared/media/NPCMConverter.h"
#include "tools/ntool/NToolBytes.h"
#include "tools/ntool/NToolCommand.h"

namespace {

struct ToneOptions {
    double hz = 0;
    double seconds = 0;
    int32_t rate = 0;
    int32_t channels = 0;
    std::string out;
};

bool parseToneOptions(int argc, char** argv, ToneOptions& options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--sine")
            options.hz = std::atof(value);
        else if (key == "--seconds")
            options.seconds = std::atof(value);
        else if (key == "--rate")
            options.rate = std::atoi(value);
        else if (key == "--channels")
            options.channels = std::atoi(value);
        else if (key == "--out")
            options.out = value;
        else
            return false;
    }
    return argc % 2 == 1 && options.hz > 0 && options.seconds > 0 && options.seconds <= 3600 && options.rate > 0
        && options.channels > 0 && options.channels <= 8 && !options.out.empty();
}

// Half-scale sine, the same in every channel, faded in over its first
// 10 ms as a sound starts: a tone at full level from the first sample is a
// click to a codec.
std::vector<int16_t> sineFrames(const ToneOptions& options, size_t frames)
{
    std::vector<int16_t> pcm(frames * size_t(options.channels));
    double fade = options.rate / 100.0;
    for (size_t i = 0; i < frames; ++i) {
        double level = 16384 * std::min(1.0, double(i) / fade);
        int16_t value = int16_t(std::lround(level * std::sin(2 * M_PI * options.hz * double(i) / options.rate)));
        for (int32_t c = 0; c < options.channels; ++c)
            pcm[i * size_t(options.channels) + size_t(c)] = value;
    }
    return pcm;
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

void appendLE(std::vector<uint8_t>& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(uint8_t(value >> (8 * i)));
}

// One Ogg page holding one packet (packets here stay far below the 65025
// bytes a page can carry).
void appendOggPage(std::vector<uint8_t>& out, const std::vector<uint8_t>& packet, uint8_t flags, uint64_t granule,
    uint32_t sequence)
{
    static uint32_t table[256];
    if (!table[1]) {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k)
                r = r & 0x80000000u ? (r << 1) ^ 0x04C11DB7u : r << 1;
            table[i] = r;
        }
    }
    std::vector<uint8_t> page = { 'O', 'g', 'g', 'S', 0, flags };
    appendLE(page, granule, 8);
    appendLE(page, 0x5A550001u, 4);
    appendLE(page, sequence, 4);
    appendLE(page, 0, 4);
    size_t segments = packet.size() / 255 + 1;
    page.push_back(uint8_t(segments));
    for (size_t i = 0; i + 1 < segments; ++i)
        page.push_back(255);
    page.push_back(uint8_t(packet.size() % 255));
    page.insert(page.end(), packet.begin(), packet.end());
    uint32_t crc = 0;
    for (uint8_t byte : page)
        crc = (crc << 8) ^ table[((crc >> 24) ^ byte) & 0xFF];
    for (int i = 0; i < 4; ++i)
        page[22 + size_t(i)] = uint8_t(crc >> (8 * i));
    out.insert(out.end(), page.begin(), page.end());
}

std::vector<uint8_t> sampleBytes(NMediaSample* sample)
{
    NMediaSampleBuffer* buffer = sample->bufferNoRetain();
    if (!buffer || !buffer->length())
        return {};
    return std::vector<uint8_t>(buffer->bytes(), buffer->bytes() + buffer->length());
}

int opusEncode(int argc, char** argv)
{
    ToneOptions options;
    if (!parseToneOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: ntool opus-encode --sine HZ --seconds S --rate R --channels C --out FILE\n");
        return 2;
    }
    NSmartPtr<NOpusEncoder> encoder = NMakeObject<NOpusEncoder>();
    NSmartPtr<NMediaType> type;
    NMediaType::createPCM(options.channels, options.rate, 16, type);
    if (encoder->setInputType(type).failed()) {
        std::fprintf(stderr, "ntool opus-encode: %d Hz x %d is no Opus input\n", options.rate, options.channels);
        return 1;
    }
    size_t frames = size_t(options.seconds * options.rate);
    // Whole 20 ms frames: the encoder keeps a partial one back.
    size_t frameSamples = size_t(options.rate / 50);
    size_t padded = (frames + frameSamples - 1) / frameSamples * frameSamples;
    std::vector<int16_t> pcm = sineFrames(options, frames);
    pcm.resize(padded * size_t(options.channels));
    NSmartPtr<NMediaSample> input;
    NMediaSample::createWithBytes(type, pcm.data(), pcm.size() * 2, kNMediaSampleFlagTimeStamp, nullptr, 0.0, input);
    if (encoder->putSample(input, 0).failed()) {
        std::fprintf(stderr, "ntool opus-encode: the encoder failed\n");
        return 1;
    }

    // The encoder's look-ahead at 48 kHz (libopus: 2.5 ms plus 4 ms).
    const uint16_t preSkip = 312;
    std::vector<uint8_t> head = { 'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, uint8_t(options.channels) };
    appendLE(head, preSkip, 2);
    appendLE(head, uint32_t(options.rate), 4);
    appendLE(head, 0, 2);
    head.push_back(0);
    const char vendor[] = "zu ntool";
    std::vector<uint8_t> tags = { 'O', 'p', 'u', 's', 'T', 'a', 'g', 's' };
    appendLE(tags, sizeof vendor - 1, 4);
    tags.insert(tags.end(), vendor, vendor + sizeof vendor - 1);
    appendLE(tags, 0, 4);

    std::vector<uint8_t> file;
    uint32_t sequence = 0;
    appendOggPage(file, head, 0x02, 0, sequence++);
    appendOggPage(file, tags, 0x00, 0, sequence++);
    std::vector<NSmartPtr<NMediaSample>> packets;
    for (;;) {
        NSmartPtr<NMediaSample> packet;
        encoder->pullSample(packet);
        if (!packet)
            break;
        packets.push_back(packet);
    }
    uint64_t end = preSkip + uint64_t(double(frames) * 48000 / options.rate);
    for (size_t i = 0; i < packets.size(); ++i) {
        bool last = i + 1 == packets.size();
        uint64_t granule = last ? end : preSkip + 960 * (i + 1);
        appendOggPage(file, sampleBytes(packets[i]), last ? 0x04 : 0x00, granule, sequence++);
    }
    if (!writeFile(options.out, file)) {
        std::fprintf(stderr, "ntool opus-encode: cannot write %s\n", options.out.c_str());
        return 1;
    }
    return 0;
}

int aacEncode(int argc, char** argv)
{
    ToneOptions options;
    if (!parseToneOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: ntool aac-encode --sine HZ --seconds S --rate R --channels C --out FILE\n");
        return 2;
    }
    static const int32_t rates[] = { 96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025,
        8000, 7350 };
    int rateIndex = -1;
    for (int i = 0; i < 13; ++i) {
        if (rates[i] == options.rate)
            rateIndex = i;
    }
    NSmartPtr<NAudioUnitEncoder> encoder = NMakeObject<NAudioUnitEncoder>();
    NSmartPtr<NMediaType> type;
    NMediaType::createPCM(options.channels, options.rate, 16, type);
    if (rateIndex < 0 || options.channels > 7 || encoder->setInputType(type).failed()) {
        std::fprintf(stderr, "ntool aac-encode: %d Hz x %d is no AAC input\n", options.rate, options.channels);
        return 1;
    }
    size_t frames = size_t(options.seconds * options.rate);
    std::vector<int16_t> pcm = sineFrames(options, frames);
    // Two packets of silence push out what the encoder holds back.
    size_t chunk = 1024;
    size_t total = (frames + chunk - 1) / chunk * chunk + 2 * chunk;
    pcm.resize(total * size_t(options.channels));
    std::vector<uint8_t> file;
    // One packet's input per call: each pull then holds at most one packet,
    // which gets its own ADTS header.
    for (size_t at = 0; at < total; at += chunk) {
        NSmartPtr<NMediaSample> input;
        NMediaSample::createWithBytes(type, pcm.data() + at * size_t(options.channels),
            chunk * size_t(options.channels) * 2, 0, nullptr, -1.0, input);
        if (encoder->putSample(input, 0).failed()) {
            std::fprintf(stderr, "ntool aac-encode: the encoder failed\n");
            return 1;
        }
        NSmartPtr<NMediaSample> packet;
        encoder->pullSample(packet);
        if (!packet)
            continue;
        std::vector<uint8_t> bytes = sampleBytes(packet);
        size_t length = bytes.size() + 7;
        uint8_t header[7] = { 0xFF, 0xF1, uint8_t((1 << 6) | (rateIndex << 2) | (options.channels >> 2)),
            uint8_t(((options.channels & 3) << 6) | (length >> 11)), uint8_t((length >> 3) & 0xFF),
            uint8_t(((length & 7) << 5) | 0x1F), 0xFC };
        file.insert(file.end(), header, header + 7);
        file.insert(file.end(), bytes.begin(), bytes.end());
    }
    if (!writeFile(options.out, file)) {
        std::fprintf(stderr, "ntool aac-encode: cannot write %s\n", options.out.c_str());
        return 1;
    }
    return 0;
}

bool parseFormat(const char* text, int count, int32_t values[3])
{
    int32_t parsed[3] = { 0, 0, 0 };
    int n = 0;
    const char* p = text;
    while (n < count) {
        char* end = nullptr;
        long value = std::strtol(p, &end, 10);
        if (end == p || value <= 0 || value > 1000000)
            return false;
        parsed[n++] = int32_t(value);
        if (n < count && *end != '/')
            return false;
        if (n == count && *end)
            return false;
        p = end + 1;
    }
    std::memcpy(values, parsed, sizeof parsed);
    return true;
}

int pcmConvert(int argc, char** argv)
{
    int32_t from[3] = { 0, 0, 0 };
    int32_t to[3] = { 0, 0, 0 };
    long slice = 512;
    bool ok = argc % 2 == 1;
    for (int i = 1; ok && i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (key == "--from")
            ok = parseFormat(argv[i + 1], 3, from);
        else if (key == "--to")
            ok = parseFormat(argv[i + 1], 2, to);
        else if (key == "--slice")
            ok = (slice = std::atol(argv[i + 1])) > 0 && slice <= 1 << 20;
        else
            ok = false;
    }
    if (!ok || !from[0] || !to[0]) {
        std::fprintf(stderr, "usage: ntool pcm-convert --from RATE/CHANNELS/BITS --to RATE/BITS [--slice FRAMES]\n");
        return 2;
    }
    NSmartPtr<NPCMConverter> converter = NMakeObject<NPCMConverter>();
    NSmartPtr<NMediaType> input;
    NMediaType::createPCM(from[1], from[0], from[2], input);
    NSmartPtr<NMediaType> output;
    NMediaType::createPCM(2, to[0], to[1], output);
    if (converter->setInputType(input).failed() || converter->setOutputType(output).failed()) {
        std::fprintf(stderr, "ntool pcm-convert: cannot convert %d/%d/%d to %d/%d\n", from[0], from[1], from[2], to[0],
            to[1]);
        return 1;
    }
    std::vector<uint8_t> pcm;
    if (!NToolBytes::readAll(STDIN_FILENO, pcm)) {
        std::fprintf(stderr, "ntool pcm-convert: cannot read standard input\n");
        return 1;
    }
    size_t frameBytes = size_t(from[1]) * size_t(from[2] / 8);
    size_t sliceBytes = size_t(slice) * frameBytes;
    for (size_t at = 0; at < pcm.size(); at += sliceBytes) {
        size_t length = std::min(sliceBytes, pcm.size() - at);
        NSmartPtr<NMediaSample> sample;
        NMediaSample::createWithBytes(input, pcm.data() + at, length, 0, nullptr, -1.0, sample);
        NSmartPtr<NMediaSample> converted;
        converter->convert(sample, converted);
        std::vector<uint8_t> bytes = sampleBytes(converted);
        if (!NToolBytes::writeAll(STDOUT_FILENO, bytes.data(), bytes.size()))
            return 1;
    }
    return 0;
}

NToolCommandRegistration opusEncodeRegistration { "opus-encode",
    "--sine HZ --seconds S --rate R --channels C --out FILE: a tone as an Ogg Opus file", opusEncode };
NToolCommandRegistration aacEncodeRegistration { "aac-encode",
    "--sine HZ --seconds S --rate R --channels C --out FILE: a tone as ADTS AAC frames", aacEncode };
NToolCommandRegistration pcmConvertRegistration { "pcm-convert",
    "--from RATE/CHANNELS/BITS --to RATE/BITS [--slice FRAMES]: convert raw PCM on stdin", pcmConvert };

} // namespace
