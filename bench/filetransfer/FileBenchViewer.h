#pragma once

// The in-process viewer of the file-transfer benchmarks: the viewer's end of
// a loopback TCP connection to a protocol server that the test host serves.
// It speaks the wire as a viewer does (hello, stream encryption, multichannel
// packets, a FILE channel and optionally a VIDEO channel) and stays lean, so
// that the host's side sets the pace: data records are parsed as they
// stream in, never gathered, and data is checked at sampled offsets against
// the source file's pattern rather than copied.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/object/NSmartPtr.h"

class NInputStream;
class NOutputStream;
class QVPFileRecord;
class QVPServer;
class QVPTestHost;

// The 64-bit word at a multiple of 8 of the source file.
uint64_t fileBenchWord(uint64_t offset);
// Writes `size` bytes of the pattern to a new file: false on failure.
bool fileBenchWritePattern(const std::string& path, uint64_t size);

class FileBenchViewer {
public:
    static constexpr int64_t kVideoChannel = 3;
    static constexpr int64_t kFileChannel = 5;

    struct Options {
        bool encrypted = false;
        // Also opens a video channel on the same connection and acknowledges
        // every frame (the caller pumps the main run loop, where the
        // virtual Mac's scene is drawn).
        bool video = false;
        // The one share of the host (readable and writable).
        std::string share;
    };

    FileBenchViewer();
    ~FileBenchViewer();
    FileBenchViewer(const FileBenchViewer&) = delete;
    FileBenchViewer& operator=(const FileBenchViewer&) = delete;

    // Serves a new protocol server and brings the connection up to open
    // channels: false with failure() telling why.
    bool open(const Options& options);
    void close();

    // Each transfer answers false with failure() set when something went
    // wrong; `seconds` is the time from the first request written to the
    // last answer parsed, measured by the viewer's reader.
    // A send session of one file of `size` bytes.
    bool sendSession(const std::string& path, uint64_t size, double& seconds);
    // The file read with ReadFile requests of `chunk` bytes, `outstanding`
    // of them in flight.
    bool readFile(const std::string& path, uint64_t size, uint64_t chunk, int outstanding, double& seconds);
    // A receive session into `folder` of a new file `name`, its bytes read
    // from `source`.
    bool receiveSession(const std::string& folder, const std::string& name, const std::string& source,
        uint64_t size, double& seconds);

    int64_t videoFrames() const { return m_videoFrames.load(); }
    std::string failure();

private:
    enum class Mode { None, Open, Send, Read, Receive };

    // The raw phase, before packets: blocking reads and writes of the fd.
    bool rawWrite(const std::vector<uint8_t>& bytes);
    bool rawRead(uint8_t* out, size_t length);
    bool rawReadCommand(int64_t& type, std::vector<uint8_t>& body);
    bool startEncryption(const std::vector<uint8_t>& key);
    bool openChannel(int64_t channel, const char* name);
    bool startVideo();

    // Packets, written whole under m_writeLock from any thread.
    bool sendPacket(uint8_t type, int64_t channel, const uint8_t* payload, uint64_t length);
    bool sendMessage(int64_t channel, const uint8_t* message, uint64_t length);
    bool sendRecord(QVPFileRecord& record);
    bool sendCommand(int64_t code, const std::vector<uint8_t>& body);

    // The reader thread and the stream parsers it drives.
    void readerLoop();
    void maybeSendAck();
    void feed(const uint8_t* bytes, uint64_t length);
    void packetBegin();
    void packetBytes(const uint8_t* bytes, uint64_t length);
    void packetEnd();
    void controlPacket(uint8_t type, const std::vector<uint8_t>& payload);
    void channelZeroBytes(const uint8_t* bytes, uint64_t length);
    void videoBytes(const uint8_t* bytes, uint64_t length);
    void fileBytes(const uint8_t* bytes, uint64_t length);
    void fileRecordHead();
    void fileRecordEnd();
    void fileSmallRecord(const uint8_t* bytes, uint64_t length);
    void fileDataBegin(uint8_t code, int64_t id, int32_t status, uint64_t count);
    void fileData(const uint8_t* bytes, uint64_t length);
    void fileDataEnd();
    void issueReads();
    void fail(const std::string& why);
    void finish();
    // Waits for the transfer's end (pumping the main run loop when video
    // runs): false on failure or after `seconds`.
    bool waitForEnd(double seconds);

    Options m_options;
    int m_fd = -1;
    NSmartPtr<QVPTestHost> m_host;
    NSmartPtr<QVPServer> m_server;
    NSmartPtr<NInputStream> m_in;
    NSmartPtr<NOutputStream> m_out;
    std::mutex m_writeLock;
    std::vector<uint8_t> m_writeBuffer;
    std::thread m_reader;
    std::atomic<bool> m_stop { false };

    // Packet parsing (reader thread only).
    uint8_t m_head[40];
    uint64_t m_headFill = 0;
    bool m_inPayload = false;
    uint8_t m_packetType = 0;
    int64_t m_packetChannel = 0;
    uint64_t m_payloadLeft = 0;
    std::vector<uint8_t> m_control;
    std::vector<uint8_t> m_channelZero;
    // Acknowledgements the host asked for.
    int64_t m_ackInterval = 0;
    int64_t m_lastAck = 0;
    uint64_t m_bytesReceived = 0;
    int64_t m_lastDataTime = 0;

    // A channel's messages: a varint length, then that many bytes.
    struct MessageState {
        uint64_t lengthRaw = 0;
        int lengthShift = 0;
        bool inMessage = false;
        uint64_t length = 0;
        uint64_t left = 0;
    };
    MessageState m_videoMessage;
    uint8_t m_videoHead[2] = {};
    uint64_t m_videoHeadFill = 0;
    std::vector<uint8_t> m_videoAck;
    std::atomic<int64_t> m_videoFrames { 0 };

    MessageState m_fileMessage;
    // The record gathered so far: whole for small records, only the head
    // for records whose data streams.
    std::vector<uint8_t> m_record;
    bool m_recordStreams = false;
    uint64_t m_dataLeft = 0;
    uint64_t m_dataOffset = 0;
    uint64_t m_checkSkipped = 0;

    // The transfer, guarded by m_lock.
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<int64_t, int64_t> m_opened;
    Mode m_mode = Mode::None;
    int64_t m_id = 0;
    int64_t m_nextId = 100;
    uint64_t m_size = 0;
    uint64_t m_received = 0;
    bool m_done = false;
    std::string m_failure;
    int64_t m_started = 0;
    int64_t m_ended = 0;
    int32_t m_handle = 0;
    uint64_t m_chunk = 0;
    int m_outstandingLimit = 0;
    uint64_t m_nextOffset = 0;
    std::deque<uint64_t> m_requested;
};
