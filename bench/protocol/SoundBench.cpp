// The sound channel from capture to send: the virtual machine's loopback
// capture of a 1 kHz sine, the shared capture's fan-out and one to three
// sound servers each converting and encoding to Opus 48 kHz and sending, on
// a virtual clock so that the capture runs as fast as the channels take it.
// Each iteration grants 100 capture blocks of 512 frames one at a time and
// waits until every channel has handled each; the counters give, per block,
// the processor time of the whole process and the time from the block's
// capture to the last channel's send of the packet it completed.
// The anchor in the same run: libopus alone encoding the same blocks (the
// same 16-bit stereo sine in 20 ms frames), per block of 512 frames.
// Goal: each channel beyond the first adds at most 1.1 times the anchor's
// processor time per block (counter extra_channel_vs_encoder <= 1.1).

#include <benchmark/benchmark.h>

#include <opus/opus.h>

#include <dirent.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/media/NMediaType.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/system/NLogger.h"
#include "platform/audio/AudioSystem.h"
#include "platform/machine/Machine.h"
#include "protocol/QVPAudioInSplitter.h"
#include "protocol/QVPChannelMessage.h"
#include "protocol/QVPSoundMessages.h"
#include "protocol/QVPSoundServer.h"
#include "protocol/QVPSoundSwitcher.h"

namespace SoundBench {

constexpr int32_t kBlockFrames = 512;
constexpr int32_t kBlocksPerIteration = 100;

// Processor time in microseconds: the process's, or the calling thread's.
double cpuMicros(clockid_t clock)
{
    timespec now;
    clock_gettime(clock, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
}

// The processor time (microseconds, from the scheduler's nanosecond count)
// of every thread of this process with the given name.
double threadsMicros(const char* name)
{
    double total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return 0;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string base = std::string("/proc/self/task/") + entry->d_name;
        char comm[64] = {};
        if (FILE* file = std::fopen((base + "/comm").c_str(), "r")) {
            if (!std::fgets(comm, sizeof comm, file))
                comm[0] = 0;
            std::fclose(file);
        }
        comm[std::strcspn(comm, "\n")] = 0;
        if (std::strcmp(comm, name) != 0)
            continue;
        unsigned long long nanoseconds = 0;
        if (FILE* file = std::fopen((base + "/schedstat").c_str(), "r")) {
            if (std::fscanf(file, "%llu", &nanoseconds) != 1)
                nanoseconds = 0;
            std::fclose(file);
        }
        total += double(nanoseconds) / 1000.0;
    }
    closedir(tasks);
    return total;
}

// Counts what a channel sends and when it last sent.
class SoundBenchSink : public NOutputStream {
    N_CLASS(SoundBenchSink, NOutputStream)
public:
    NResult write(const void*, uint64_t length) override
    {
        lastWrite.store(NTime::nowNanoseconds());
        writes.fetch_add(1);
        return NResult { int32_t(length) };
    }
    std::atomic<int64_t> lastWrite { 0 };
    std::atomic<uint64_t> writes { 0 };
};

class SoundBenchServer : public QVPSoundServer {
    N_CLASS(SoundBenchServer, QVPSoundServer)
public:
    void useStream(NOutputStream* stream) { useChannelStream(stream); }
};

void soundBenchSend(QVPSoundServer* server, MDataCoding* message)
{
    QVPChannelMessageBuffer buffer;
    (void)buffer.encode(message);
    std::vector<uint8_t> framed;
    // The module's framing: the zig-zag varint of the length, then the bytes.
    uint64_t zigzag = uint64_t(buffer.length()) << 1;
    while (zigzag >= 0x80) {
        framed.push_back(uint8_t(zigzag) | 0x80);
        zigzag >>= 7;
    }
    framed.push_back(uint8_t(zigzag));
    framed.insert(framed.end(), buffer.bytes(), buffer.bytes() + buffer.length());
    (void)server->onChannelData(1, framed.data(), framed.size());
}

struct SoundBenchRig {
    NSmartPtr<vmac::AudioSystem> audio;
    NSmartPtr<QVPSoundSwitcher> switcher;
    NSmartPtr<QVPAudioInSplitter> splitter;
    std::vector<NSmartPtr<SoundBenchServer>> servers;
    std::vector<NSmartPtr<SoundBenchSink>> sinks;

    bool setUp(int channels)
    {
        static const bool quiet = (NLogger::shared()->removeAllOutputs(), true);
        (void)quiet;
        if (vmac::Machine::resetForTesting().failed())
            return false;
        vmac::AudioSystem::current(audio);
        audio->setVirtualClockForTesting(true);
        vmac::AudioSourceDescription sine;
        sine.kind = vmac::AudioSourceDescription::Kind::Sine;
        audio->setSourceForTesting(sine);
        switcher = NMakeObject<QVPSoundSwitcher>();
        splitter = NMakeObject<QVPAudioInSplitter>();
        splitter->setSwitcherForTesting(switcher);
        for (int i = 0; i < channels; ++i) {
            NSmartPtr<SoundBenchServer> server = NMakeObject<SoundBenchServer>();
            NSmartPtr<SoundBenchSink> sink = NMakeObject<SoundBenchSink>();
            server->useStream(sink);
            server->setSplitterForTesting(splitter);
            QVPSoundMessageClientHello hello(2);
            soundBenchSend(server, &hello);
            NSmartPtr<NArray> offer;
            server->copyServerFormats(offer);
            NMediaType* opus = nullptr;
            for (uint64_t j = 0; offer && j < offer->count(); ++j) {
                NMediaType* type = NCast<NMediaType>(offer->objectAtIndexNoRetain(j));
                if (type->subType() == kNMediaTypeOpus)
                    opus = type;
            }
            if (!opus)
                return false;
            NSmartPtr<NMutableArray> chosen;
            NMutableArray::withObject(opus, chosen);
            QVPSoundMessageClientFormats formats(0, chosen);
            soundBenchSend(server, &formats);
            if (server->state() != 1)
                return false;
            servers.push_back(server);
            sinks.push_back(sink);
        }
        return true;
    }

    void tearDown()
    {
        for (NSmartPtr<SoundBenchServer>& server : servers)
            server->stop();
        servers.clear();
        sinks.clear();
        if (splitter && splitter->isPlaying())
            audio->runSlicesForTesting(1);
        splitter = nullptr;
        switcher = nullptr;
        audio = nullptr;
        (void)vmac::Machine::resetForTesting();
    }

    // Every channel has handled every block it was given.
    void settle()
    {
        for (NSmartPtr<SoundBenchServer>& server : servers) {
            NSmartPtr<QVPAudioInProxy> proxy;
            server->copyProxy(proxy);
            while (proxy && proxy->queuedCount() > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            (void)server->state();
        }
    }
};

// The same blocks as 16-bit stereo: the virtual machine's 1 kHz sine at
// half scale.
std::vector<int16_t> soundBenchSine(int32_t frames)
{
    std::vector<int16_t> pcm(size_t(frames) * 2);
    for (int32_t i = 0; i < frames; ++i) {
        int16_t value = int16_t(std::lround(0.5 * 32767 * std::sin(2 * M_PI * 1000.0 * i / 48000.0)));
        pcm[size_t(i) * 2] = value;
        pcm[size_t(i) * 2 + 1] = value;
    }
    return pcm;
}

double gAnchorMicrosPerBlock = 0;
double gOneChannelMicrosPerBlock = 0;

void opusSameBlocksAnchor(benchmark::State& state)
{
    constexpr int32_t kFrames = 48000;
    std::vector<int16_t> pcm = soundBenchSine(kFrames);
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK) {
        state.SkipWithError("libopus refuses 48000 x 2");
        return;
    }
    uint8_t packet[4000];
    double cpu = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        double before = cpuMicros(CLOCK_THREAD_CPUTIME_ID);
        for (int32_t at = 0; at + 960 <= kFrames; at += 960) {
            opus_int32 n = opus_encode(encoder, pcm.data() + 2 * at, 960, packet, sizeof packet);
            benchmark::DoNotOptimize(n);
        }
        cpu += cpuMicros(CLOCK_THREAD_CPUTIME_ID) - before;
        frames += kFrames;
    }
    opus_encoder_destroy(encoder);
    gAnchorMicrosPerBlock = cpu / (double(frames) / kBlockFrames);
    state.counters["cpu_us_per_block"] = gAnchorMicrosPerBlock;
    state.SetItemsProcessed(frames / kBlockFrames);
}
BENCHMARK(opusSameBlocksAnchor)->Unit(benchmark::kMillisecond);

void soundChannels(benchmark::State& state)
{
    int channels = int(state.range(0));
    SoundBenchRig rig;
    if (!rig.setUp(channels)) {
        rig.tearDown();
        state.SkipWithError("the sound channels did not start");
        return;
    }
    // Warm up: the encoders' first packets.
    for (int i = 0; i < 8; ++i) {
        rig.audio->runSlicesForTesting(1);
        rig.settle();
    }
    double cpu = 0;
    double channelCpu = 0;
    double captureCpu = 0;
    double latency = 0;
    int64_t latencies = 0;
    int64_t blocks = 0;
    for (auto _ : state) {
        double before = cpuMicros(CLOCK_PROCESS_CPUTIME_ID);
        double channelsBefore = threadsMicros("QVPSoundServer");
        double captureBefore = threadsMicros("AudioIO");
        for (int i = 0; i < kBlocksPerIteration; ++i) {
            std::vector<uint64_t> writes;
            for (NSmartPtr<SoundBenchSink>& sink : rig.sinks)
                writes.push_back(sink->writes.load());
            int64_t granted = NTime::nowNanoseconds();
            if (!rig.audio->runSlicesForTesting(1)) {
                state.SkipWithError("the capture did not run");
                break;
            }
            rig.settle();
            // A block that completed a packet on every channel.
            bool sentEverywhere = true;
            int64_t last = 0;
            for (size_t c = 0; c < rig.sinks.size(); ++c) {
                sentEverywhere = sentEverywhere && rig.sinks[c]->writes.load() > writes[c];
                last = std::max(last, rig.sinks[c]->lastWrite.load());
            }
            if (sentEverywhere) {
                latency += double(last - granted) / 1000.0;
                ++latencies;
            }
        }
        cpu += cpuMicros(CLOCK_PROCESS_CPUTIME_ID) - before;
        channelCpu += threadsMicros("QVPSoundServer") - channelsBefore;
        captureCpu += threadsMicros("AudioIO") - captureBefore;
        blocks += kBlocksPerIteration;
    }
    rig.tearDown();
    double perBlock = blocks ? cpu / double(blocks) : 0;
    double perChannel = blocks ? channelCpu / double(blocks) / channels : 0;
    // The whole process, bench harness included (its waits and wake-ups).
    state.counters["process_cpu_us_per_block"] = perBlock;
    // A channel's own thread: conversion, encoding, coding, sending.
    state.counters["channel_cpu_us_per_block"] = perChannel;
    // The shared capture's thread, fan-out to every channel included.
    state.counters["capture_cpu_us_per_block"] = blocks ? captureCpu / double(blocks) : 0;
    state.counters["capture_to_send_us"] = latencies ? latency / double(latencies) : 0;
    if (gAnchorMicrosPerBlock > 0)
        state.counters["channel_vs_encoder"] = perChannel / gAnchorMicrosPerBlock;
    if (channels == 1)
        gOneChannelMicrosPerBlock = perBlock;
    if (channels > 1 && gOneChannelMicrosPerBlock > 0 && gAnchorMicrosPerBlock > 0) {
        double extra = (perBlock - gOneChannelMicrosPerBlock) / double(channels - 1);
        state.counters["process_extra_channel_vs_encoder"] = extra / gAnchorMicrosPerBlock;
    }
    state.SetItemsProcessed(blocks);
}
BENCHMARK(soundChannels)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace SoundBench
