// The sound channel from capture to send: the virtual machine's loopback
// capture of a 1 kHz sine, the shared capture's fan-out and one to three
// sound servers each converting and encoding to Opus 48 kHz and sending, on
// a virtual clock so that the capture runs as fast as the channels take it.
// Each iteration grants 100 capture blocks of 512 frames one at a time and
// waits (watching counters, taking no lock of the channels) until every
// channel has handled each, or holds it queued while its thread sleeps
// until the block that completes its next 20 ms packet (a channel wakes
// about once per packet, not once per block); the counters give, per block,
// the processor time of the whole process and of the threads, and the time
// from the block's capture to the last channel's send of the packet it
// completed.
// The anchors in the same run: libopus alone encoding the same 16-bit
// stereo sine in 20 ms frames back to back (opusSameBlocksAnchor), and
// libopus alone on a thread of its own fed the same 512-frame blocks one
// wake-up at a time, as capture feeds a channel (opusBlockByBlockAnchor,
// the hand-off included): the encoder's cost in the regime a channel ran
// it in while it was woken for every block. Per block of 512 frames. Both
// anchors encode what a channel encodes: 48 kHz stereo, 16-bit, the
// application "audio", libopus's default complexity and bit rate.
// Goal: each channel beyond the first adds at most 1.1 times the encoder's
// own processor time per block (extra_channel_vs_block_encoder: the
// capture's and the channels' threads; process_extra_... counts the whole
// process, harness included; the _vs_encoder counters compare with the
// back-to-back anchor).

#include <benchmark/benchmark.h>

#include <opus/opus.h>

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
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

// What the scheduler counted for every thread of this process with the
// given name: processor time (microseconds, from its nanosecond count) and
// the times a thread was put on a processor (each wake-up at least once).
struct ThreadsUse {
    double micros = 0;
    double runs = 0;
};

ThreadsUse threadsUse(const char* name)
{
    ThreadsUse total;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return total;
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
        unsigned long long waited = 0;
        unsigned long long runs = 0;
        if (FILE* file = std::fopen((base + "/schedstat").c_str(), "r")) {
            if (std::fscanf(file, "%llu %llu %llu", &nanoseconds, &waited, &runs) != 3)
                nanoseconds = runs = 0;
            std::fclose(file);
        }
        total.micros += double(nanoseconds) / 1000.0;
        total.runs += double(runs);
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
    std::vector<NSmartPtr<QVPAudioInProxy>> proxies;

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
            NSmartPtr<QVPAudioInProxy> proxy;
            server->copyProxy(proxy);
            if (!proxy)
                return false;
            servers.push_back(server);
            sinks.push_back(sink);
            proxies.push_back(proxy);
        }
        return true;
    }

    void tearDown()
    {
        for (NSmartPtr<SoundBenchServer>& server : servers)
            server->stop();
        servers.clear();
        sinks.clear();
        proxies.clear();
        if (splitter && splitter->isPlaying())
            audio->runSlicesForTesting(1);
        splitter = nullptr;
        switcher = nullptr;
        audio = nullptr;
        (void)vmac::Machine::resetForTesting();
    }

    // Every channel has handled every block it was given, or holds it
    // queued while its thread sleeps until the next block completes a
    // packet: polls the channels' counters, so the harness takes no lock a
    // channel uses. The handled count is read first: a wake-up moves held
    // blocks to handled ones only after the held count drops.
    void settle(uint64_t blocks)
    {
        for (size_t i = 0; i < servers.size(); ++i) {
            for (;;) {
                uint64_t handled = servers[i]->handledBlocksForTesting();
                if (handled + proxies[i]->heldBlocksForTesting() >= blocks)
                    break;
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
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
double gBlockAnchorMicrosPerBlock = 0;
double gOneChannelMicrosPerBlock = 0;
double gOneChannelThreadsMicrosPerBlock = 0;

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

// libopus on a thread of its own, woken for each 512-frame block of the same
// sine, keeping what a 20 ms frame has not yet taken for the next block; its
// cost per block is that thread's processor time plus the hand-off's.
void opusBlockByBlockAnchor(benchmark::State& state)
{
    constexpr int32_t kFrames = 48000;
    std::vector<int16_t> pcm = soundBenchSine(kFrames);
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK) {
        state.SkipWithError("libopus refuses 48000 x 2");
        return;
    }
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<int32_t> blocks;
    bool stop = false;
    std::atomic<uint64_t> handled { 0 };
    std::atomic<double> encoderCpu { 0 };
    std::thread worker([&] {
        pthread_setname_np(pthread_self(), "OpusBlocks");
        std::vector<int16_t> pending;
        pending.reserve(4 * 960);
        uint8_t packet[4000];
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stop || !blocks.empty(); });
            if (stop)
                break;
            int32_t at = blocks.front();
            blocks.pop_front();
            lock.unlock();
            pending.insert(pending.end(), pcm.begin() + 2 * at, pcm.begin() + 2 * (at + kBlockFrames));
            size_t used = 0;
            for (; pending.size() - used >= 2 * 960; used += 2 * 960) {
                opus_int32 n = opus_encode(encoder, pending.data() + used, 960, packet, sizeof packet);
                benchmark::DoNotOptimize(n);
            }
            pending.erase(pending.begin(), pending.begin() + int64_t(used));
            encoderCpu.store(cpuMicros(CLOCK_THREAD_CPUTIME_ID));
            handled.fetch_add(1, std::memory_order_release);
            lock.lock();
        }
    });
    uint64_t granted = 0;
    int32_t at = 0;
    // The hand-off of each block (queueing it and waking the thread) is part
    // of feeding an encoder block by block, as a channel's is; measured
    // less what reading the clock itself takes.
    double handOff = 0;
    double clockRead = 1e9;
    for (int i = 0; i < 100; ++i) {
        double start = cpuMicros(CLOCK_THREAD_CPUTIME_ID);
        clockRead = std::min(clockRead, cpuMicros(CLOCK_THREAD_CPUTIME_ID) - start);
    }
    auto grant = [&] {
        double start = cpuMicros(CLOCK_THREAD_CPUTIME_ID);
        {
            std::lock_guard<std::mutex> locked(mutex);
            blocks.push_back(at);
        }
        wake.notify_all();
        handOff += std::max(0.0, cpuMicros(CLOCK_THREAD_CPUTIME_ID) - start - clockRead);
        at = (at + kBlockFrames) % (kFrames - kBlockFrames);
        ++granted;
        while (handled.load(std::memory_order_acquire) < granted)
            std::this_thread::sleep_for(std::chrono::microseconds(20));
    };
    // Warm up as the channels do.
    for (int i = 0; i < 8; ++i)
        grant();
    double before = encoderCpu.load();
    handOff = 0;
    ThreadsUse useBefore = threadsUse("OpusBlocks");
    int64_t count = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBlocksPerIteration; ++i)
            grant();
        count += kBlocksPerIteration;
    }
    double cpu = encoderCpu.load() - before;
    double runs = threadsUse("OpusBlocks").runs - useBefore.runs;
    {
        std::lock_guard<std::mutex> locked(mutex);
        stop = true;
    }
    wake.notify_all();
    worker.join();
    opus_encoder_destroy(encoder);
    gBlockAnchorMicrosPerBlock = count ? (cpu + handOff) / double(count) : 0;
    state.counters["cpu_us_per_block"] = gBlockAnchorMicrosPerBlock;
    state.counters["hand_off_us_per_block"] = count ? handOff / double(count) : 0;
    state.counters["runs_per_block"] = count ? runs / double(count) : 0;
    state.SetItemsProcessed(count);
}
BENCHMARK(opusBlockByBlockAnchor)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    uint64_t grantedBlocks = 0;
    for (int i = 0; i < 8; ++i) {
        rig.audio->runSlicesForTesting(1);
        rig.settle(++grantedBlocks);
    }
    double cpu = 0;
    double channelCpu = 0;
    double channelRuns = 0;
    double captureCpu = 0;
    double latency = 0;
    int64_t latencies = 0;
    int64_t blocks = 0;
    for (auto _ : state) {
        double before = cpuMicros(CLOCK_PROCESS_CPUTIME_ID);
        ThreadsUse channelsBefore = threadsUse("QVPSoundServer");
        double captureBefore = threadsUse("AudioIO").micros;
        for (int i = 0; i < kBlocksPerIteration; ++i) {
            std::vector<uint64_t> writes;
            for (NSmartPtr<SoundBenchSink>& sink : rig.sinks)
                writes.push_back(sink->writes.load());
            int64_t granted = NTime::nowNanoseconds();
            if (!rig.audio->runSlicesForTesting(1)) {
                state.SkipWithError("the capture did not run");
                break;
            }
            rig.settle(++grantedBlocks);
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
        ThreadsUse channelsAfter = threadsUse("QVPSoundServer");
        channelCpu += channelsAfter.micros - channelsBefore.micros;
        channelRuns += channelsAfter.runs - channelsBefore.runs;
        captureCpu += threadsUse("AudioIO").micros - captureBefore;
        blocks += kBlocksPerIteration;
    }
    rig.tearDown();
    double perBlock = blocks ? cpu / double(blocks) : 0;
    double perChannel = blocks ? channelCpu / double(blocks) / channels : 0;
    double capturePerBlock = blocks ? captureCpu / double(blocks) : 0;
    // The system's own threads: the capture with its fan-out and every
    // channel's thread.
    double threadsPerBlock = capturePerBlock + perChannel * channels;
    // The whole process, bench harness included (its waits and wake-ups).
    state.counters["process_cpu_us_per_block"] = perBlock;
    // A channel's own thread: conversion, encoding, coding, sending.
    state.counters["channel_cpu_us_per_block"] = perChannel;
    // How often a channel's thread was put on a processor per block: once
    // for the wake-up a block brings, more when it also waited for a lock
    // or was preempted.
    state.counters["channel_runs_per_block"] = blocks ? channelRuns / double(blocks) / channels : 0;
    // The shared capture's thread, fan-out to every channel included.
    state.counters["capture_cpu_us_per_block"] = capturePerBlock;
    state.counters["capture_to_send_us"] = latencies ? latency / double(latencies) : 0;
    if (gAnchorMicrosPerBlock > 0)
        state.counters["channel_vs_encoder"] = perChannel / gAnchorMicrosPerBlock;
    if (gBlockAnchorMicrosPerBlock > 0)
        state.counters["channel_vs_block_encoder"] = perChannel / gBlockAnchorMicrosPerBlock;
    if (channels == 1) {
        gOneChannelMicrosPerBlock = perBlock;
        gOneChannelThreadsMicrosPerBlock = threadsPerBlock;
    }
    // What each channel beyond the first adds: on the system's threads
    // (extra_channel_...), and on the whole process.
    if (channels > 1 && gOneChannelMicrosPerBlock > 0) {
        double extra = (threadsPerBlock - gOneChannelThreadsMicrosPerBlock) / double(channels - 1);
        double processExtra = (perBlock - gOneChannelMicrosPerBlock) / double(channels - 1);
        state.counters["extra_channel_cpu_us_per_block"] = extra;
        if (gAnchorMicrosPerBlock > 0) {
            state.counters["extra_channel_vs_encoder"] = extra / gAnchorMicrosPerBlock;
            state.counters["process_extra_channel_vs_encoder"] = processExtra / gAnchorMicrosPerBlock;
        }
        if (gBlockAnchorMicrosPerBlock > 0) {
            state.counters["extra_channel_vs_block_encoder"] = extra / gBlockAnchorMicrosPerBlock;
            state.counters["process_extra_channel_vs_block_encoder"] = processExtra / gBlockAnchorMicrosPerBlock;
        }
    }
    state.SetItemsProcessed(blocks);
}
BENCHMARK(soundChannels)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace SoundBench
