#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "ZuShared/net/NSocketEndpoint.h"
#include "tests/transport/NUDPSinkSocket.h"
#include "transport/MNUDPCC.h"
#include "transport/NUDPPacket.h"

// Test doubles for the reliable UDP sender: a socket that keeps every
// datagram written to it (and answers scripted results instead when told
// to), a congestion controller that records its calls, and a listener of
// the sender's failures.
namespace nudptest {

class RecordingSocket : public SinkSocket {
    N_CLASS(RecordingSocket, SinkSocket)
public:
    // The next sends answer these codes in turn (0: written as usual).
    void script(std::initializer_list<int32_t> codes)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_scripted.insert(m_scripted.end(), codes);
    }
    // Everything written since the last call, parsed.
    std::vector<NUDPPacket> take()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<NUDPPacket> packets;
        for (const std::vector<uint8_t>& datagram : m_datagrams) {
            NUDPPacket packet = NUDPPacket::make(NUDP_Data);
            EXPECT_EQ(packet.read(datagram.data(), datagram.size(), NUDPPacket::kPayloadCapacity).m_code, 0);
            packets.push_back(packet);
        }
        m_datagrams.clear();
        return packets;
    }
    std::vector<std::vector<uint8_t>> takeRaw()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<std::vector<uint8_t>> datagrams;
        datagrams.swap(m_datagrams);
        return datagrams;
    }
    std::vector<NSocketEndpoint*> destinations()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_destinations;
    }

protected:
    NResult datagram(const uint8_t* bytes, uint64_t length, NSocketEndpoint* destination) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_scripted.empty()) {
            int32_t code = m_scripted.front();
            m_scripted.pop_front();
            if (code < 0)
                return NResult { code };
        }
        m_datagrams.emplace_back(bytes, bytes + length);
        m_destinations.push_back(destination);
        return NResult { kNResultOK };
    }

private:
    std::mutex m_lock;
    std::deque<int32_t> m_scripted;
    std::vector<std::vector<uint8_t>> m_datagrams;
    std::vector<NSocketEndpoint*> m_destinations;
};

class RecordingCC : public NObject, public MNUDPCC {
    N_CLASS(RecordingCC, NObject, MNUDPCC)
public:
    void setEncrypted(bool) override { }
    void setWindowLimit(uint64_t bytes) override { limits.push_back(bytes); }
    void reset() override { ++resets; }
    void onAck(uint64_t ackedBytes, uint64_t bytesInFlight, double, double) override
    {
        acks.push_back({ ackedBytes, bytesInFlight });
    }
    void onLoss(uint64_t lostPackets) override { losses.push_back(lostPackets); }
    uint64_t window() override { return windowBytes; }
    uint64_t threshold() override { return 0; }
    void clearAccumulator() override { ++clears; }

    struct Ack {
        uint64_t acked;
        uint64_t inFlight;
    };
    uint64_t windowBytes = 1 << 20;
    std::vector<uint64_t> limits;
    std::vector<Ack> acks;
    std::vector<uint64_t> losses;
    int resets = 0;
    int clears = 0;
};

class FailureRecorder : public NObject {
    N_CLASS(FailureRecorder, NObject)
public:
    void failed(int32_t code)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        codes.push_back(code);
    }
    std::vector<int32_t> all()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return codes;
    }

private:
    std::mutex m_lock;
    std::vector<int32_t> codes;
};

struct Run {
    uint16_t first;
    uint16_t last;
};

// An acknowledgement as the peer's receive side builds it.
inline NUDPPacket makeAck(uint16_t cumulative, uint16_t echo, std::initializer_list<Run> runs = {},
    uint32_t freeWindow = 0x100000)
{
    NUDPPacket ack = NUDPPacket::make(NUDP_Ack);
    ack.sequence = cumulative;
    ack.transmission = echo;
    ack.freeWindow = freeWindow;
    uint32_t at = 0;
    for (const Run& run : runs) {
        ack.payload[at++] = uint8_t(run.first >> 8);
        ack.payload[at++] = uint8_t(run.first);
        ack.payload[at++] = uint8_t(run.last >> 8);
        ack.payload[at++] = uint8_t(run.last);
    }
    ack.payloadLength = at;
    return ack;
}

} // namespace nudptest
