#include "bench/filetransfer/FileBenchViewer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/net/NSocketInputStream.h"
#include "ZuShared/net/NSocketOutputStream.h"
#include "ZuShared/net/NSocketPosix.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NVarint.h"
#include "ZuShared/stream/NWriteByteBuffer.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "bench/net/NetBenchSupport.h"
#include "filetransfer/QVPFileRecords.h"
#include "filetransfer/QVPFileServerShare.h"
#include "protocol/QVPChannelMessage.h"
#include "protocol/QVPCommand.h"
#include "protocol/QVPControlRecords.h"
#include "protocol/QVPServer.h"
#include "protocol/QVPServerParams.h"
#include "protocol/QVPVideoMessages.h"
#include "tests/support/QVPTestHost.h"
#include "transport/NCryptInputStream.h"
#include "transport/NCryptOutputStream.h"
#include "transport/QVPMultichannelFormat.h"

namespace {

const uint8_t kFileBenchKey[16] = { 0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09,
    0xcf, 0x4f, 0x3c };
// A streamed record's head: code, id, status and count fit in it.
constexpr uint64_t kRecordHead = 32;
// One data word in this many bytes is compared with the pattern.
constexpr uint64_t kCheckStride = 4096;
constexpr double kSetupSeconds = 10.0;
constexpr double kTransferSeconds = 300.0;

void appendVarint(std::vector<uint8_t>& out, int64_t value)
{
    uint8_t bytes[kNVarintMaxLength];
    size_t length = NVarintEncode(value, bytes);
    out.insert(out.end(), bytes, bytes + length);
}

std::vector<uint8_t> varintCommand(int64_t code, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> inner;
    appendVarint(inner, code);
    inner.insert(inner.end(), body.begin(), body.end());
    std::vector<uint8_t> out;
    appendVarint(out, int64_t(inner.size()));
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
}

size_t varintSize(int64_t value)
{
    uint8_t bytes[kNVarintMaxLength];
    return NVarintEncode(value, bytes);
}

bool checkPattern(uint64_t offset, const uint8_t* bytes, uint64_t length)
{
    uint64_t at = (offset + kCheckStride - 1) / kCheckStride * kCheckStride;
    for (; at + 8 <= offset + length; at += kCheckStride) {
        uint64_t word;
        std::memcpy(&word, bytes + (at - offset), 8);
        if (word != fileBenchWord(at))
            return false;
    }
    return true;
}

// The host's one share.
class FileBenchShareProvider : public NObject, public MQVPFileShareProvider {
    N_CLASS(FileBenchShareProvider, NObject, MQVPFileShareProvider)
public:
    explicit FileBenchShareProvider(const std::string& path)
    {
        NSmartPtr<NString> name;
        NString::withUTF8String("Bench", name);
        NSmartPtr<NString> folder;
        NString::withFileSystemRepresentation(path.c_str(), folder);
        NSmartPtr<QVPFileServerShare> share;
        QVPFileServerShare::create(name, folder, kQVPFileShareReadable | kQVPFileShareWritable, nullptr, share);
        NMutableArray::create(m_shares);
        if (share)
            m_shares->addObject(share);
    }
    void shareList(NSmartPtr<NArray>& out) override { out = m_shares.get(); }

private:
    NSmartPtr<NMutableArray> m_shares;
};

// Feeds the bytes of a channel through its message framing: begin(length)
// at each message, part(bytes, n) for its bytes, end() after its last byte.
// False for a length that is no varint or below 0.
template <class State, class Begin, class Part, class End>
bool splitMessages(State& state, const uint8_t* bytes, uint64_t length, Begin begin, Part part, End end)
{
    while (length) {
        if (!state.inMessage) {
            if (state.lengthShift > 63)
                return false;
            uint8_t byte = *bytes++;
            --length;
            state.lengthRaw |= uint64_t(byte & 0x7f) << state.lengthShift;
            state.lengthShift += 7;
            if (byte & 0x80)
                continue;
            int64_t size = NZigZagDecode(state.lengthRaw);
            state.lengthRaw = 0;
            state.lengthShift = 0;
            if (size < 0)
                return false;
            state.length = state.left = uint64_t(size);
            state.inMessage = true;
            begin(state.length);
            if (!state.left) {
                state.inMessage = false;
                end();
            }
            continue;
        }
        uint64_t take = length < state.left ? length : state.left;
        part(bytes, take);
        bytes += take;
        length -= take;
        state.left -= take;
        if (!state.left) {
            state.inMessage = false;
            end();
        }
    }
    return true;
}

} // namespace

uint64_t fileBenchWord(uint64_t offset)
{
    return (offset >> 3) * 0x9E3779B97F4A7C15ull ^ 0x0123456789ABCDEFull;
}

bool fileBenchWritePattern(const std::string& path, uint64_t size)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    std::vector<uint64_t> words((1 << 20) / 8);
    bool ok = true;
    for (uint64_t offset = 0; ok && offset < size; offset += words.size() * 8) {
        for (size_t i = 0; i < words.size(); ++i)
            words[i] = fileBenchWord(offset + i * 8);
        uint64_t length = size - offset < words.size() * 8 ? size - offset : words.size() * 8;
        ok = ::write(fd, words.data(), length) == ssize_t(length);
    }
    ok = ::close(fd) == 0 && ok;
    return ok;
}

FileBenchViewer::FileBenchViewer() = default;

FileBenchViewer::~FileBenchViewer()
{
    close();
}

std::string FileBenchViewer::failure()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_failure;
}

void FileBenchViewer::fail(const std::string& why)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_failure.empty())
        m_failure = why;
    m_done = true;
    m_changed.notify_all();
}

void FileBenchViewer::finish()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_ended = NTime::now();
    m_done = true;
    m_changed.notify_all();
}

bool FileBenchViewer::waitForEnd(double seconds)
{
    auto done = [this] {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_done;
    };
    if (m_options.video) {
        NMainRunLoop::shared()->runUntil(done, seconds);
    } else {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return m_done; });
    }
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_done && m_failure.empty())
        m_failure = "timed out";
    return m_failure.empty();
}

bool FileBenchViewer::open(const Options& options)
{
    m_options = options;
    int fds[2] = { -1, -1 };
    if (!netBenchLoopbackPair(fds)) {
        fail("no loopback pair");
        return false;
    }
    m_fd = fds[0];
    NSmartPtr<NSocketPosix> viewerSocket = NMakeObject<NSocketPosix>(fds[0], 6);
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    NSmartPtr<NSocketPosix> hostSocket = NMakeObject<NSocketPosix>(fds[1], 6);
    NSmartPtr<NSocketInputStream> hostIn;
    NSmartPtr<NSocketOutputStream> hostOut;
    NSocketInputStream::create(hostSocket, hostIn);
    NSocketOutputStream::create(hostSocket, hostOut);

    QVPTestHostOptions hostOptions;
    hostOptions.pingTimeout = 600;
    hostOptions.stopDelay = 0.05;
    if (options.encrypted)
        hostOptions.cryptKey.assign(kFileBenchKey, kFileBenchKey + sizeof kFileBenchKey);
    m_host = NMakeObject<QVPTestHost>(hostOptions);
    NSmartPtr<FileBenchShareProvider> provider = NMakeObject<FileBenchShareProvider>(options.share);
    m_host->m_configureParams = [provider](QVPServerParams* params) { params->setFileShareProvider(provider.get()); };
    if (m_host->serve(hostIn, hostOut).failed()) {
        fail("no server");
        return false;
    }
    m_host->server(m_server);

    const char version[] = "QVP001.004.000";
    std::vector<uint8_t> hello = { 0, 0, uint8_t(sizeof version), 0 };
    hello.insert(hello.end(), version, version + sizeof version);
    std::vector<uint8_t> answer(hello.size());
    if (!rawWrite(hello) || !rawRead(answer.data(), answer.size()) || answer[0] != QVPCmd_ServerHello) {
        fail("no hello answer");
        return false;
    }
    // Authentication is taken as done; encryption is started for real.
    m_server->setAdmissionForTesting(true, !options.encrypted, false);

    NSmartPtr<NSocketInputStream> in;
    NSmartPtr<NSocketOutputStream> out;
    NSocketInputStream::create(viewerSocket, in);
    NSocketOutputStream::create(viewerSocket, out);
    m_in = in.get();
    m_out = out.get();
    if (options.encrypted && !startEncryption(hostOptions.cryptKey))
        return false;
    std::vector<uint8_t> multichannel = varintCommand(QVPCmd_StartMultichannel, {});
    if (m_out->write(multichannel.data(), multichannel.size()).failed()) {
        fail("StartMultichannel not written");
        return false;
    }
    m_reader = std::thread([this] { readerLoop(); });
    // The video channel is asked for first, as a viewer opens it before a
    // transfer: its packets then go before the file channel's.
    if (options.video && !openChannel(kVideoChannel, "VIDEO"))
        return false;
    if (!openChannel(kFileChannel, "FILE"))
        return false;
    return !options.video || startVideo();
}

void FileBenchViewer::close()
{
    if (m_reader.joinable()) {
        m_stop.store(true);
        ::shutdown(m_fd, SHUT_RDWR);
        m_reader.join();
    }
    if (m_host)
        m_host->close();
    if (m_in)
        m_in->close();
    if (m_out)
        m_out->close();
    m_in = nullptr;
    m_out = nullptr;
    m_server = nullptr;
    m_host = nullptr;
}

bool FileBenchViewer::rawWrite(const std::vector<uint8_t>& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        pollfd watch { m_fd, POLLOUT, 0 };
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (::poll(&watch, 1, int(kSetupSeconds * 1000)) <= 0)
            return false;
    }
    return true;
}

bool FileBenchViewer::rawRead(uint8_t* out, size_t length)
{
    size_t got = 0;
    while (got < length) {
        ssize_t n = ::recv(m_fd, out + got, length - got, 0);
        if (n > 0) {
            got += size_t(n);
            continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR))
            return false;
        pollfd watch { m_fd, POLLIN, 0 };
        if (::poll(&watch, 1, int(kSetupSeconds * 1000)) <= 0)
            return false;
    }
    return true;
}

bool FileBenchViewer::rawReadCommand(int64_t& type, std::vector<uint8_t>& body)
{
    // The length byte by byte: nothing behind the command may be taken, as
    // it may be encrypted.
    uint8_t lengthBytes[kNVarintMaxLength];
    int64_t length = -1;
    for (size_t i = 0; i < sizeof lengthBytes && length < 0; ++i) {
        if (!rawRead(lengthBytes + i, 1))
            return false;
        NByteReader reader { lengthBytes, i + 1, 0 };
        if (reader.readVarint(&length).failed())
            length = -1;
    }
    if (length <= 0 || length > 65536)
        return false;
    std::vector<uint8_t> message(static_cast<size_t>(length));
    if (!rawRead(message.data(), message.size()))
        return false;
    NByteReader reader { message.data(), message.size(), 0 };
    if (reader.readVarint(&type).failed())
        return false;
    body.assign(message.begin() + long(reader.m_position), message.end());
    return true;
}

bool FileBenchViewer::startEncryption(const std::vector<uint8_t>& key)
{
    QVPCmdStartEncryption request;
    request.m_mode = QVPCmdStartEncryption::kModeAES;
    NWriteByteBuffer body;
    (void)request.encode(body);
    int64_t type = 0;
    std::vector<uint8_t> answer;
    if (!rawWrite(varintCommand(QVPCmd_StartEncryption, std::vector<uint8_t>(body.bytes(), body.bytes() + body.length())))
        || !rawReadCommand(type, answer) || type != QVPCmd_EncryptionStarted) {
        fail("no answer to StartEncryption");
        return false;
    }
    QVPCmdEncryptionStarted started;
    NByteReader reader { answer.data(), answer.size(), 0 };
    if (started.decode(reader).failed() || started.m_status != 0) {
        fail("encryption refused");
        return false;
    }
    NSmartPtr<NData> keyData;
    NData::withBytes(key.data(), key.size(), keyData);
    NSmartPtr<NCryptInputStream> in = NMakeObject<NCryptInputStream>(m_in.get());
    NSmartPtr<NCryptOutputStream> out = NMakeObject<NCryptOutputStream>(m_out.get());
    if (in->setKey(keyData).failed() || out->setKey(keyData).failed()) {
        fail("key refused");
        return false;
    }
    out->enableWriteBehind();
    m_in = in.get();
    m_out = out.get();
    return true;
}

bool FileBenchViewer::openChannel(int64_t channel, const char* name)
{
    std::vector<uint8_t> body;
    appendVarint(body, channel);
    appendVarint(body, int64_t(std::strlen(name)));
    body.insert(body.end(), name, name + std::strlen(name));
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_mode = Mode::None;
        m_done = false;
    }
    if (!sendCommand(QVPCmd_OpenChannel, body))
        return false;
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait_for(lock, std::chrono::duration<double>(kSetupSeconds),
        [&] { return m_done || m_opened.count(channel); });
    if (!m_opened.count(channel) || m_opened[channel] != 0) {
        if (m_failure.empty())
            m_failure = std::string("channel ") + name + " not opened";
        return false;
    }
    return true;
}

bool FileBenchViewer::startVideo()
{
    QVPVideoMessageFrameAck ack(0, 0, 0);
    QVPChannelMessageBuffer buffer;
    if (buffer.encode(&ack).failed()) {
        fail("no acknowledgement");
        return false;
    }
    m_videoAck.clear();
    appendVarint(m_videoAck, int64_t(buffer.length()));
    m_videoAck.insert(m_videoAck.end(), buffer.bytes(), buffer.bytes() + buffer.length());

    QVPVideoMessageClientInfo info;
    info.m_codecs.append(kQVPVideoCodecH264);
    info.m_h264 = QVPVideoCodecLimits { 0, 0, 1920, 1080, 0 };
    bool sent = buffer.encode(&info).ok() && sendMessage(kVideoChannel, buffer.bytes(), buffer.length());
    const int64_t codecs[] = { kQVPVideoCodecH264 };
    NGrowableArray<int64_t> list = QVPVideoMakeList(codecs, 1);
    QVPVideoMessageStartVideo start(1, NIntRect { 0, 0, 1920, 1080 }, NIntSize { 1920, 1080 }, 0, list,
        QVPVideoCodecLimits { 0, 0, 1920, 1080, 0 }, QVPVideoCodecLimits {});
    list.freeStorage();
    sent = sent && buffer.encode(&start).ok() && sendMessage(kVideoChannel, buffer.bytes(), buffer.length());
    if (!sent) {
        fail("video not started");
        return false;
    }
    NMainRunLoop::shared()->runUntil([this] { return videoFrames() > 0; }, kSetupSeconds);
    if (videoFrames() == 0) {
        fail("no video frame");
        return false;
    }
    return true;
}

bool FileBenchViewer::sendPacket(uint8_t type, int64_t channel, const uint8_t* payload, uint64_t length)
{
    uint8_t header[kQVPMaxPacketHeader];
    uint64_t headerLength = QVPEncodePacketHeader(type, channel, 0, length, header);
    std::lock_guard<std::mutex> lock(m_writeLock);
    m_writeBuffer.assign(header, header + headerLength);
    m_writeBuffer.insert(m_writeBuffer.end(), payload, payload + length);
    return m_out && m_out->write(m_writeBuffer.data(), m_writeBuffer.size()).ok();
}

bool FileBenchViewer::sendMessage(int64_t channel, const uint8_t* message, uint64_t length)
{
    std::vector<uint8_t> framed;
    appendVarint(framed, int64_t(length));
    framed.insert(framed.end(), message, message + length);
    return sendPacket(QVPC_ChannelData, channel, framed.data(), framed.size());
}

bool FileBenchViewer::sendRecord(QVPFileRecord& record)
{
    NWriteByteBuffer writer;
    if (record.write(writer).failed() || !sendMessage(kFileChannel, writer.bytes(), writer.length())) {
        fail("record not sent");
        return false;
    }
    return true;
}

bool FileBenchViewer::sendCommand(int64_t code, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> command = varintCommand(code, body);
    if (!sendPacket(QVPC_ChannelData, 0, command.data(), command.size())) {
        fail("command not sent");
        return false;
    }
    return true;
}

void FileBenchViewer::readerLoop()
{
    std::vector<uint8_t> buffer(256 << 10);
    while (!m_stop.load()) {
        uint64_t got = 0;
        NResult read = m_in->read(buffer.data(), buffer.size(), &got);
        if (got)
            feed(buffer.data(), got);
        maybeSendAck();
        if (got)
            continue;
        if (read.ok() || read.m_code == kNResultSocketEmpty) {
            NResult waited = m_in->wait(0.02);
            if (waited.ok() || waited.m_code == kNResultSocketEmpty || waited.m_code == kNResultTimeout)
                continue;
            read = waited;
        }
        if (!m_stop.load())
            fail("the connection ended: " + std::to_string(read.m_code));
        return;
    }
}

void FileBenchViewer::maybeSendAck()
{
    if (m_ackInterval <= 0)
        return;
    int64_t now = NTime::now();
    if (now - m_lastAck < m_ackInterval)
        return;
    m_lastAck = now;
    uint32_t values[3] = { uint32_t(m_bytesReceived), uint32_t(m_lastDataTime), uint32_t(now) };
    uint8_t payload[12];
    for (int i = 0; i < 3; ++i) {
        for (int b = 0; b < 4; ++b)
            payload[i * 4 + b] = uint8_t(values[i] >> (8 * b));
    }
    (void)sendPacket(QVPC_Ack, 0, payload, sizeof payload);
}

void FileBenchViewer::feed(const uint8_t* bytes, uint64_t length)
{
    while (length) {
        if (!m_inPayload) {
            if (m_headFill == sizeof m_head) {
                fail("bad packet header");
                return;
            }
            m_head[m_headFill++] = *bytes++;
            --length;
            NByteReader reader { m_head, m_headFill, 1 };
            int64_t channel = 0;
            int64_t time = 0;
            int64_t size = 0;
            if (m_headFill < 2 || reader.readVarint(&channel).failed()
                || (m_head[0] >= QVPC_RecordedChannelData && reader.readVarint(&time).failed())
                || reader.readVarint(&size).failed())
                continue;
            if (size < 0) {
                fail("bad packet length");
                return;
            }
            m_packetType = m_head[0];
            m_packetChannel = channel;
            m_payloadLeft = uint64_t(size);
            m_headFill = 0;
            m_inPayload = true;
            packetBegin();
        }
        uint64_t take = length < m_payloadLeft ? length : m_payloadLeft;
        if (take)
            packetBytes(bytes, take);
        bytes += take;
        length -= take;
        m_payloadLeft -= take;
        if (!m_payloadLeft) {
            m_inPayload = false;
            packetEnd();
        }
    }
}

void FileBenchViewer::packetBegin()
{
    if (m_packetType != QVPC_ChannelData && m_packetType != QVPC_RecordedChannelData)
        m_control.clear();
}

void FileBenchViewer::packetBytes(const uint8_t* bytes, uint64_t length)
{
    if (m_packetType != QVPC_ChannelData && m_packetType != QVPC_RecordedChannelData) {
        m_control.insert(m_control.end(), bytes, bytes + length);
        return;
    }
    m_bytesReceived += length;
    if (m_packetChannel == 0)
        channelZeroBytes(bytes, length);
    else if (m_packetChannel == kFileChannel)
        fileBytes(bytes, length);
    else if (m_packetChannel == kVideoChannel)
        videoBytes(bytes, length);
}

void FileBenchViewer::packetEnd()
{
    if (m_packetType == QVPC_ChannelData || m_packetType == QVPC_RecordedChannelData) {
        m_lastDataTime = NTime::now();
        return;
    }
    controlPacket(m_packetType, m_control);
}

void FileBenchViewer::controlPacket(uint8_t type, const std::vector<uint8_t>& payload)
{
    if (type != QVPC_AckRequest)
        return;
    NByteReader reader { payload.data(), payload.size(), 0 };
    int64_t interval = 0;
    if (reader.readVarint(&interval).failed())
        return;
    m_ackInterval = interval == -1 ? 0 : interval;
}

void FileBenchViewer::channelZeroBytes(const uint8_t* bytes, uint64_t length)
{
    m_channelZero.insert(m_channelZero.end(), bytes, bytes + length);
    uint64_t used = 0;
    for (;;) {
        NByteReader reader { m_channelZero.data(), m_channelZero.size(), used };
        int64_t size = 0;
        if (reader.readVarint(&size).failed() || size < 0 || reader.m_length - reader.m_position < uint64_t(size))
            break;
        uint64_t end = reader.m_position + uint64_t(size);
        NByteReader message { m_channelZero.data(), end, reader.m_position };
        used = end;
        int64_t type = 0;
        if (message.readVarint(&type).failed())
            continue;
        if (type == QVPCmd_Ping) {
            (void)sendCommand(QVPCmd_Pong, {});
        } else if (type == QVPCmd_OpenChannelResult) {
            int64_t channel = 0;
            int64_t status = 0;
            if (message.readVarint(&channel).ok() && message.readVarint(&status).ok()) {
                std::lock_guard<std::mutex> lock(m_lock);
                m_opened[channel] = status;
                m_changed.notify_all();
            }
        } else if (type == QVPCmd_Error) {
            fail("the server sent an error");
        }
    }
    m_channelZero.erase(m_channelZero.begin(), m_channelZero.begin() + long(used));
}

void FileBenchViewer::videoBytes(const uint8_t* bytes, uint64_t length)
{
    bool framed = splitMessages(
        m_videoMessage, bytes, length, [this](uint64_t) { m_videoHeadFill = 0; },
        [this](const uint8_t* part, uint64_t n) {
            while (n-- && m_videoHeadFill < sizeof m_videoHead)
                m_videoHead[m_videoHeadFill++] = *part++;
        },
        [this] {
            // Field 0 of a frame data message is its type, 7.
            if (m_videoHeadFill < 2 || m_videoHead[1] != kQVPVideoFrameData * 2)
                return;
            ++m_videoFrames;
            (void)sendPacket(QVPC_ChannelData, kVideoChannel, m_videoAck.data(), m_videoAck.size());
        });
    if (!framed)
        fail("bad video message length");
}

void FileBenchViewer::fileBytes(const uint8_t* bytes, uint64_t length)
{
    bool framed = splitMessages(
        m_fileMessage, bytes, length,
        [this](uint64_t) {
            m_record.clear();
            m_recordStreams = false;
        },
        [this](const uint8_t* part, uint64_t n) {
            if (m_recordStreams) {
                fileData(part, n);
                return;
            }
            uint64_t head = m_fileMessage.length < kRecordHead ? m_fileMessage.length : kRecordHead;
            if (m_record.size() < head) {
                uint64_t take = head - m_record.size() < n ? head - m_record.size() : n;
                m_record.insert(m_record.end(), part, part + take);
                part += take;
                n -= take;
                if (m_record.size() == head)
                    fileRecordHead();
            }
            if (!n)
                return;
            if (m_recordStreams)
                fileData(part, n);
            else
                m_record.insert(m_record.end(), part, part + n);
        },
        [this] { fileRecordEnd(); });
    if (!framed)
        fail("bad file message length");
}

void FileBenchViewer::fileRecordHead()
{
    uint8_t code = m_record[0];
    if (m_fileMessage.length <= kRecordHead
        || (code != kQVPFileMessage_FileData && code != kQVPFileMessage_ReadFileReply))
        return;
    NByteReader reader { m_record.data(), m_record.size(), 1 };
    int64_t id = 0;
    int32_t status = 0;
    int64_t count = 0;
    NResult read = reader.readVarint(&id);
    if (read.ok() && code == kQVPFileMessage_ReadFileReply)
        read = QVPFileCoding::readInt32(reader, status);
    if (read.ok())
        read = reader.readVarint(&count);
    if (read.failed() || count < 0 || uint64_t(count) != m_fileMessage.length - reader.m_position) {
        fail("bad data record");
        return;
    }
    m_recordStreams = true;
    fileDataBegin(code, id, status, uint64_t(count));
    if (reader.m_position < m_record.size())
        fileData(m_record.data() + reader.m_position, m_record.size() - reader.m_position);
}

void FileBenchViewer::fileRecordEnd()
{
    if (m_recordStreams) {
        fileDataEnd();
        return;
    }
    if (!m_record.empty())
        fileSmallRecord(m_record.data(), m_record.size());
}

void FileBenchViewer::fileSmallRecord(const uint8_t* bytes, uint64_t length)
{
    uint8_t code = bytes[0];
    NByteReader reader { bytes, length, 1 };
    int64_t id = 0;
    if (reader.readVarint(&id).failed()) {
        fail("record without an id");
        return;
    }
    switch (code) {
    case kQVPFileMessage_ReadFileReply: {
        QVPFileMessage_ReadFileReply reply(id);
        if (reply.decode(reader).failed()) {
            fail("bad ReadFileReply");
            return;
        }
        fileDataBegin(code, id, reply.m_status, reply.m_length);
        fileData(reply.m_data, reply.m_length);
        fileDataEnd();
        return;
    }
    case kQVPFileMessage_FileData: {
        QVPFileMessage_FileData data(id);
        if (data.decode(reader).failed()) {
            fail("bad FileData");
            return;
        }
        fileDataBegin(code, id, 0, data.m_length);
        fileData(data.m_data, data.m_length);
        fileDataEnd();
        return;
    }
    default:
        break;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    if (id != m_id || m_mode == Mode::None)
        return;
    switch (code) {
    case kQVPFileMessage_OpenFileReply: {
        QVPFileMessage_OpenFileReply reply(id);
        if (m_mode != Mode::Open || reply.decode(reader).failed() || reply.m_status != 0) {
            m_failure = "open failed";
        } else {
            m_handle = reply.m_handle;
            m_size = uint64_t(reply.m_size);
        }
        m_done = true;
        break;
    }
    case kQVPFileMessage_CreateItem: {
        QVPFileMessage_CreateItem item(id);
        if (m_mode != Mode::Send || item.decode(reader).failed() || item.m_kind != kQVPFileCreateFile
            || uint64_t(item.m_size) != m_size) {
            m_failure = "unexpected item";
            m_done = true;
        }
        m_received = 0;
        break;
    }
    case kQVPFileMessage_SessionFinish:
        if (m_mode != Mode::Send || m_received != m_size)
            m_failure = "the session ended early";
        m_ended = NTime::now();
        m_done = true;
        break;
    case kQVPFileMessage_Status: {
        QVPFileMessage_Status status(id);
        if (status.decode(reader).failed() || m_mode != Mode::Receive || status.m_status != 0)
            m_failure = "status " + std::to_string(status.m_status);
        m_ended = NTime::now();
        m_done = true;
        break;
    }
    default:
        break;
    }
    m_changed.notify_all();
}

void FileBenchViewer::fileDataBegin(uint8_t code, int64_t id, int32_t status, uint64_t count)
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_dataLeft = count;
    if (code == kQVPFileMessage_FileData) {
        if (m_mode != Mode::Send || id != m_id) {
            m_failure = "data of no session";
            m_done = true;
            m_changed.notify_all();
        }
        m_dataOffset = m_received;
        return;
    }
    if (m_mode != Mode::Read || status != 0 || m_requested.empty()) {
        m_failure = "read failed: " + std::to_string(status);
        m_done = true;
        m_changed.notify_all();
        return;
    }
    m_dataOffset = m_requested.front();
    uint64_t expected = m_size - m_dataOffset < m_chunk ? m_size - m_dataOffset : m_chunk;
    if (count != expected) {
        m_failure = "short read";
        m_done = true;
        m_changed.notify_all();
    }
}

void FileBenchViewer::fileData(const uint8_t* bytes, uint64_t length)
{
    if (!checkPattern(m_dataOffset, bytes, length)) {
        fail("the data differs near offset " + std::to_string(m_dataOffset));
        m_dataOffset += length;
        return;
    }
    m_dataOffset += length;
    m_received += length;
}

void FileBenchViewer::fileDataEnd()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_mode != Mode::Read || m_done)
        return;
    m_requested.pop_front();
    issueReads();
    if (m_received == m_size && m_requested.empty()) {
        m_ended = NTime::now();
        m_done = true;
        m_changed.notify_all();
    }
}

void FileBenchViewer::issueReads()
{
    while (int(m_requested.size()) < m_outstandingLimit && m_nextOffset < m_size) {
        QVPFileMessage_ReadFile request(m_nextId++);
        request.m_handle = m_handle;
        request.m_offset = int64_t(m_nextOffset);
        request.m_count = int64_t(m_chunk);
        m_requested.push_back(m_nextOffset);
        m_nextOffset += m_chunk;
        NWriteByteBuffer writer;
        if (request.write(writer).failed() || !sendMessage(kFileChannel, writer.bytes(), writer.length())) {
            m_failure = "request not sent";
            m_done = true;
            m_changed.notify_all();
            return;
        }
    }
}

bool FileBenchViewer::sendSession(const std::string& path, uint64_t size, double& seconds)
{
    int64_t id;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_mode = Mode::Send;
        id = m_id = m_nextId++;
        m_size = size;
        m_received = 0;
        m_done = false;
        m_failure.clear();
        m_started = NTime::now();
    }
    QVPFileMessage_StartSend start(id);
    NMutableArray::create(start.m_paths);
    NSmartPtr<NString> pathString;
    NString::withFileSystemRepresentation(path.c_str(), pathString);
    start.m_paths->addObject(pathString);
    bool ok = sendRecord(start) && waitForEnd(kTransferSeconds);
    std::lock_guard<std::mutex> lock(m_lock);
    m_mode = Mode::None;
    seconds = double(m_ended - m_started) / 1e6;
    return ok;
}

bool FileBenchViewer::readFile(const std::string& path, uint64_t size, uint64_t chunk, int outstanding,
    double& seconds)
{
    int64_t id;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_mode = Mode::Open;
        id = m_id = m_nextId++;
        m_done = false;
        m_failure.clear();
    }
    QVPFileMessage_OpenFile openFile(id);
    openFile.m_access = 1;
    NString::withFileSystemRepresentation(path.c_str(), openFile.m_path);
    if (!sendRecord(openFile) || !waitForEnd(kSetupSeconds))
        return false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_size != size) {
            m_failure = "the file has another size";
            return false;
        }
        m_mode = Mode::Read;
        m_id = -1;
        m_chunk = chunk;
        m_outstandingLimit = outstanding;
        m_nextOffset = 0;
        m_requested.clear();
        m_received = 0;
        m_done = false;
        m_started = NTime::now();
        issueReads();
    }
    bool ok = waitForEnd(kTransferSeconds);
    int32_t handle;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_mode = Mode::None;
        seconds = double(m_ended - m_started) / 1e6;
        handle = m_handle;
    }
    std::vector<uint8_t> close = { kQVPFileMessage_CloseFile };
    appendVarint(close, m_nextId++);
    for (int b = 0; b < 4; ++b)
        close.push_back(uint8_t(uint32_t(handle) >> (8 * b)));
    return sendMessage(kFileChannel, close.data(), close.size()) && ok;
}

bool FileBenchViewer::receiveSession(const std::string& folder, const std::string& name, const std::string& source,
    uint64_t size, double& seconds)
{
    int fd = ::open(source.c_str(), O_RDONLY);
    if (fd < 0) {
        fail("no source file");
        return false;
    }
    int64_t id;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_mode = Mode::Receive;
        id = m_id = m_nextId++;
        m_done = false;
        m_failure.clear();
        m_started = NTime::now();
    }
    QVPFileMessage_Path start(kQVPFileMessage_StartReceive, id);
    NString::withFileSystemRepresentation(folder.c_str(), start.m_path);
    QVPFileMessage_CreateItem item(id);
    item.m_kind = kQVPFileCreateFile;
    NString::withFileSystemRepresentation(name.c_str(), item.m_name);
    item.m_size = int64_t(size);
    bool ok = sendRecord(start) && sendRecord(item);

    // Each data record is the whole payload of one packet: the most data
    // whose framed record still fits in one.
    auto framedSize = [id](uint64_t n) {
        uint64_t record = 1 + varintSize(id) + varintSize(int64_t(n)) + n;
        return varintSize(int64_t(record)) + record;
    };
    uint64_t chunk = kQVPMaxDataPacketPayload;
    while (framedSize(chunk) > kQVPMaxDataPacketPayload)
        --chunk;
    // The source is read ahead on a thread of its own, so that reading the
    // file does not take turns with encrypting the packets on this one. Each
    // side wakes the other only when it waits.
    constexpr uint64_t kAhead = 8;
    struct Packet {
        std::vector<uint8_t> bytes;
        uint64_t length = 0;
    };
    std::vector<Packet> ring(kAhead);
    for (Packet& slot : ring)
        slot.bytes.resize(kQVPMaxPacketHeader + kQVPMaxDataPacketPayload);
    const uint64_t count = (size + chunk - 1) / chunk;
    std::mutex ringLock;
    std::condition_variable ringChanged;
    uint64_t filled = 0;
    uint64_t taken = 0;
    bool readerWaits = false;
    bool senderWaits = false;
    bool readFailed = false;
    bool stop = false;
    std::thread reader([&] {
        for (uint64_t i = 0; i < count; ++i) {
            {
                std::unique_lock<std::mutex> lock(ringLock);
                if (!stop && i - taken >= kAhead) {
                    readerWaits = true;
                    ringChanged.wait(lock, [&] { return stop || i - taken <= kAhead / 2; });
                    readerWaits = false;
                }
                if (stop)
                    return;
            }
            Packet& slot = ring[i % kAhead];
            uint64_t offset = i * chunk;
            uint64_t n = size - offset < chunk ? size - offset : chunk;
            uint64_t record = 1 + varintSize(id) + varintSize(int64_t(n)) + n;
            uint8_t* packet = slot.bytes.data();
            uint64_t at = QVPEncodePacketHeader(QVPC_ChannelData, kFileChannel, 0, framedSize(n), packet);
            at += NVarintEncode(int64_t(record), packet + at);
            packet[at++] = kQVPFileMessage_FileData;
            at += NVarintEncode(id, packet + at);
            at += NVarintEncode(int64_t(n), packet + at);
            bool read = ::pread(fd, packet + at, n, off_t(offset)) == ssize_t(n);
            slot.length = at + n;
            std::lock_guard<std::mutex> lock(ringLock);
            if (read)
                filled = i + 1;
            else
                readFailed = true;
            if (senderWaits || !read)
                ringChanged.notify_all();
            if (!read)
                return;
        }
    });
    for (uint64_t i = 0; ok && i < count; ++i) {
        {
            std::unique_lock<std::mutex> lock(ringLock);
            if (filled <= i && !readFailed) {
                senderWaits = true;
                ringChanged.wait(lock, [&] { return readFailed || filled > i; });
                senderWaits = false;
            }
            if (filled <= i) {
                fail("source read failed");
                ok = false;
                break;
            }
        }
        const Packet& slot = ring[i % kAhead];
        {
            std::lock_guard<std::mutex> lock(m_writeLock);
            ok = m_out->write(slot.bytes.data(), slot.length).ok();
        }
        if (!ok)
            fail("data not sent");
        std::lock_guard<std::mutex> lock(ringLock);
        taken = i + 1;
        if (readerWaits && filled - taken <= kAhead / 2)
            ringChanged.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(ringLock);
        stop = true;
        ringChanged.notify_all();
    }
    reader.join();
    ::close(fd);
    QVPFileMessage_Empty finish(kQVPFileMessage_SessionFinish, id);
    ok = ok && sendRecord(finish) && waitForEnd(kTransferSeconds);
    std::lock_guard<std::mutex> lock(m_lock);
    m_mode = Mode::None;
    seconds = double(m_ended - m_started) / 1e6;
    return ok;
}
