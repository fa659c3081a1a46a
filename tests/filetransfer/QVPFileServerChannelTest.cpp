// The file server behind a protocol server: the server finds it among the
// channel modules for a "FILE" channel, and hears its byte totals.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/QVPCommand.h"
#include "protocol/QVPServer.h"
#include "protocol/QVPServerParams.h"
#include "tests/ZuShared/system/FileTestSupport.h"
#include "tests/filetransfer/FileServerTestSupport.h"
#include "tests/protocol/QVPServerTestSupport.h"
#include "transport/QVPMultichannelFormat.h"

using namespace filerecordtest;
using namespace qvpservertest;

namespace {

std::vector<uint8_t> channelPacket(int64_t channel, const std::vector<uint8_t>& payload)
{
    uint8_t header[kQVPMaxPacketHeader];
    uint64_t length = QVPEncodePacketHeader(QVPC_ChannelData, channel, 0, payload.size(), header);
    std::vector<uint8_t> packet(header, header + length);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

std::vector<uint8_t> framedRecord(const Bytes& record)
{
    return concat(zigzag(int64_t(record.size())), record);
}

TEST(QVPFileServerChannel, ServedBehindTheProtocolServerWithItsByteTotals)
{
    filetest::TemporaryDirectory tmp;
    ASSERT_EQ(mkdir(tmp.join("share").c_str(), 0755), 0);
    ASSERT_TRUE(filetest::writeBytes(tmp.join("share/data"), std::string(1000, 'd')));
    NSmartPtr<TestShareProvider> provider = NMakeObject<TestShareProvider>();
    provider->add("Share", tmp.join("share"), kQVPFileShareReadable | kQVPFileShareWritable);

    QVPTestHostOptions options;
    ServerConnection connection(options, [&](QVPServerParams* params) { params->setFileShareProvider(provider); });
    ASSERT_TRUE(connection.m_ok);
    ASSERT_EQ(connection.hello("QVP001.004.000"), connection.frame(1, versionBody("QVP001.004.000")));
    connection.m_framing = Framing::Varint;
    connection.m_server->setAdmissionForTesting(true, true, false);
    ASSERT_TRUE(connection.sendCommand(QVPCmd_StartMultichannel));

    std::string name = "FILE";
    std::vector<uint8_t> open = concat(zigzag(7), zigzag(int64_t(name.size())));
    open.insert(open.end(), name.begin(), name.end());
    ASSERT_TRUE(connection.send(channelPacket(0, varintFrame(QVPCmd_OpenChannel, open))));
    ASSERT_TRUE(waitUntil([&] { return connection.m_server->modules().size() == 1; }));
    EXPECT_STREQ(connection.m_server->modules()[0]->className(), "QVPFileServer");

    QVPFileMessage_OpenFile openFile(1);
    openFile.m_access = 1;
    openFile.m_path = filetest::str(tmp.join("share/data"));
    QVPFileMessage_ReadFile read(2);
    read.m_handle = 1;
    read.m_count = 600;
    std::vector<uint8_t> records = concat(framedRecord(recordBytes(openFile)), framedRecord(recordBytes(read)));
    ASSERT_TRUE(connection.send(channelPacket(7, records)));

    // Quick-connect mode keeps the totals.
    int64_t sent = 0;
    int64_t received = 0;
    EXPECT_TRUE(waitUntil([&] {
        connection.m_server->lastFileServerStats(sent, received);
        return sent == 600;
    }));
    EXPECT_EQ(received, 0);
}

} // namespace
