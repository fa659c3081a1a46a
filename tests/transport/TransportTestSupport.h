#pragma once

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/net/NSocket.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/net/NSocketInputStream.h"
#include "ZuShared/net/NSocketOutputStream.h"
#include "ZuShared/net/NSocketPosix.h"
#include "ZuShared/stream/MOutputStreamGather.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/text/NString.h"
#include "transport/MQVPTransportCallback.h"

// Helpers of the transport tests: an output stream that records every write
// call (and can hold a write back or fail), stream pairs over a socketpair,
// a recorder of a source's events, and waiting for a condition.
namespace transporttest {

using Clock = std::chrono::steady_clock;

// The waits here bound a hang and return as soon as their condition holds:
// a loaded machine under ThreadSanitizer takes over 10 s for what takes
// milliseconds alone.
inline bool waitUntil(const std::function<bool()>& condition, double seconds = 60.0)
{
    Clock::time_point start = Clock::now();
    while (!condition()) {
        if (std::chrono::duration<double>(Clock::now() - start).count() > seconds)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The calling thread's id, as /proc/self/task names it.
inline pid_t currentThreadId()
{
    return pid_t(syscall(SYS_gettid));
}

// Whether thread `id` of this process is asleep (in a wait of some kind,
// state S in /proc): a thread that announced it is about to enter a blocking
// call, with nothing in between that could block, is then inside it. A
// sleep of fixed length proves nothing on a busy machine, where the thread
// may not have run at all by then.
inline bool threadIsAsleep(pid_t id)
{
    std::ifstream file("/proc/self/task/" + std::to_string(id) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold spaces; the state follows it.
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

inline std::vector<uint8_t> bytesOf(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

inline std::vector<uint8_t> fromHex(const std::string& text)
{
    std::vector<uint8_t> bytes;
    std::string digits;
    for (char c : text) {
        if (c != ' ')
            digits += c;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

inline std::string hex(const uint8_t* bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        if (i)
            text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

inline std::string hex(const std::vector<uint8_t>& bytes)
{
    return hex(bytes.data(), bytes.size());
}

// Records each write call as one chunk. A gate holds writes back until it is
// opened; a failure code makes writes fail from then on. A hook, when set,
// sees each chunk before the call returns (on the writing thread, with no
// lock of the stream held).
class RecordingOutputStream : public NOutputStream {
    N_CLASS(RecordingOutputStream, NOutputStream)
public:
    using WriteHook = std::function<void(const std::vector<uint8_t>&)>;

    NResult write(const void* buffer, uint64_t length) override
    {
        std::unique_lock<std::mutex> lock(m_lock);
        ++m_attempts;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open || m_isClosed; });
        if (m_isClosed)
            return NResult { kNResultCancelled };
        if (m_failure)
            return NResult { m_failure };
        const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
        m_writes.emplace_back(bytes, bytes + length);
        std::vector<uint8_t> written = m_writes.back();
        WriteHook hook = m_hook;
        m_changed.notify_all();
        lock.unlock();
        if (hook)
            hook(written);
        return NResult { kNResultOK };
    }
    void setWriteHook(WriteHook hook)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_hook = std::move(hook);
    }
    void close() override
    {
        NOutputStream::close();
        std::lock_guard<std::mutex> lock(m_lock);
        m_isClosed = true;
        m_changed.notify_all();
    }

    void setOpen(bool open)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_open = open;
        m_changed.notify_all();
    }
    void setFailure(int32_t code)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_failure = code;
    }
    // Waits until `count` write calls have started (some may be held back).
    bool waitForAttempts(size_t count, double seconds = 60.0)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return m_attempts >= count; });
    }
    bool waitForWrites(size_t count, double seconds = 60.0)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return m_writes.size() >= count; });
    }
    std::vector<std::vector<uint8_t>> writes()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_writes;
    }
    std::vector<uint8_t> allBytes()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<uint8_t> all;
        for (const std::vector<uint8_t>& chunk : m_writes)
            all.insert(all.end(), chunk.begin(), chunk.end());
        return all;
    }
    size_t attempts()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_attempts;
    }

protected:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::vector<uint8_t>> m_writes;
    size_t m_attempts = 0;
    bool m_open = true;
    bool m_isClosed = false;
    int32_t m_failure = 0;
    WriteHook m_hook;
};

// The same, taking gathered writes: each piece is recorded as a write, and
// each call's number of pieces apart.
class GatheringOutputStream : public RecordingOutputStream, public MOutputStreamGather {
    N_CLASS(GatheringOutputStream, RecordingOutputStream, MOutputStreamGather)
public:
    NResult writeGathered(const NOutputPiece* pieces, uint64_t count) override
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_calls.push_back(count);
        std::vector<std::vector<uint8_t>> written;
        for (uint64_t i = 0; i < count; ++i) {
            const uint8_t* bytes = static_cast<const uint8_t*>(pieces[i].bytes);
            written.emplace_back(bytes, bytes + pieces[i].length);
            m_writes.push_back(written.back());
        }
        WriteHook hook = m_hook;
        m_changed.notify_all();
        lock.unlock();
        for (const std::vector<uint8_t>& piece : written) {
            if (hook)
                hook(piece);
        }
        return NResult { kNResultOK };
    }
    std::vector<uint64_t> calls()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_calls;
    }

private:
    std::vector<uint64_t> m_calls;
};

// A socket that does nothing of its own (every operation answers -7): the
// base of the test sockets that stand for carriers with their own channels.
class StubSocket : public NSocket {
    N_CLASS(StubSocket, NSocket)
public:
    NResult bind(NSocketEndpoint*) override { return NResult { kNResultNotImplemented }; }
    NResult connect(NSocketEndpoint*) override { return NResult { kNResultNotImplemented }; }
    NResult receive(void*, uint64_t, uint64_t*, NSmartPtr<NSocketEndpoint>*) override
    {
        return NResult { kNResultNotImplemented };
    }
    NResult send(const void*, uint64_t, uint64_t*, NSocketEndpoint*) override
    {
        return NResult { kNResultNotImplemented };
    }
    NResult pollConnect(double) override { return NResult { kNResultNotImplemented }; }
    NResult pollReadWithTimeout(double) override { return NResult { kNResultNotImplemented }; }
    NResult pollWriteWithTimeout(double) override { return NResult { kNResultNotImplemented }; }
    NResult poll(bool*, bool*, double) override { return NResult { kNResultNotImplemented }; }
    void localEndpoint(NSmartPtr<NSocketEndpoint>& out) override { out = nullptr; }
    void remoteEndpoint(NSmartPtr<NSocketEndpoint>& out) override { out = nullptr; }
    void close() override { }
    int nativeHandle() override { return -1; }
};

// The two streams of one end of a connection.
struct StreamPair {
    NSmartPtr<NSocket> socket;
    NSmartPtr<NSocketInputStream> input;
    NSmartPtr<NSocketOutputStream> output;
};

inline StreamPair streamsOver(NSocket* socket)
{
    StreamPair pair;
    pair.socket = socket;
    NSocketInputStream::create(socket, pair.input);
    NSocketOutputStream::create(socket, pair.output);
    return pair;
}

// Both ends of a unix-domain socketpair, non-blocking as every socket here.
inline bool socketPair(StreamPair& a, StreamPair& b)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    a = streamsOver(NMakeObject<NSocketPosix>(fds[0], 0).get());
    b = streamsOver(NMakeObject<NSocketPosix>(fds[1], 0).get());
    return true;
}

// Writes every byte to the socket, waiting for room as needed.
inline bool sendAll(NSocket* socket, const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        uint64_t sent = 0;
        NResult result = socket->send(bytes.data() + done, bytes.size() - done, &sent, nullptr);
        if (result.m_code == kNResultSocketInProgress) {
            NResult waited = socket->pollWriteWithTimeout(1.0);
            (void)waited;
            continue;
        }
        if (result.failed())
            return false;
        done += size_t(sent);
    }
    return true;
}

// Records what a transport source reports, one line per event, and the data
// of each channel.
class EventRecorder : public NObject, public MQVPTransportCallback {
    N_CLASS(EventRecorder, NObject, MQVPTransportCallback)
public:
    NResult onChannelData(int64_t channel, const uint8_t* bytes, uint64_t length) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<uint8_t>& data = m_channels[channel];
        data.insert(data.end(), bytes, bytes + length);
        m_events.push_back("data " + std::to_string(channel) + " " + std::to_string(length));
        ++m_chunks;
        return NResult { kNResultOK };
    }

    void channelZero(int32_t type, const uint8_t* bytes, uint64_t length)
    {
        record("message " + std::to_string(type) + " [" + hex(bytes, size_t(length)) + "]");
        if (m_onMessage)
            m_onMessage(type, std::vector<uint8_t>(bytes, bytes + length));
    }
    void netInfoRequest(int64_t interval) { record("netInfoRequest " + std::to_string(interval)); }
    void askAuthRequest(int32_t kind, NDictionary* dictionary)
    {
        record("askAuthRequest " + std::to_string(kind) + " " + describe(dictionary));
    }
    void askAuthResponse(int32_t answer) { record("askAuthResponse " + std::to_string(answer)); }
    void channelPriority(int64_t channel, uint8_t priority)
    {
        record("channelPriority " + std::to_string(channel) + " " + std::to_string(priority));
    }
    void injectSAS() { record("injectSAS"); }
    void fileServerStats(int64_t first, int64_t second)
    {
        record("fileServerStats " + std::to_string(first) + " " + std::to_string(second));
    }
    void curtainMode(bool on, NString* message)
    {
        record(std::string("curtainMode ") + (on ? "on" : "off") + " " + (message ? message->stdString() : "none"));
    }
    void curtainModeStatus(bool first, bool second, int32_t value)
    {
        record("curtainModeStatus " + std::to_string(first) + " " + std::to_string(second) + " "
            + std::to_string(value));
    }
    void queryCurtainModeStatus() { record("queryCurtainModeStatus"); }
    void peerInfo(NDictionary* dictionary) { record("peerInfo " + describe(dictionary)); }
    void failure(int32_t code) { record("failure " + std::to_string(code)); }
    void recordedOpen(int64_t channel, NData* name)
    {
        record("recordedOpen " + std::to_string(channel) + " " + std::string(name->bytes(), name->bytes() + name->length()));
    }
    void recordedClose(int64_t channel) { record("recordedClose " + std::to_string(channel)); }
    void recordedMarker() { record("recordedMarker"); }
    void recordedEnd() { record("recordedEnd"); }

    template<typename Source>
    void listenTo(Source* source)
    {
        source->addChannelZeroMessageListener(this, &EventRecorder::channelZero);
        source->addNetInfoRequestListener(this, &EventRecorder::netInfoRequest);
        source->addAskAuthRequestListener(this, &EventRecorder::askAuthRequest);
        source->addAskAuthResponseListener(this, &EventRecorder::askAuthResponse);
        source->addChannelPriorityListener(this, &EventRecorder::channelPriority);
        source->addInjectSASListener(this, &EventRecorder::injectSAS);
        source->addFileServerStatsListener(this, &EventRecorder::fileServerStats);
        source->addCurtainModeListener(this, &EventRecorder::curtainMode);
        source->addCurtainModeStatusListener(this, &EventRecorder::curtainModeStatus);
        source->addQueryCurtainModeStatusListener(this, &EventRecorder::queryCurtainModeStatus);
        source->addPeerInfoListener(this, &EventRecorder::peerInfo);
        source->addFailureListener(this, &EventRecorder::failure);
        source->addRecordedChannelOpenListener(this, &EventRecorder::recordedOpen);
        source->addRecordedChannelCloseListener(this, &EventRecorder::recordedClose);
        source->addRecordedMarkerListener(this, &EventRecorder::recordedMarker);
        source->addRecordedEndListener(this, &EventRecorder::recordedEnd);
    }

    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_events;
    }
    std::string joined()
    {
        std::string text;
        for (const std::string& event : events())
            text += (text.empty() ? "" : "; ") + event;
        return text;
    }
    size_t count(const std::string& prefix)
    {
        size_t n = 0;
        for (const std::string& event : events()) {
            if (event.compare(0, prefix.size(), prefix) == 0)
                ++n;
        }
        return n;
    }
    std::vector<uint8_t> channel(int64_t number)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_channels[number];
    }
    size_t channelBytes(int64_t number)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_channels[number].size();
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_events.clear();
        m_channels.clear();
    }

    // Called on the reader thread for every channel-zero message, after it
    // was recorded.
    std::function<void(int32_t, const std::vector<uint8_t>&)> m_onMessage;

private:
    // "none", or the number of entries and the text stored under "k".
    static std::string describe(NDictionary* dictionary)
    {
        if (!dictionary)
            return "none";
        NSmartPtr<NString> key;
        NString::withCString("k", key);
        NSmartPtr<NObject> value;
        dictionary->objectForKey(key, value);
        NString* text = NCast<NString>(value);
        return "dict(" + std::to_string(dictionary->count()) + "," + (text ? text->stdString() : "-") + ")";
    }
    void record(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_events.push_back(event);
    }

    std::mutex m_lock;
    std::vector<std::string> m_events;
    std::map<int64_t, std::vector<uint8_t>> m_channels;
    size_t m_chunks = 0;
};

} // namespace transporttest
