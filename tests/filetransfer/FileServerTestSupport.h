#pragma once

// Helpers of the file-channel tests: hex bytes, records to bytes and back,
// a share provider, and a file server whose channel writes into memory.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NDataOutputStream.h"
#include "ZuShared/stream/NWriteByteBuffer.h"
#include "ZuShared/text/NString.h"
#include "filetransfer/QVPFileRecords.h"
#include "filetransfer/QVPFileServer.h"
#include "filetransfer/QVPFileServerShare.h"

namespace filerecordtest {

using Bytes = std::vector<uint8_t>;

inline Bytes hexBytes(const std::string& hex)
{
    Bytes out;
    std::string digits;
    for (char c : hex) {
        if (c != ' ')
            digits += c;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string hexOf(const uint8_t* bytes, uint64_t length)
{
    std::string out;
    char digits[4];
    for (uint64_t i = 0; i < length; ++i) {
        std::snprintf(digits, sizeof(digits), "%s%02x", i ? " " : "", bytes[i]);
        out += digits;
    }
    return out;
}

inline std::string hexOf(const Bytes& bytes)
{
    return hexOf(bytes.data(), bytes.size());
}

// The whole record: code, id, body.
inline Bytes recordBytes(QVPFileRecord& record)
{
    NWriteByteBuffer writer;
    EXPECT_EQ(record.write(writer).m_code, 0);
    return Bytes(writer.bytes(), writer.bytes() + writer.length());
}

// A record whose body is written by hand after code and id.
inline Bytes rawRecord(uint8_t code, int64_t id, const Bytes& body)
{
    NWriteByteBuffer writer;
    EXPECT_EQ(writer.writeBytes(&code, 1).m_code, 0);
    EXPECT_EQ(writer.writeVarint(id).m_code, 0);
    EXPECT_EQ(writer.writeBytes(body.data(), body.size()).m_code, 0);
    return Bytes(writer.bytes(), writer.bytes() + writer.length());
}

inline NSmartPtr<NString> utf8(const std::string& text)
{
    NSmartPtr<NString> string;
    NString::withUTF8String(text.c_str(), string);
    return string;
}

inline std::string textOf(NString* string)
{
    return string ? string->stdString() : std::string("<none>");
}

// An answer of the file server, opened: code and id read, the reader at
// the body.
struct Answer {
    Bytes bytes;
    uint8_t code = 0;
    int64_t id = 0;

    NByteReader body() const
    {
        NByteReader reader { bytes.data(), bytes.size(), 1 };
        EXPECT_EQ(reader.readVarint(nullptr).m_code, 0);
        return reader;
    }
    // Decodes the body into a record class; fails the test when it cannot.
    template<typename Record>
    void decode(Record& record) const
    {
        NByteReader reader = body();
        EXPECT_EQ(record.decode(reader).m_code, 0) << hexOf(bytes);
    }
    int32_t status() const
    {
        NByteReader reader = body();
        if (code == kQVPFileMessage_Status) {
            QVPFileMessage_Status record;
            EXPECT_EQ(record.decode(reader).m_code, 0);
            return record.m_status;
        }
        int32_t value = 0;
        EXPECT_EQ(QVPFileCoding::readInt32(reader, value).m_code, 0);
        return value;
    }
};

class TestShareProvider : public NObject, public MQVPFileShareProvider {
    N_CLASS(TestShareProvider, NObject, MQVPFileShareProvider)
public:
    void add(const std::string& name, const std::string& path, int32_t flags)
    {
        if (!m_shares)
            NMutableArray::create(m_shares);
        NSmartPtr<QVPFileServerShare> share;
        NSmartPtr<NString> pathString;
        NString::withFileSystemRepresentation(path.c_str(), pathString);
        QVPFileServerShare::create(utf8(name), pathString, flags, nullptr, share);
        m_shares->addObject(share);
    }
    void shareList(NSmartPtr<NArray>& out) override { out = m_shares.get(); }

private:
    NSmartPtr<NMutableArray> m_shares;
};

// A file server whose channel stream collects in memory.
class CapturingFileServer : public QVPFileServer {
    N_CLASS(CapturingFileServer, QVPFileServer)
public:
    CapturingFileServer()
    {
        NMutableData::create(m_output);
        NSmartPtr<NDataOutputStream> stream;
        NDataOutputStream::withData(m_output, stream);
        setChannelStream(stream);
    }

    // Sends one record as one framed message and answers what came back.
    std::vector<Answer> request(const Bytes& record)
    {
        NWriteByteBuffer framed;
        EXPECT_EQ(framed.writeVarint(int64_t(record.size())).m_code, 0);
        EXPECT_EQ(framed.writeBytes(record.data(), record.size()).m_code, 0);
        EXPECT_EQ(onChannelData(1, framed.bytes(), framed.length()).m_code, 0);
        waitForTasks();
        return takeAnswers();
    }
    // Sends one record and returns without waiting for its tasks.
    void post(const Bytes& record)
    {
        NWriteByteBuffer framed;
        EXPECT_EQ(framed.writeVarint(int64_t(record.size())).m_code, 0);
        EXPECT_EQ(framed.writeBytes(record.data(), record.size()).m_code, 0);
        EXPECT_EQ(onChannelData(1, framed.bytes(), framed.length()).m_code, 0);
    }
    void post(QVPFileRecord& record) { post(recordBytes(record)); }
    // Waits (at most ten seconds) until no task is queued and no task
    // thread runs.
    void waitForTasks()
    {
        for (int i = 0; i < 10000 && (taskThreadCount() > 0 || pendingTaskCount() > 0); ++i)
            usleep(1000);
        EXPECT_EQ(taskThreadCount(), 0u);
    }
    // One answer is expected.
    Answer ask(const Bytes& record)
    {
        std::vector<Answer> answers = request(record);
        EXPECT_EQ(answers.size(), 1u);
        return answers.empty() ? Answer() : answers[0];
    }
    Answer ask(QVPFileRecord& record) { return ask(recordBytes(record)); }

    // Holds the module's mutex: task threads wait for it.
    void lockModule() { m_mutex.lock(); }
    void unlockModule() { m_mutex.unlock(); }
    // Replaces the channel stream (under the mutex).
    void useStream(NOutputStream* stream) { setChannelStream(stream); }

    std::vector<Answer> takeAnswers()
    {
        // Task threads write under the module's mutex.
        NMutexLocker locker(m_mutex);
        std::vector<Answer> answers;
        NByteReader reader { m_output->bytes(), m_output->length(), 0 };
        while (reader.m_position < reader.m_length) {
            int64_t length = 0;
            EXPECT_EQ(reader.readVarint(&length).m_code, 0);
            if (length < 0 || uint64_t(length) > reader.m_length - reader.m_position) {
                ADD_FAILURE() << "cut answer";
                break;
            }
            Answer answer;
            answer.bytes.assign(reader.m_data + reader.m_position, reader.m_data + reader.m_position + length);
            reader.m_position += uint64_t(length);
            if (!answer.bytes.empty()) {
                answer.code = answer.bytes[0];
                NByteReader id { answer.bytes.data(), answer.bytes.size(), 1 };
                EXPECT_EQ(id.readVarint(&answer.id).m_code, 0);
            }
            answers.push_back(std::move(answer));
        }
        m_output->setLength(0);
        return answers;
    }

private:
    NSmartPtr<NMutableData> m_output;
};

} // namespace filerecordtest
