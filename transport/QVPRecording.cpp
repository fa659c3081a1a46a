#include "transport/QVPRecording.h"

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/stream/MOutputStreamFlush.h"
#include "ZuShared/stream/NOutputStream.h"
#include "ZuShared/stream/NWriteByteBuffer.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "transport/QVPMultichannelFormat.h"
#include "transport/QVPRecordingHeader.h"

#define kModule "QVPRecording"

QVPRecording::QVPRecording(NOutputStream* output)
    : m_output(output)
{
}

QVPRecording::~QVPRecording() = default;

void QVPRecording::setClockForTesting(int64_t (*clock)())
{
    NMutexLocker locker(m_mutex);
    m_testClock = clock;
}

int64_t QVPRecording::now()
{
    return m_testClock ? m_testClock() : NTime::now();
}

NResult QVPRecording::writeHeader(int32_t major, int32_t minor, int32_t patch)
{
    NMutexLocker locker(m_mutex);
    if (m_headerWritten || !m_output)
        return NResult { kNResultOK };
    NWriteByteBuffer buffer;
    NResult result = QVPRecordingHeader(major, minor, patch).encode(buffer);
    if (result.ok())
        result = m_output->write(buffer.bytes(), buffer.length());
    if (result.ok())
        m_headerWritten = true;
    return result;
}

NResult QVPRecording::writePacket(uint8_t type, int64_t channel, const uint8_t* payload, uint64_t length)
{
    NMutexLocker locker(m_mutex);
    if (!m_output)
        return NResult { kNResultOK };
    if (!m_clock.m_started)
        m_clock.start(0, now());
    m_lastPacketTime = m_clock.value(now());
    uint8_t header[kQVPMaxPacketHeader];
    uint64_t headerLength = QVPEncodePacketHeader(type, channel, m_lastPacketTime, length, header);
    NWriteByteBuffer packet;
    NResult result = packet.writeBytes(header, headerLength);
    if (result.ok() && length)
        result = packet.writeBytes(payload, length);
    if (result.ok())
        result = m_output->write(packet.bytes(), packet.length());
    return result;
}

NResult QVPRecording::recordChannelData(int64_t channel, const void* bytes, uint64_t length)
{
    NWriteByteBuffer payload;
    NResult result = payload.writeVarint(int64_t(length));
    if (result.ok() && length)
        result = payload.writeBytes(bytes, length);
    if (result.failed())
        return result;
    return writePacket(QVPC_RecordedChannelData, channel, payload.bytes(), payload.length());
}

NResult QVPRecording::recordChannelOpen(int64_t channel, NData* name)
{
    NWriteByteBuffer payload;
    uint64_t nameLength = name ? name->length() : 0;
    NResult result = payload.writeVarint(channel);
    if (result.ok())
        result = payload.writeVarint(int64_t(nameLength));
    if (result.ok() && nameLength)
        result = payload.writeBytes(name->bytes(), nameLength);
    if (result.failed())
        return result;
    return writePacket(QVPC_RecordedChannelOpen, 0, payload.bytes(), payload.length());
}

NResult QVPRecording::recordChannelClose(int64_t channel)
{
    NWriteByteBuffer payload;
    NResult result = payload.writeVarint(channel);
    if (result.failed())
        return result;
    return writePacket(QVPC_RecordedChannelClose, 0, payload.bytes(), payload.length());
}

NResult QVPRecording::recordMarker()
{
    return writePacket(QVPC_RecordedMarker, 0, nullptr, 0);
}

void QVPRecording::pauseClock()
{
    NMutexLocker locker(m_mutex);
    int64_t time = now();
    if (!m_clock.m_started)
        m_clock.start(0, time);
    m_clock.pause(time);
    NLog(kModule, this, 3, "pausing clock at %f", double(m_clock.value(time)) / 1e6);
}

void QVPRecording::resumeClock()
{
    NMutexLocker locker(m_mutex);
    NLog(kModule, this, 3, "resuming clock");
    m_clock.resume(now());
}

NResult QVPRecording::finish(NDictionary* information)
{
    NMutexLocker locker(m_mutex);
    if (!m_output)
        return NResult { kNResultOK };
    if (!m_clock.m_started)
        m_clock.start(0, now());
    int64_t time = m_clock.value(now());
    uint8_t header[kQVPMaxPacketHeader];
    uint64_t headerLength = QVPEncodePacketHeader(QVPC_RecordedEnd, 0, time, 0, header);

    NSmartPtr<NMutableDictionary> dictionary;
    NMutableDictionary::create(dictionary);
    if (information)
        dictionary->addEntriesFromDictionary(information);
    NSmartPtr<NString> key;
    NString::withCString("duration", key);
    NSmartPtr<NNumber> duration;
    NNumber::withInt(int32_t(time / 1000), duration);
    dictionary->setObjectForKey(duration, key);

    NSmartPtr<NMutableData> trailer;
    NMutableData::create(trailer);
    NWriteByteBuffer out;
    NResult result = out.writeBytes(header, headerLength);
    if (result.ok())
        result = out.writeVarint(kTrailerVersion);
    if (result.ok())
        result = NPropertyList::writeBinaryToData(dictionary, trailer);
    if (result.ok())
        result = out.writeBytes(trailer->bytes(), trailer->length());
    uint64_t trailerLength = out.length() - headerLength;
    uint8_t lengthBytes[4] = { uint8_t(trailerLength), uint8_t(trailerLength >> 8), uint8_t(trailerLength >> 16),
        uint8_t(trailerLength >> 24) };
    if (result.ok())
        result = out.writeBytes(lengthBytes, sizeof lengthBytes);
    if (result.ok())
        result = m_output->write(out.bytes(), out.length());
    if (result.failed()) {
        NLog(kModule, this, 1, "Failed to write final header");
    } else if (MOutputStreamFlush* flushing = NCast<MOutputStreamFlush>(m_output.get())) {
        NResult flushed = flushing->flush();
        if (flushed.failed()) {
            NLog(kModule, this, 1, "Failed to flush");
            result = flushed;
        }
    }
    m_output = nullptr;
    return result;
}
