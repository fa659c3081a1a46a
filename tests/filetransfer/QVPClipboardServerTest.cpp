#include "filetransfer/QVPClipboardServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ZuShared/coding/NBinaryDecoder.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NGUID.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NDataOutputStream.h"
#include "ZuShared/stream/NVarint.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NRunLoop.h"
#include "filetransfer/MQVClipboardProvider.h"
#include "filetransfer/QVAgentUserPBHelperMac.h"
#include "filetransfer/QVClipboard.h"
#include "filetransfer/QVFileContract.h"
#include "filetransfer/QVFileContractRunner.h"
#include "filetransfer/QVPClipboardMessages.h"
#include "protocol/QVPServerParams.h"
#include "ZuShared/system/NAppSettingsFile.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Machine.h"
#include "platform/pasteboard/Pasteboard.h"
#include "tests/ZuShared/system/FileTestSupport.h"
#include "tests/ZuShared/system/ScopedEnvironment.h"
#include "tests/support/NAllocationHook.h"
#include "tests/support/NLogCapture.h"

namespace {

NSmartPtr<NString> cbsText(const std::string& text)
{
    NSmartPtr<NString> string;
    NString::withCString(text.c_str(), string);
    return string;
}

NSmartPtr<NData> cbsData(const std::string& bytes)
{
    NSmartPtr<NData> data;
    NData::withBytes(bytes.data(), bytes.size(), data);
    return data;
}

std::string cbsString(NData* data)
{
    return data ? std::string(reinterpret_cast<const char*>(data->bytes()), data->length()) : std::string("<none>");
}

std::vector<std::string> cbsTypes(QVClipboard* clipboard)
{
    std::vector<std::string> out;
    NSmartPtr<NArray> types;
    if (clipboard)
        clipboard->types(types);
    for (uint64_t i = 0; types && i < types->count(); ++i)
        out.push_back(NCast<NString>(types->objectAtIndexNoRetain(i))->stdString());
    return out;
}

std::vector<std::string> cbsStrings(NArray* list)
{
    std::vector<std::string> out;
    for (uint64_t i = 0; list && i < list->count(); ++i)
        out.push_back(NCast<NString>(list->objectAtIndexNoRetain(i))->stdString());
    return out;
}

// A clipboard of (type, data) pairs; empty data: promised.
NSmartPtr<QVClipboard> cbsClipboard(const std::vector<std::pair<std::string, std::string>>& items)
{
    NSmartPtr<QVClipboard> clipboard;
    QVClipboard::create(clipboard);
    for (const auto& item : items)
        clipboard->setDataForType(cbsText(item.first), item.second.empty() ? nullptr : cbsData(item.second).get());
    return clipboard;
}

// The local clipboard as a test sets it, recording what the server asks.
class FakeClipboardProvider : public NObject, public MQVClipboardProvider {
    N_CLASS(FakeClipboardProvider, NObject, MQVClipboardProvider)
public:
    bool isAutoSyncAvailable() override { return m_autoSync; }
    bool isGetSetAvailable() override { return true; }
    bool supportsPromises() override { return true; }
    bool acceptsEmptyPromiseData() override { return true; }
    bool hasFilesFolder() override { return false; }
    NResult setClipboard(QVClipboard* clipboard) override
    {
        // As a desktop that takes its time to take the write.
        if (m_beforeWrite)
            m_beforeWrite();
        std::string text = cbsString(dataOf(clipboard, "public.utf8-plain-text"));
        record("set " + text);
        // As a pasteboard does: a later read gets what was written.
        if (m_setResult == 0)
            m_local = { { "public.utf8-plain-text", text } };
        return NResult { m_setResult };
    }
    NResult makePromises(MQVClipboardPromiseKeeperDataSource* dataSource, NArray* types, QVFileContract* contract,
        NArray*) override
    {
        record(std::string("promise") + (contract ? " contract" : ""));
        m_promisedTypes = cbsStrings(types);
        m_dataSource = dataSource;
        m_contract = contract;
        return NResult { m_makeResult };
    }
    NResult keepPromise(MQVClipboardPromiseKeeperDataSource*, QVClipboard* clipboard) override
    {
        record("keep " + cbsString(dataOf(clipboard, "public.utf8-plain-text")));
        return NResult { m_keepResult };
    }
    void cancel(MQVClipboardPromiseKeeperDataSource* dataSource) override
    {
        record("cancel");
        // As the desktop's provider does: the data source hears of it.
        if (dataSource && m_dataSource && dataSource->primaryObject() == m_dataSource->primaryObject()) {
            m_dataSource = nullptr;
            (void)dataSource->promiseKeepingCancelled();
        }
    }
    void clipboard(NSmartPtr<QVClipboard>& out) override
    {
        // Told before the read waits, so that the test's waiting for the
        // read orders it before the test's own calls.
        record("clipboard");
        if (m_beforeRead)
            m_beforeRead();
        out = m_local.empty() ? nullptr : cbsClipboard(m_local).get();
    }
    void promisedClipboard(NSmartPtr<QVClipboard>& out) override
    {
        out = nullptr;
        if (m_promised.empty() && !m_proposal)
            return;
        std::vector<std::pair<std::string, std::string>> promised;
        for (const std::string& type : m_promised)
            promised.push_back({ type, "" });
        out = cbsClipboard(promised);
        if (m_proposal)
            (void)out->setFileContractProposal(m_proposal);
        if (m_echoId)
            out->addSourceId(m_echoId);
    }
    void clipboardWithTypes(NArray* types, NSmartPtr<QVClipboard>& out) override
    {
        if (m_beforeRead)
            m_beforeRead();
        std::vector<std::string> asked = cbsStrings(types);
        m_asked = asked;
        std::vector<std::pair<std::string, std::string>> found;
        for (const auto& item : m_local)
            for (const std::string& type : asked)
                if (type == item.first)
                    found.push_back(item);
        out = found.empty() ? nullptr : cbsClipboard(found).get();
    }
    void addClipboardModifiedListener(NSmartPtr<QVClipboardProviderListener> listener) override
    {
        m_modified.push_back(listener);
    }
    void removeClipboardModifiedListeners(const void* target) override { removeFrom(m_modified, target); }
    void addStatusChangedListener(NSmartPtr<QVClipboardProviderListener> listener) override
    {
        m_status.push_back(listener);
    }
    void removeStatusChangedListeners(const void* target) override { removeFrom(m_status, target); }

    void fireModified()
    {
        for (auto& listener : std::vector<NSmartPtr<QVClipboardProviderListener>>(m_modified))
            listener->invoke();
    }
    void fireStatus()
    {
        for (auto& listener : std::vector<NSmartPtr<QVClipboardProviderListener>>(m_status))
            listener->invoke();
    }

    bool m_autoSync = true;
    int32_t m_setResult = 0;
    int32_t m_makeResult = 0;
    int32_t m_keepResult = 0;
    std::vector<std::pair<std::string, std::string>> m_local;
    std::vector<std::string> m_promised;
    NSmartPtr<NArray> m_proposal;
    NSmartPtr<NGUID> m_echoId;
    // A read under way when the server stops still records its call on
    // the reading thread, beside the stop's "cancel".
    void record(std::string call)
    {
        std::lock_guard<std::mutex> lock(m_callsLock);
        m_calls.push_back(std::move(call));
    }
    std::mutex m_callsLock;
    std::vector<std::string> m_calls;
    std::vector<std::string> m_asked;
    // Runs at the start of every read, and every write (on the server's
    // reading thread).
    std::function<void()> m_beforeRead;
    std::function<void()> m_beforeWrite;
    std::vector<std::string> m_promisedTypes;
    NSmartPtr<MQVClipboardPromiseKeeperDataSource> m_dataSource;
    NSmartPtr<QVFileContract> m_contract;
    std::vector<NSmartPtr<QVClipboardProviderListener>> m_modified;
    std::vector<NSmartPtr<QVClipboardProviderListener>> m_status;

private:
    static NSmartPtr<NData> dataOf(QVClipboard* clipboard, const char* type)
    {
        NSmartPtr<NData> data;
        if (clipboard)
            clipboard->dataForType(cbsText(type), data);
        return data;
    }
    static void removeFrom(std::vector<NSmartPtr<QVClipboardProviderListener>>& list, const void* target)
    {
        std::vector<NSmartPtr<QVClipboardProviderListener>> kept;
        for (auto& listener : list)
            if (!listener->isTarget(target))
                kept.push_back(listener);
        list.swap(kept);
    }
};

// A receiving contract that records what reaches it.
class FakeReceiveContract : public QVFileContract {
    N_CLASS(FakeReceiveContract, QVFileContract)
public:
    FakeReceiveContract() = default;
    void contractIdChanged(int32_t) override { }
    void setIndex(NDictionary* index) override { m_index = index; }
    NResult receiveBlock(int32_t, int32_t fileId, int64_t offset, NData* data) override
    {
        m_blocks.push_back(std::to_string(fileId) + "@" + std::to_string(offset) + "=" + cbsString(data));
        return NResult { kNResultOK };
    }
    NResult close() override
    {
        ++m_closed;
        return NResult { kNResultOK };
    }
    void setDataSource(MQVClipboardFileContractDataSource* source) override { m_source = source; }
    void dataSource(NSmartPtr<MQVClipboardFileContractDataSource>& out) override { out = m_source; }
    void readBlock(int32_t, int64_t, int64_t, NSmartPtr<NData>& out) override { out = nullptr; }

    NSmartPtr<NDictionary> m_index;
    NSmartPtr<MQVClipboardFileContractDataSource> m_source;
    std::vector<std::string> m_blocks;
    int m_closed = 0;
};

class FakeRunner : public QVFileContractRunner {
    N_CLASS(FakeRunner, QVFileContractRunner)
public:
    FakeRunner() = default;
    bool isFinished() override { return m_finished; }
    NResult run(QVFileContract*) override { return NResult { kNResultOK }; }
    bool m_finished = false;
};

// The server with its channel written into memory and its failures kept.
class TestClipboardServer : public QVPClipboardServer {
    N_CLASS(TestClipboardServer, QVPClipboardServer)
public:
    void useStream(NOutputStream* stream) { setChannelStream(stream); }
    void failed(QVPServerModule*, int32_t code, NString*, bool) { m_failures.push_back(code); }
    // The bytes written so far, taken under the module's lock (other threads
    // send under it too).
    std::vector<uint8_t> takeOutput(NMutableData* data)
    {
        NMutexLocker locker(m_mutex);
        std::vector<uint8_t> out(data->bytes(), data->bytes() + data->length());
        data->setLength(0);
        return out;
    }
    std::vector<int32_t> m_failures;
};

class ClipboardServerHarness {
public:
    // With the fake provider, or with the given one.
    explicit ClipboardServerHarness(NObject* provider = nullptr)
    {
        m_provider = NMakeObject<FakeClipboardProvider>();
        NSmartPtr<QVPServerParams> params;
        QVPServerParams::create(params);
        params->setClipboardProvider(provider ? provider : m_provider.get());
        NRunLoop::newInstance(m_loop);
        NSmartPtr<QVPChannelParams> channel = NMakeObject<QVPChannelParams>(params.get(), 3, nullptr, nullptr, m_loop.get());
        m_server = NMakeObject<TestClipboardServer>();
        m_server->addFailureListener(NSelectorBase<QVPServerModuleFailureEvent>::createWeak(m_server.get(),
            &TestClipboardServer::failed));
        EXPECT_EQ(m_server->start(channel).m_code, 0);
        NMutableData::create(m_output);
        NSmartPtr<NDataOutputStream> stream;
        NDataOutputStream::withData(m_output, stream);
        m_server->useStream(stream);
    }
    ~ClipboardServerHarness() { m_server->stop(); }

    void send(MDataCoding* message)
    {
        QVPChannelMessageBuffer buffer;
        ASSERT_EQ(buffer.encode(message).m_code, 0);
        sendBytes(std::vector<uint8_t>(buffer.bytes(), buffer.bytes() + buffer.length()));
    }
    void sendBytes(const std::vector<uint8_t>& message)
    {
        std::vector<uint8_t> framed(kNVarintMaxLength);
        framed.resize(NVarintEncode(int64_t(message.size()), framed.data()));
        framed.insert(framed.end(), message.begin(), message.end());
        EXPECT_EQ(m_server->onChannelData(3, framed.data(), framed.size()).m_code, 0);
    }
    void sendCaps(std::vector<std::string> on)
    {
        NSmartPtr<NMutableDictionary> caps;
        NMutableDictionary::create(caps);
        for (const std::string& key : on)
            caps->setBoolForKey(true, cbsText(key));
        send(NMakeObject<QVPClipboardMessageClientCaps>(caps.get()));
    }
    // Runs the channel's loop a little, so the provider's notices arrive.
    void pump() { (void)m_loop->run(0.02); }

    // The messages the server sent since the last call, decoded.
    std::vector<NSmartPtr<QVPClipboardMessage>> received()
    {
        std::vector<uint8_t> bytes = m_server->takeOutput(m_output);
        std::vector<NSmartPtr<QVPClipboardMessage>> out;
        NByteReader reader { bytes.data(), bytes.size(), 0 };
        while (reader.m_position < reader.m_length) {
            int64_t length = 0;
            if (reader.readVarint(&length).failed() || length < 0
                || uint64_t(length) > reader.m_length - reader.m_position) {
                ADD_FAILURE() << "bad framing";
                break;
            }
            NBinaryDecoder decoder;
            uint8_t type = 0;
            EXPECT_EQ(QVPChannelMessageOpen(decoder, reader.m_data + reader.m_position, uint64_t(length), type).m_code, 0);
            NSmartPtr<QVPClipboardMessage> message;
            QVPClipboardMessageCreate(type, message);
            EXPECT_TRUE(message);
            if (message)
                EXPECT_EQ(message->decode(&decoder).m_code, 0);
            out.push_back(message);
            reader.m_position += uint64_t(length);
        }
        return out;
    }
    // Waits for at least one message (sent from another thread).
    std::vector<NSmartPtr<QVPClipboardMessage>> waitForMessages(double seconds = 10)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::vector<NSmartPtr<QVPClipboardMessage>> all;
        while (all.empty() && std::chrono::steady_clock::now() < deadline) {
            all = received();
            if (all.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return all;
    }

    NSmartPtr<FakeClipboardProvider> m_provider;
    NSmartPtr<TestClipboardServer> m_server;
    NSmartPtr<NRunLoop> m_loop;
    NSmartPtr<NMutableData> m_output;
};

// The one message sent, of the class expected, retained; null otherwise.
template<typename T>
NSmartPtr<T> cbsOnly(const std::vector<NSmartPtr<QVPClipboardMessage>>& messages)
{
    EXPECT_EQ(messages.size(), 1u);
    if (messages.size() != 1)
        return nullptr;
    NSmartPtr<T> message = NCast<T>(messages[0].get());
    EXPECT_TRUE(message) << messages[0]->className();
    return message;
}

std::string cbsStatus(const std::vector<NSmartPtr<QVPClipboardMessage>>& messages)
{
    auto status = cbsOnly<QVPClipboardMessageStatus>(messages);
    return status ? std::to_string(status->m_transactionId) + ":" + std::to_string(status->m_status) : "none";
}

// Holds the provider's reads until opened: the clipboard's owner is slow.
// Shared with the server's reading thread, which may outlive a test's turn.
struct CbsReadGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool reading = false;
    bool opened = false;

    static std::shared_ptr<CbsReadGate> install(FakeClipboardProvider* provider)
    {
        auto gate = std::make_shared<CbsReadGate>();
        provider->m_beforeRead = [gate] {
            std::unique_lock<std::mutex> lock(gate->mutex);
            gate->reading = true;
            gate->changed.notify_all();
            gate->changed.wait(lock, [&] { return gate->opened; });
        };
        return gate;
    }
    // Whether a read came to the owner within the bound.
    bool waitForRead()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return reading; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        opened = true;
        changed.notify_all();
    }
};

// "Data 8 hello", "Status 3:0", "Promises 2", or the class name.
std::string cbsDescribe(QVPClipboardMessage* message)
{
    if (auto* data = NCast<QVPClipboardMessageData>(message)) {
        NSmartPtr<NData> text;
        if (data->m_clipboard)
            data->m_clipboard->dataForType(kQVClipboardTypeUTF8Text, text);
        return "Data " + std::to_string(data->m_transactionId) + " " + cbsString(text);
    }
    if (auto* status = NCast<QVPClipboardMessageStatus>(message))
        return "Status " + std::to_string(status->m_transactionId) + ":" + std::to_string(status->m_status);
    if (auto* promises = NCast<QVPClipboardMessagePromises>(message))
        return "Promises " + std::to_string(promises->m_transactionId);
    return message ? message->className() : "<none>";
}

// Collects the server's messages until `count` came (or a bound passed).
// The next `count` answers, or those that came before the server went a
// minute without answering: a hang bound, not a judge of speed (under
// ThreadSanitizer each 4 MiB Data takes the server about 2 s).
std::vector<std::string> cbsAnswers(ClipboardServerHarness& h, size_t count)
{
    std::vector<std::string> answers;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (answers.size() < count && std::chrono::steady_clock::now() < deadline) {
        for (auto& message : h.waitForMessages(1)) {
            answers.push_back(cbsDescribe(message.get()));
            deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        }
    }
    return answers;
}

size_t cbsOccurrences(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

} // namespace

TEST(QVPClipboardServer, AcceptsClipboardChannelsByPrefix)
{
    struct Case {
        const char* name;
        bool accepted;
    };
    const Case cases[] = { { "CLIPBOARD", true }, { "CLIPBOARD2", true }, { "CLIPBOAR", false }, { "clipboard", false },
        { "VIDEO", false } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NSmartPtr<QVPClipboardServer> server = NMakeObject<QVPClipboardServer>();
        EXPECT_EQ(server->acceptsChannel(5, cbsData(c.name)), c.accepted);
        EXPECT_EQ(server->channel(), c.accepted ? 5 : -1);
        EXPECT_TRUE(server->requiresRemoteControl());
    }
}

// Every ClientCaps is answered with the six server capabilities; a status
// change of the provider sends them again.
TEST(QVPClipboardServer, AnswersCapabilities)
{
    ClipboardServerHarness h;
    h.sendCaps({ "autoSyncAvailable", "fileContract" });
    auto caps = cbsOnly<QVPClipboardMessageServerCaps>(h.received());
    ASSERT_TRUE(caps);
    NDictionary* dictionary = caps->m_capabilities;
    EXPECT_EQ(dictionary->count(), 6u);
    struct Key {
        const char* name;
        int32_t value;
    };
    for (const Key& key : { Key { "fileContract", 1 }, Key { "showsDialogForFileSaving", 1 },
             Key { "autoSyncAvailable", 1 }, Key { "getSetAvailable", 1 }, Key { "supportsPromises", 1 },
             Key { "files", 0 } }) {
        SCOPED_TRACE(key.name);
        NSmartPtr<NObject> value;
        dictionary->objectForKey(cbsText(key.name), value);
        ASSERT_TRUE(value);
        EXPECT_EQ(dictionary->intForKey(cbsText(key.name)), key.value);
    }

    h.m_provider->m_autoSync = false;
    h.m_provider->fireStatus();
    EXPECT_TRUE(h.received().empty()) << "notices arrive on the channel's loop";
    h.pump();
    caps = cbsOnly<QVPClipboardMessageServerCaps>(h.received());
    ASSERT_TRUE(caps);
    EXPECT_FALSE(caps->m_capabilities->boolForKey(kQVPClipboardCapAutoSyncAvailable));
}

// Local changes go out as Promises numbered from 1, only while the viewer
// has asked for automatic synchronisation; file types only when it takes
// them; a clipboard that lists this server already is not sent back.
TEST(QVPClipboardServer, SendsLocalChangesAsPromises)
{
    ClipboardServerHarness h;
    h.m_provider->m_promised = { "public.utf8-plain-text", "com.tepora.files", "public.file-url" };
    h.sendCaps({});
    (void)h.received();
    h.m_provider->fireModified();
    h.pump();
    EXPECT_TRUE(h.received().empty());

    h.sendCaps({ "autoSyncAvailable" });
    (void)h.received();
    for (uint32_t transaction : { 1u, 2u }) {
        h.m_provider->fireModified();
        h.pump();
        auto promises = cbsOnly<QVPClipboardMessagePromises>(h.received());
        ASSERT_TRUE(promises);
        EXPECT_EQ(promises->m_transactionId, transaction);
        EXPECT_EQ(promises->m_fileContractId, -1);
        EXPECT_EQ(cbsTypes(promises->m_clipboard), std::vector<std::string> { "public.utf8-plain-text" });
    }

    h.sendCaps({ "autoSyncAvailable", "files" });
    (void)h.received();
    h.m_provider->fireModified();
    h.pump();
    auto promises = cbsOnly<QVPClipboardMessagePromises>(h.received());
    ASSERT_TRUE(promises);
    EXPECT_EQ(promises->m_transactionId, 3u);
    EXPECT_EQ(cbsTypes(promises->m_clipboard).size(), 3u);

    NSmartPtr<NGUID> id;
    h.m_server->serverId(id);
    h.m_provider->m_echoId = id;
    h.m_provider->fireModified();
    h.pump();
    EXPECT_TRUE(h.received().empty());
}

TEST(QVPClipboardServer, AnswersDataRequests)
{
    ClipboardServerHarness h;
    h.m_provider->m_local = { { "public.utf8-plain-text", "hello" }, { "public.html", "<b>x</b>" } };
    h.sendCaps({ "autoSyncAvailable" });
    (void)h.received();

    // No type: the whole clipboard. Answered from the server's reading
    // thread.
    h.send(NMakeObject<QVPClipboardMessageDataRequest>(4u, nullptr));
    auto data = cbsOnly<QVPClipboardMessageData>(h.waitForMessages());
    ASSERT_TRUE(data);
    EXPECT_EQ(data->m_transactionId, 4u);
    EXPECT_EQ(cbsTypes(data->m_clipboard).size(), 2u);

    // One type.
    h.send(NMakeObject<QVPClipboardMessageDataRequest>(5u, cbsClipboard({ { "public.html", "" } }).get()));
    data = cbsOnly<QVPClipboardMessageData>(h.waitForMessages());
    ASSERT_TRUE(data);
    NSmartPtr<NData> html;
    data->m_clipboard->dataForType(kQVClipboardTypeHTML, html);
    EXPECT_EQ(cbsString(html), "<b>x</b>");

    // Nothing readable: status 6.
    h.send(NMakeObject<QVPClipboardMessageDataRequest>(6u, cbsClipboard({ { "public.png", "" } }).get()));
    EXPECT_EQ(cbsStatus(h.waitForMessages()), "6:6");

    // Without "files" neither file type is asked of the provider.
    h.send(NMakeObject<QVPClipboardMessageDataRequest>(7u,
        cbsClipboard({ { "com.tepora.files", "" }, { "public.file-url", "" }, { "public.utf8-plain-text", "" } })
            .get()));
    data = cbsOnly<QVPClipboardMessageData>(h.waitForMessages());
    ASSERT_TRUE(data);
    EXPECT_EQ(h.m_provider->m_asked, std::vector<std::string> { "public.utf8-plain-text" });
    EXPECT_EQ(cbsTypes(data->m_clipboard), std::vector<std::string> { "public.utf8-plain-text" });
}

// A request whose reading thread cannot be made is answered "read failed"
// at once and the channel goes on: the next request is read and answered.
TEST(QVPClipboardServer, ARequestWithoutAReadingThreadFailsAndTheNextIsAnswered)
{
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    {
        ClipboardServerHarness h;
        h.m_provider->m_local = { { "public.utf8-plain-text", "hello" } };
        h.sendCaps({ "autoSyncAvailable" });
        (void)h.received();
        NSmartPtr<vmac::Faults> faults;
        vmac::Faults::current(faults);
        faults->failNext("clipboard.readThread", -1, 1);
        NLogCapture log;
        h.send(NMakeObject<QVPClipboardMessageDataRequest>(4u, nullptr));
        EXPECT_EQ(cbsStatus(h.waitForMessages()), "4:6");
        EXPECT_TRUE(log.contains("no thread for reading the clipboard")) << log.text();
        EXPECT_TRUE(h.m_provider->m_asked.empty());

        h.send(NMakeObject<QVPClipboardMessageDataRequest>(5u, nullptr));
        auto data = cbsOnly<QVPClipboardMessageData>(h.waitForMessages());
        ASSERT_TRUE(data);
        EXPECT_EQ(data->m_transactionId, 5u);
        NSmartPtr<NData> text;
        data->m_clipboard->dataForType(kQVClipboardTypeUTF8Text, text);
        EXPECT_EQ(cbsString(text), "hello");
    }
    EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
}

// Reading the clipboard waits for the program that owns it. That wait is
// not the transport's: the viewer's next messages (on this channel and, on
// the same reader thread, its input) are taken at once, and the requests
// are answered in order once the owner answers. A server stopped meanwhile
// answers nothing.
TEST(QVPClipboardServer, ASlowClipboardHoldsUpNoOtherMessage)
{
    for (bool stopWhileReading : { false, true }) {
        SCOPED_TRACE(stopWhileReading ? "stopped while reading" : "answered");
        ClipboardServerHarness h;
        h.m_provider->m_local = { { "public.utf8-plain-text", "hello" } };
        h.sendCaps({ "autoSyncAvailable" });
        (void)h.received();

        // Shared with the reading thread, which may outlive this turn.
        struct Gate {
            std::mutex mutex;
            std::condition_variable changed;
            bool reading = false;
            bool release = false;
            bool left = false;
        };
        auto gate = std::make_shared<Gate>();
        h.m_provider->m_beforeRead = [gate] {
            std::unique_lock<std::mutex> lock(gate->mutex);
            gate->reading = true;
            gate->changed.notify_all();
            gate->changed.wait(lock, [&] { return gate->release; });
            gate->left = true;
            gate->changed.notify_all();
        };
        auto start = std::chrono::steady_clock::now();
        h.send(NMakeObject<QVPClipboardMessageDataRequest>(8u, nullptr));
        h.send(NMakeObject<QVPClipboardMessageDataRequest>(9u, cbsClipboard({ { "public.utf8-plain-text", "" } }).get()));
        {
            std::unique_lock<std::mutex> lock(gate->mutex);
            ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->reading; }));
        }
        // The viewer's own clipboard arrives while the read waits.
        h.send(NMakeObject<QVPClipboardMessageData>(3u, cbsClipboard({ { "public.utf8-plain-text", "mine" } }).get()));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_TRUE(h.received().empty());

        if (stopWhileReading)
            h.m_server->stop();
        {
            std::unique_lock<std::mutex> lock(gate->mutex);
            gate->release = true;
            gate->changed.notify_all();
            ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate->left; }));
        }
        if (stopWhileReading) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_TRUE(h.received().empty());
            continue;
        }
        std::vector<NSmartPtr<QVPClipboardMessage>> answers;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (answers.size() < 2 && std::chrono::steady_clock::now() < deadline) {
            auto more = h.waitForMessages(1);
            answers.insert(answers.end(), more.begin(), more.end());
        }
        ASSERT_EQ(answers.size(), 2u);
        auto first = NCast<QVPClipboardMessageData>(answers[0].get());
        auto second = NCast<QVPClipboardMessageData>(answers[1].get());
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->m_transactionId, 8u);
        EXPECT_EQ(second->m_transactionId, 9u);
    }
}

// A read answers the pasteboard as it was when the viewer asked, as if the
// channel had waited for the owner: while request 8 waits for the owner,
// what the viewer sends afterwards that changes the pasteboard (its own
// Data, its Promises) waits behind the reads asked before it, and a request
// sent after the viewer's Promises finds them on the pasteboard.
TEST(QVPClipboardServer, AReadSeesThePasteboardAsItWasWhenAsked)
{
    auto request = [](uint32_t transaction) {
        return NSmartPtr<QVPClipboardMessage>(NMakeObject<QVPClipboardMessageDataRequest>(transaction, nullptr));
    };
    auto text = [](uint32_t transaction, const char* data) {
        return NSmartPtr<QVPClipboardMessage>(
            NMakeObject<QVPClipboardMessageData>(transaction, cbsClipboard({ { "public.utf8-plain-text", data } })));
    };
    auto promises = [](uint32_t transaction) {
        return NSmartPtr<QVPClipboardMessage>(
            NMakeObject<QVPClipboardMessagePromises>(transaction, cbsClipboard({ { "public.utf8-plain-text", "" } })));
    };
    struct Case {
        const char* name;
        std::vector<std::string> caps;
        // Sent while request 8 waits for the owner.
        std::vector<NSmartPtr<QVPClipboardMessage>> later;
        std::vector<std::string> calls;
        std::vector<std::string> answers;
    };
    const Case cases[] = {
        { "the viewer's own Data after a queued request", {}, { request(9), text(3, "mine") },
            { "clipboard", "clipboard", "set mine", "cancel" }, { "Data 8 hello", "Data 9 hello", "Status 3:0" } },
        { "the viewer's Promises after a queued request", { "autoSyncAvailable" }, { request(9), promises(5) },
            { "clipboard", "clipboard", "promise" }, { "Data 8 hello", "Data 9 hello" } },
        { "a request after the viewer's Promises", { "autoSyncAvailable" }, { promises(5), request(9) },
            { "clipboard", "promise" }, { "Data 8 hello", "Status 9:6" } },
        { "a request after the viewer's own Data", {}, { text(3, "mine"), request(9) },
            { "clipboard", "set mine", "cancel", "clipboard" }, { "Data 8 hello", "Status 3:0", "Data 9 mine" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClipboardServerHarness h;
        h.m_provider->m_local = { { "public.utf8-plain-text", "hello" } };
        h.sendCaps(c.caps);
        (void)h.received();
        auto gate = CbsReadGate::install(h.m_provider);
        h.send(request(8));
        ASSERT_TRUE(gate->waitForRead());
        for (const auto& message : c.later)
            h.send(message);
        gate->open();
        EXPECT_EQ(cbsAnswers(h, c.answers.size()), c.answers);
        // Nothing more comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(h.received().empty());
        EXPECT_EQ(h.m_provider->m_calls, c.calls);
    }
}

// With an owner that does not answer, at most 64 messages wait behind the
// reads (the read under way among them): each one more is refused at once,
// a request with "read failed", Promises and Data with their failure, a
// ClientCaps as a failed message, and each flood is logged once. The
// waiting requests are answered in order once the owner answers.
TEST(QVPClipboardServer, BoundsTheMessagesWaitingBehindReads)
{
    const std::string refused = "messages wait behind the clipboard's reads; refusing more.";
    ClipboardServerHarness h;
    h.m_provider->m_local = { { "public.utf8-plain-text", "hello" } };
    h.sendCaps({ "autoSyncAvailable" });
    (void)h.received();
    NLogCapture log;
    for (int flood = 1; flood <= 2; ++flood) {
        SCOPED_TRACE(flood);
        auto gate = CbsReadGate::install(h.m_provider);
        h.send(NMakeObject<QVPClipboardMessageDataRequest>(1u, nullptr));
        ASSERT_TRUE(gate->waitForRead());
        for (uint32_t transaction = 2; transaction <= kQVPClipboardMostWaiting; ++transaction)
            h.send(NMakeObject<QVPClipboardMessageDataRequest>(transaction, nullptr));
        EXPECT_TRUE(h.received().empty());

        struct Excess {
            NSmartPtr<QVPClipboardMessage> message;
            std::string answer; // empty: none, the message is reported failed
        };
        NSmartPtr<NMutableDictionary> caps;
        NMutableDictionary::create(caps);
        const Excess excess[] = {
            { NMakeObject<QVPClipboardMessageDataRequest>(100u, nullptr), "Status 100:6" },
            { NMakeObject<QVPClipboardMessagePromises>(101u, cbsClipboard({ { "public.rtf", "" } })),
                "Status 101:2" },
            { NMakeObject<QVPClipboardMessageData>(102u, cbsClipboard({ { "public.utf8-plain-text", "x" } })),
                "Status 102:2" },
            { NMakeObject<QVPClipboardMessageClientCaps>(caps.get()), "" },
            { NMakeObject<QVPClipboardMessageDataRequest>(103u, cbsClipboard({ { "public.html", "" } })),
                "Status 103:6" },
        };
        for (const Excess& e : excess) {
            SCOPED_TRACE(e.message->className());
            h.m_server->m_failures.clear();
            h.send(e.message);
            // At once, from the transport's thread.
            std::vector<std::string> answers;
            for (auto& message : h.received())
                answers.push_back(cbsDescribe(message.get()));
            EXPECT_EQ(answers, e.answer.empty() ? std::vector<std::string> {} : std::vector<std::string> { e.answer });
            EXPECT_EQ(h.m_server->m_failures,
                e.answer.empty() ? std::vector<int32_t> { kNResultBufferFull } : std::vector<int32_t> {});
        }

        gate->open();
        std::vector<std::string> expected;
        for (uint32_t transaction = 1; transaction <= kQVPClipboardMostWaiting; ++transaction)
            expected.push_back("Data " + std::to_string(transaction) + " hello");
        EXPECT_EQ(cbsAnswers(h, expected.size()), expected);
        EXPECT_EQ(h.m_provider->m_calls.size(), size_t(flood) * kQVPClipboardMostWaiting);
    }
    // One line for each flood, not one for each refusal.
    EXPECT_EQ(cbsOccurrences(log.text(), refused), 2u) << log.text();
}

// The bytes waiting behind the reads are bounded too: while the owner does
// not answer, large Data from a viewer without automatic synchronisation
// waits until the next one would take the waiting bytes past
// kQVPClipboardMostWaitingBytes; from there each is refused at once with
// "not written", the flood logged once, and the heap holds no more than
// the bound meanwhile. The waiting ones are written in order afterwards.
TEST(QVPClipboardServer, BoundsTheBytesWaitingBehindReads)
{
    const std::string refused = "bytes wait behind the clipboard's reads; refusing more.";
    const size_t size = 4 * 1024 * 1024;
    const uint32_t sent = 20;
    ClipboardServerHarness h;
    h.m_provider->m_local = { { "public.utf8-plain-text", "hello" } };
    h.sendCaps({});
    (void)h.received();
    NLogCapture log;
    auto gate = CbsReadGate::install(h.m_provider);
    h.send(NMakeObject<QVPClipboardMessageDataRequest>(1u, nullptr));
    ASSERT_TRUE(gate->waitForRead());

    const std::string payload(size, 'x');
    int64_t heapBefore = NAllocationHook::processHeapBytes();
    int64_t mostHeld = 0;
    std::vector<uint32_t> waiting;
    std::vector<std::string> refusals;
    for (uint32_t transaction = 2; transaction < 2 + sent; ++transaction) {
        h.send(NMakeObject<QVPClipboardMessageData>(transaction,
            cbsClipboard({ { "public.utf8-plain-text", payload } })));
        std::vector<NSmartPtr<QVPClipboardMessage>> answers = h.received();
        if (answers.empty())
            waiting.push_back(transaction);
        for (auto& message : answers)
            refusals.push_back(cbsDescribe(message.get()));
        if (heapBefore >= 0)
            mostHeld = std::max(mostHeld, NAllocationHook::processHeapBytes() - heapBefore);
    }
    // Up to the bound and no further: the waiting Data are the first ones,
    // one more would have passed it.
    ASSERT_FALSE(waiting.empty());
    EXPECT_EQ(waiting.back(), waiting.front() + waiting.size() - 1);
    EXPECT_LE(waiting.size() * size, kQVPClipboardMostWaitingBytes);
    EXPECT_GT((waiting.size() + 1) * size, kQVPClipboardMostWaitingBytes - size);
    std::vector<std::string> expectedRefusals;
    for (uint32_t transaction = waiting.back() + 1; transaction < 2 + sent; ++transaction)
        expectedRefusals.push_back("Status " + std::to_string(transaction) + ":1");
    EXPECT_EQ(refusals, expectedRefusals);
    if (heapBefore >= 0)
        EXPECT_LT(mostHeld, int64_t(kQVPClipboardMostWaitingBytes)) << mostHeld;
    EXPECT_EQ(cbsOccurrences(log.text(), refused), 1u) << log.text();

    gate->open();
    std::vector<std::string> expected { "Data 1 hello" };
    for (uint32_t transaction : waiting)
        expected.push_back("Status " + std::to_string(transaction) + ":0");
    EXPECT_EQ(cbsAnswers(h, expected.size()), expected);
}

// The viewer's Promises are kept on the local pasteboard; a local paste
// asks the viewer within that transaction; its Data keeps the promise.
TEST(QVPClipboardServer, KeepsViewerPromises)
{
    ClipboardServerHarness h;
    h.sendCaps({ "autoSyncAvailable" });
    (void)h.received();
    h.send(NMakeObject<QVPClipboardMessagePromises>(5u, cbsClipboard({ { "public.utf8-plain-text", "" } }).get()));
    EXPECT_TRUE(h.received().empty());
    EXPECT_EQ(h.m_provider->m_calls, std::vector<std::string> { "promise" });
    EXPECT_EQ(h.m_provider->m_promisedTypes, std::vector<std::string> { "public.utf8-plain-text" });

    EXPECT_EQ(h.m_server->keepPromise(kQVClipboardTypeUTF8Text, true, false).m_code, 0);
    auto request = cbsOnly<QVPClipboardMessageDataRequest>(h.received());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->m_transactionId, 5u);
    EXPECT_EQ(cbsTypes(request->m_clipboard), std::vector<std::string> { "public.utf8-plain-text" });

    // While they are kept the pasteboard is not read back.
    h.send(NMakeObject<QVPClipboardMessageDataRequest>(6u, nullptr));
    EXPECT_EQ(cbsStatus(h.received()), "6:6");

    // Data of another transaction is ignored.
    h.send(NMakeObject<QVPClipboardMessageData>(4u, cbsClipboard({ { "public.utf8-plain-text", "old" } }).get()));
    EXPECT_TRUE(h.received().empty());

    h.send(NMakeObject<QVPClipboardMessageData>(5u, cbsClipboard({ { "public.utf8-plain-text", "hi" } }).get()));
    EXPECT_EQ(cbsStatus(h.received()), "5:0");
    EXPECT_EQ(h.m_provider->m_calls, (std::vector<std::string> { "promise", "keep hi", "cancel" }));

    // The transaction has ended: the same Data again is ignored.
    h.send(NMakeObject<QVPClipboardMessageData>(5u, cbsClipboard({ { "public.utf8-plain-text", "hi" } }).get()));
    EXPECT_TRUE(h.received().empty());

    // A provider that is not ready answers with status 0, other failures 2.
    struct Case {
        int32_t result;
        const char* status;
    };
    for (const Case& c : { Case { kNResultNotReady, "8:0" }, Case { kNResultFail, "8:2" } }) {
        h.m_provider->m_makeResult = c.result;
        h.send(NMakeObject<QVPClipboardMessagePromises>(8u, cbsClipboard({ { "public.rtf", "" } }).get()));
        EXPECT_EQ(cbsStatus(h.received()), c.status);
    }
}

// A kept promise that fails before the last type answers status 2; an empty
// answer counts as kept when the provider accepts empty data.
TEST(QVPClipboardServer, FailsKeptPromiseOnProviderError)
{
    struct Case {
        int32_t keepResult;
        bool notify;
        std::vector<std::string> statuses;
    };
    const Case cases[] = {
        { kNResultFail, false, { "9:2" } },
        { kNResultIncomplete, false, {} },
        { kNResultOK, true, { "9:0" } },
        { kNResultFail, true, { "9:2", "9:0" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keepResult);
        ClipboardServerHarness h;
        h.sendCaps({ "autoSyncAvailable" });
        (void)h.received();
        h.send(NMakeObject<QVPClipboardMessagePromises>(9u,
            cbsClipboard({ { "public.utf8-plain-text", "" }, { "public.html", "" } }).get()));
        (void)h.m_server->keepPromise(kQVClipboardTypeUTF8Text, false, c.notify);
        (void)h.received();
        h.m_provider->m_keepResult = c.keepResult;
        h.send(NMakeObject<QVPClipboardMessageData>(9u, cbsClipboard({ { "public.utf8-plain-text", "x" } }).get()));
        std::vector<std::string> statuses;
        for (auto& message : h.received()) {
            auto* status = NCast<QVPClipboardMessageStatus>(message.get());
            ASSERT_TRUE(status);
            statuses.push_back(std::to_string(status->m_transactionId) + ":" + std::to_string(status->m_status));
        }
        EXPECT_EQ(statuses, c.statuses);
    }
}

// Without automatic synchronisation Promises get status 2 and Data is
// written (status 0, or 1 when writing fails).
TEST(QVPClipboardServer, ManualModeWritesData)
{
    ClipboardServerHarness h;
    h.sendCaps({ "fileContract" });
    (void)h.received();
    h.send(NMakeObject<QVPClipboardMessagePromises>(3u, cbsClipboard({ { "public.utf8-plain-text", "" } }).get()));
    EXPECT_EQ(cbsStatus(h.received()), "3:2");
    EXPECT_TRUE(h.m_provider->m_calls.empty());

    h.send(NMakeObject<QVPClipboardMessageData>(4u, cbsClipboard({ { "public.utf8-plain-text", "manual" } }).get()));
    EXPECT_EQ(cbsAnswers(h, 1), std::vector<std::string> { "Status 4:0" });
    EXPECT_EQ(h.m_provider->m_calls, (std::vector<std::string> { "set manual", "cancel" }));

    h.m_provider->m_setResult = kNResultFail;
    h.send(NMakeObject<QVPClipboardMessageData>(5u, cbsClipboard({ { "public.utf8-plain-text", "x" } }).get()));
    EXPECT_EQ(cbsAnswers(h, 1), std::vector<std::string> { "Status 5:1" });
}

// A manual write waits until the desktop's clipboard took it (on a GNOME
// session, up to 10 s). Meanwhile the viewer's channel goes on (its blocks
// and other messages are read), and the module's lock is free for the
// main thread's promise keeper and the contracts' threads; the viewer's
// request sent after the write waits for it and reads what it wrote.
TEST(QVPClipboardServer, AManualWriteWaitingForTheDesktopHoldsUpNoOtherThread)
{
    ClipboardServerHarness h;
    h.sendCaps({});
    (void)h.received();
    auto gate = CbsReadGate::install(h.m_provider);
    h.m_provider->m_beforeWrite = h.m_provider->m_beforeRead;
    h.m_provider->m_beforeRead = nullptr;
    auto sent = std::async(std::launch::async, [&] {
        h.send(NMakeObject<QVPClipboardMessageData>(4u, cbsClipboard({ { "public.utf8-plain-text", "written" } })));
    });
    ASSERT_TRUE(gate->waitForRead());
    // A hang bound: with the write made on the channel's thread under the
    // lock, neither would come back until the desktop took it.
    bool channelFree = sent.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    auto asked = std::async(std::launch::async,
        [&] { return h.m_server->keepPromise(NSTR("public.utf8-plain-text"), true, false).m_code; });
    bool lockFree = asked.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!channelFree || !lockFree) {
        gate->open();
        ADD_FAILURE() << "the write held up " << (channelFree ? "" : "the viewer's channel ")
                      << (lockFree ? "" : "the module's lock");
        return;
    }
    EXPECT_EQ(asked.get(), 0);
    h.send(NMakeObject<QVPClipboardMessageDataRequest>(9u, nullptr));
    // Nothing is answered before the write is taken.
    std::vector<std::string> before = cbsAnswers(h, 1);
    EXPECT_EQ(before, std::vector<std::string> { "QVPClipboardMessageDataRequest" });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(h.received().empty());
    gate->open();
    EXPECT_EQ(cbsAnswers(h, 2), (std::vector<std::string> { "Status 4:0", "Data 9 written" }));
}

// Turning automatic synchronisation off while promises are kept withdraws
// them; the withdrawal then reports nothing for the ended transaction.
TEST(QVPClipboardServer, AutoSyncOffCancelsPromiseKeeping)
{
    ClipboardServerHarness h;
    h.sendCaps({ "autoSyncAvailable" });
    h.send(NMakeObject<QVPClipboardMessagePromises>(2u, cbsClipboard({ { "public.utf8-plain-text", "" } }).get()));
    (void)h.received();
    h.sendCaps({});
    EXPECT_EQ(h.m_provider->m_calls, (std::vector<std::string> { "promise", "cancel" }));
    EXPECT_TRUE(NCast<QVPClipboardMessageServerCaps>(cbsOnly<QVPClipboardMessage>(h.received())));

    // While a transaction is kept, a withdrawal by the provider fails it.
    h.sendCaps({ "autoSyncAvailable" });
    h.send(NMakeObject<QVPClipboardMessagePromises>(3u, cbsClipboard({ { "public.utf8-plain-text", "" } }).get()));
    (void)h.received();
    EXPECT_EQ(h.m_server->promiseKeepingCancelled().m_code, 0);
    EXPECT_EQ(cbsStatus(h.received()), "3:2");
}

// The viewer's promises on the pasteboard are not read back (that would
// only ask the viewer); once a program of the machine copies over them the
// pasteboard is read again, and the viewer's request for the new copy it
// was offered gets the copy. With the fake provider and with the desktop's
// provider on the virtual Mac's pasteboard, whose watch notices the copy,
// also when its next look finds the promises and the copy together.
TEST(QVPClipboardServer, ALocalCopyOverTheViewersPromisesIsReadAgain)
{
    struct Case {
        const char* name;
        bool copiedLocally;
        bool watchSawThePromises; // the watch looked between the promises and the copy
        std::string answer;
        // Another viewer (without automatic synchronisation) wrote its
        // clipboard over them: the provider's own write, which the watch
        // passes over.
        bool anotherViewerWrote = false;
    };
    const Case cases[] = {
        { "the viewer's promises are still on the pasteboard", false, true, "Status 9:6" },
        { "a program of the machine copied over them", true, true, "Data 9 fresh" },
        { "a program of the machine copied over them before the watch looked", true, false, "Data 9 fresh" },
        { "another viewer wrote over them", false, true, "Data 9 from-b", true },
    };
    auto promises = [] {
        return NMakeObject<QVPClipboardMessagePromises>(5u, cbsClipboard({ { "public.utf8-plain-text", "" } }));
    };
    auto request = [] {
        return NMakeObject<QVPClipboardMessageDataRequest>(9u, cbsClipboard({ { "public.utf8-plain-text", "" } }));
    };
    for (const Case& c : cases) {
        // The fake provider has no second viewer's server to hear from.
        if (c.anotherViewerWrote)
            continue;
        SCOPED_TRACE(std::string("fake provider: ") + c.name);
        ClipboardServerHarness h;
        h.sendCaps({ "autoSyncAvailable" });
        (void)h.received();
        h.send(promises());
        EXPECT_TRUE(h.received().empty());
        if (c.copiedLocally) {
            h.m_provider->m_local = { { "public.utf8-plain-text", "fresh" } };
            h.m_provider->m_promised = { "public.utf8-plain-text" };
            h.m_provider->fireModified();
            h.pump();
            EXPECT_EQ(cbsAnswers(h, 1), std::vector<std::string> { "Promises 1" });
        }
        h.send(request());
        EXPECT_EQ(cbsAnswers(h, 1), std::vector<std::string> { c.answer });
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("desktop's provider: ") + c.name);
        ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
        filetest::TemporaryDirectory data;
        ScopedEnvironment environment;
        environment.set("XDG_DATA_HOME", data.path().c_str());
        NSmartPtr<NString> savedIdentifier;
        NAppSettingsFile::applicationIdentifier(savedIdentifier);
        ASSERT_TRUE(NAppSettingsFile::setApplicationIdentifier(NSTR("org.zu.clipboard-server-test")));
        {
            NSmartPtr<QVAgentUserPBHelperMac> provider = NMakeObject<QVAgentUserPBHelperMac>();
            // The watch's first look.
            NMainRunLoop::shared()->runFor(0.05);
            ClipboardServerHarness h(provider.get());
            h.sendCaps({ "autoSyncAvailable" });
            (void)h.received();
            h.send(promises());
            EXPECT_TRUE(h.received().empty());
            // The watch has seen the promises (and passed them over as the
            // provider's own) before the copy comes, or it has not looked
            // yet. It runs on this thread's loop: no line of it falls
            // between two captures, and it does not look until the loop
            // turns again.
            bool skipped = false;
            for (int turn = 0; c.watchSawThePromises && turn < 100 && !skipped; ++turn) {
                NLogCapture log;
                NMainRunLoop::shared()->runFor(0.1);
                skipped = log.contains("should be our just pasted/promised clipboard, skipping.");
            }
            ASSERT_EQ(skipped, c.watchSawThePromises);
            if (c.copiedLocally) {
                NSmartPtr<vmac::Pasteboard> pasteboard;
                vmac::Pasteboard::current(pasteboard);
                NSmartPtr<vmac::PasteboardClient> other;
                ASSERT_EQ(pasteboard->createClient(kVMacPasteboardClipboard, other).m_code, 0);
                ASSERT_EQ(other->clear().m_code, 0);
                ASSERT_EQ(other->putItemFlavor(1, NSTR("public.utf8-plain-text"), cbsData("fresh")).m_code, 0);
                std::vector<std::string> offered;
                EXPECT_TRUE(NMainRunLoop::shared()->runUntil(
                    [&] {
                        h.pump();
                        for (auto& message : h.received())
                            offered.push_back(cbsDescribe(message.get()));
                        return !offered.empty();
                    },
                    10));
                EXPECT_EQ(offered, std::vector<std::string> { "Promises 1" });
            }
            if (c.anotherViewerWrote) {
                ClipboardServerHarness b(provider.get());
                b.sendCaps({});
                (void)b.received();
                b.send(NMakeObject<QVPClipboardMessageData>(3u, cbsClipboard({ { "public.utf8-plain-text", "from-b" } })));
                EXPECT_EQ(cbsAnswers(b, 1), std::vector<std::string> { "Status 3:0" });
                // The viewer hears that its promises are no longer kept.
                EXPECT_EQ(cbsAnswers(h, 1), std::vector<std::string> { "Status 5:2" });
            }
            h.send(request());
            EXPECT_EQ(cbsAnswers(h, 1), std::vector<std::string> { c.answer });
        }
        if (savedIdentifier)
            (void)NAppSettingsFile::setApplicationIdentifier(savedIdentifier);
    }
    EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
}

// Types the host never receives, and bytes that are no message, fail.
TEST(QVPClipboardServer, RefusesUnsupportedMessages)
{
    ClipboardServerHarness h;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t failure;
    };
    const Case cases[] = {
        { "server caps", { 0x00, 0x02 }, kNResultFail },
        { "status", { 0x00, 0x0A, 0x10, 0x02, 0x20, 0x00 }, kNResultFail },
        { "proposal new", { 0x00, 0x12 }, kNResultFail },
        { "type 12", { 0x00, 0x18 }, kNResultFail },
        { "no type", { 0x10, 0x02 }, kNResultNotFound },
        { "close without id", { 0x00, 0x10 }, kNResultNotFound },
        { "caps count mismatch", { 0x00, 0x00, 0x18, 0x02, 0x61 }, kNResultFail },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.m_server->m_failures.clear();
        h.sendBytes(c.bytes);
        EXPECT_EQ(h.m_server->m_failures, std::vector<int32_t> { c.failure });
        EXPECT_TRUE(h.received().empty());
    }
}

// Files copied here: offered, accepted, indexed on the indexer's thread,
// promised with the contract id, served in blocks of at most 1 MiB; every
// hostile block request is answered without sizing or seeking.
TEST(QVPClipboardServer, ServesCopiedFilesThroughAContract)
{
    filetest::TemporaryDirectory folder;
    std::string contents(3 * 1048576 + 17, '\0');
    for (size_t i = 0; i < contents.size(); ++i)
        contents[i] = char((i * 2654435761u) >> 13);
    ASSERT_TRUE(filetest::writeBytes(folder.join("big.bin"), contents));

    ClipboardServerHarness h;
    NSmartPtr<NArray> paths;
    NArray::withObject(folder.string("big.bin"), paths);
    h.m_provider->m_proposal = paths;
    h.sendCaps({ "autoSyncAvailable", "fileContract" });
    (void)h.received();
    h.m_provider->fireModified();
    h.pump();
    ASSERT_TRUE(cbsOnly<QVPClipboardMessageFileContractProposalNew>(h.received()));

    h.send(NMakeObject<QVPClipboardMessageFileContractProposalAccept>());
    auto promises = cbsOnly<QVPClipboardMessagePromises>(h.waitForMessages());
    ASSERT_TRUE(promises);
    EXPECT_EQ(promises->m_transactionId, 1u);
    EXPECT_EQ(promises->m_fileContractId, 0);
    NSmartPtr<NDictionary> index;
    promises->m_clipboard->fileContractInfo(index);
    ASSERT_TRUE(index);
    NSmartPtr<NArray> entries;
    index->getArray(kQVFileContractPaths, entries);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->count(), 1u);

    struct Case {
        const char* name;
        int32_t fileId;
        int32_t contractId;
        int64_t size;
        int64_t offset;
        int8_t state;
        int64_t length; // -1: no data field
    };
    const int64_t mib = 1048576;
    const Case cases[] = {
        { "size 2^62 clamped", 0, 0, int64_t(1) << 62, 0, 0, mib },
        { "size -1", 0, 0, -1, 0, 3, -1 },
        { "offset -1", 0, 0, 16, -1, 3, -1 },
        { "file id = entry count", 1, 0, 16, 0, 3, -1 },
        { "file id -1", -1, 0, 16, 0, 3, -1 },
        { "unknown contract", 0, 9, 16, 0, 1, -1 },
        { "tail", 0, 0, mib, 3 * mib, 0, 17 },
        { "past the end", 0, 0, mib, 4 * mib, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.send(NMakeObject<QVPClipboardMessageFileContractBlockRequest>(c.fileId, c.contractId, c.fileId, c.size,
            c.offset));
        auto block = cbsOnly<QVPClipboardMessageFileContractBlock>(h.received());
        ASSERT_TRUE(block);
        EXPECT_EQ(block->m_state, c.state);
        EXPECT_EQ(block->m_fileId, c.fileId);
        EXPECT_EQ(block->m_contractId, c.contractId);
        EXPECT_EQ(block->m_offset, c.offset);
        EXPECT_EQ(block->m_data ? int64_t(block->m_data->length()) : -1, c.length);
    }

    // The whole file, block by block.
    std::string fetched;
    for (int64_t offset = 0; offset < int64_t(contents.size()); offset += mib) {
        h.send(NMakeObject<QVPClipboardMessageFileContractBlockRequest>(0, 0, 0, mib, offset));
        auto block = cbsOnly<QVPClipboardMessageFileContractBlock>(h.received());
        ASSERT_TRUE(block && block->m_data);
        fetched += cbsString(block->m_data);
    }
    EXPECT_TRUE(fetched == contents);

    // Closed, the contract is gone.
    h.send(NMakeObject<QVPClipboardMessageFileContractClose>(0));
    EXPECT_TRUE(h.received().empty());
    h.send(NMakeObject<QVPClipboardMessageFileContractBlockRequest>(0, 0, 0, 16, 0));
    auto block = cbsOnly<QVPClipboardMessageFileContractBlock>(h.received());
    ASSERT_TRUE(block);
    EXPECT_EQ(block->m_state, 1);

    // A second offer gets the next contract id; an accept then a cancel
    // right away ends without waiting on itself.
    h.m_provider->fireModified();
    h.pump();
    ASSERT_TRUE(cbsOnly<QVPClipboardMessageFileContractProposalNew>(h.received()));
    h.send(NMakeObject<QVPClipboardMessageFileContractProposalAccept>());
    promises = cbsOnly<QVPClipboardMessagePromises>(h.waitForMessages());
    ASSERT_TRUE(promises);
    EXPECT_EQ(promises->m_transactionId, 2u);
    EXPECT_EQ(promises->m_fileContractId, 1);
    h.send(NMakeObject<QVPClipboardMessageFileContractProposalAccept>());
    h.send(NMakeObject<QVPClipboardMessageFileContractProposalCancel>());
    EXPECT_TRUE(h.m_server->m_failures.empty());
    // Stopping while an indexing runs waits for it without waiting on itself.
    h.send(NMakeObject<QVPClipboardMessageFileContractProposalAccept>());
}

// An offer of nothing that can be indexed is answered with the current
// transaction and contract id -2.
TEST(QVPClipboardServer, ReportsIndexingErrors)
{
    filetest::TemporaryDirectory folder;
    ClipboardServerHarness h;
    NSmartPtr<NArray> paths;
    NArray::withObject(folder.string("missing"), paths);
    h.m_provider->m_proposal = paths;
    h.sendCaps({ "autoSyncAvailable", "fileContract" });
    (void)h.received();
    h.m_provider->fireModified();
    h.pump();
    ASSERT_TRUE(cbsOnly<QVPClipboardMessageFileContractProposalNew>(h.received()));
    h.send(NMakeObject<QVPClipboardMessageFileContractProposalAccept>());
    auto promises = cbsOnly<QVPClipboardMessagePromises>(h.waitForMessages());
    ASSERT_TRUE(promises);
    EXPECT_EQ(promises->m_transactionId, 0u);
    EXPECT_EQ(promises->m_fileContractId, -2);
    EXPECT_TRUE(cbsTypes(promises->m_clipboard).empty());
}

// Files copied on the viewer's side: a receiving contract is made for the
// offered id, asks for blocks through the server and is fed the viewer's
// blocks; a failed block closes it.
TEST(QVPClipboardServer, FeedsReceivingContracts)
{
    ClipboardServerHarness h;
    NSmartPtr<FakeReceiveContract> contract = NMakeObject<FakeReceiveContract>();
    h.m_server->setContractFactoryForTesting([&](NSmartPtr<QVFileContract>& out) { out = contract.get(); });
    h.sendCaps({ "autoSyncAvailable", "fileContract" });
    (void)h.received();

    NSmartPtr<NData> indexData;
    {
        NSmartPtr<NArray> none;
        NArray::newEmpty(none);
        QVClipboard::indexForPaths(none, nullptr, indexData);
    }
    NSmartPtr<QVClipboard> offered = cbsClipboard({ { "public.utf8-plain-text", "" } });
    offered->setFileContractData(indexData);
    NSmartPtr<QVPClipboardMessagePromises> promises = NMakeObject<QVPClipboardMessagePromises>(6u, offered.get());
    promises->m_fileContractId = 4;
    h.send(promises);
    EXPECT_EQ(h.m_provider->m_calls, std::vector<std::string> { "promise contract" });
    EXPECT_EQ(contract->contractId(), 4);
    EXPECT_TRUE(contract->m_source);
    EXPECT_TRUE(h.received().empty());

    EXPECT_EQ(h.m_server->requestBlock(4, 2, 2, 1048576, 65536).m_code, 0);
    auto request = cbsOnly<QVPClipboardMessageFileContractBlockRequest>(h.received());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->m_contractId, 4);
    EXPECT_EQ(request->m_fileId, 2);
    EXPECT_EQ(request->m_blockId, 2);
    EXPECT_EQ(request->m_offset, 1048576);
    EXPECT_EQ(request->m_size, 65536);

    h.send(NMakeObject<QVPClipboardMessageFileContractBlock>(2, 4, 2, int8_t(0), int64_t(1) << 33, cbsData("abc").get()));
    EXPECT_EQ(contract->m_blocks, std::vector<std::string> { "2@8589934592=abc" });
    EXPECT_TRUE(h.m_server->m_failures.empty());

    struct Case {
        const char* name;
        int32_t contractId;
        int8_t state;
        std::vector<int32_t> failures;
    };
    const Case cases[] = {
        { "data for an unknown contract", 7, 0, { kNResultFail } },
        { "failure for an unknown contract", 7, 3, { kNResultFail } },
        { "unknown state", 4, 5, { kNResultFail } },
        { "read failure closes", 4, 3, {} },
        { "then the contract is gone", 4, 0, { kNResultFail } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.m_server->m_failures.clear();
        h.send(NMakeObject<QVPClipboardMessageFileContractBlock>(0, c.contractId, 0, c.state, 0, nullptr));
        EXPECT_EQ(h.m_server->m_failures, c.failures);
    }
    EXPECT_EQ(contract->m_closed, 1);
    EXPECT_FALSE(contract->m_source);

    EXPECT_EQ(h.m_server->closeContract(4).m_code, 0);
    auto close = cbsOnly<QVPClipboardMessageFileContractClose>(h.received());
    ASSERT_TRUE(close);
    EXPECT_EQ(close->m_contractId, 4);

    // Runners: older ones are abandoned, finished ones dropped.
    NSmartPtr<FakeRunner> first = NMakeObject<FakeRunner>();
    NSmartPtr<FakeRunner> second = NMakeObject<FakeRunner>();
    h.m_server->addRunner(first);
    EXPECT_FALSE(first->isAbandoned());
    first->m_finished = true;
    h.m_server->addRunner(second);
    EXPECT_TRUE(first->isAbandoned());
    EXPECT_EQ(first->retainCount(), 1);
}

// An offer with a contract id for which no receiving contract can be made
// still reaches the pasteboard as promises.
TEST(QVPClipboardServer, OfferWithoutReceivingContractGoesOn)
{
    ClipboardServerHarness h;
    h.m_server->setContractFactoryForTesting([](NSmartPtr<QVFileContract>& out) { out = nullptr; });
    h.sendCaps({ "autoSyncAvailable", "fileContract" });
    (void)h.received();
    NSmartPtr<QVPClipboardMessagePromises> promises
        = NMakeObject<QVPClipboardMessagePromises>(6u, cbsClipboard({ { "com.tepora.file-contract", "" } }).get());
    promises->m_fileContractId = 2;
    h.send(promises);
    EXPECT_EQ(h.m_provider->m_calls, std::vector<std::string> { "promise" });
    EXPECT_TRUE(h.m_server->m_failures.empty());
    (void)h.m_server->keepPromise(kQVClipboardTypeFileContract, true, false);
    auto request = cbsOnly<QVPClipboardMessageDataRequest>(h.received());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->m_transactionId, 6u);
}

// A file list the viewer sends is written by the desktop's provider into its
// folder of received files, under plain names only.
TEST(QVPClipboardServer, WritesViewerFilesUnderCheckedNames)
{
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    filetest::TemporaryDirectory data;
    ScopedEnvironment environment;
    environment.set("XDG_DATA_HOME", data.path().c_str());
    NSmartPtr<NString> savedIdentifier;
    NAppSettingsFile::applicationIdentifier(savedIdentifier);
    ASSERT_TRUE(NAppSettingsFile::setApplicationIdentifier(NSTR("org.zu.clipboard-server-test")));
    {
        NSmartPtr<QVAgentUserPBHelperMac> provider = NMakeObject<QVAgentUserPBHelperMac>();
        NSmartPtr<NString> folder;
        provider->filesFolder(folder);
        ASSERT_TRUE(folder);
        ClipboardServerHarness h(provider.get());
        h.sendCaps({ "files" });
        (void)h.received();

        NSmartPtr<NMutableArray> files;
        NMutableArray::create(files);
        for (const char* name : { "one.txt", "../escape.txt", "/tmp/absolute.txt", "a/b.txt", ".." }) {
            NSmartPtr<NMutableDictionary> file;
            NMutableDictionary::withObjectForKey(cbsText(name), NSTR("name"), file);
            file->setObjectForKey(cbsData(std::string("contents of ") + name), NSTR("contents"));
            files->addObject(file);
        }
        NSmartPtr<NMutableData> list;
        NPropertyList::binaryData(files, list);
        NSmartPtr<QVClipboard> clipboard;
        QVClipboard::create(clipboard);
        clipboard->setDataForType(kQVClipboardTypeFiles, list);
        h.send(NMakeObject<QVPClipboardMessageData>(2u, clipboard.get()));
        EXPECT_EQ(cbsAnswers(h, 1), std::vector<std::string> { "Status 2:0" });

        std::string written = folder->stdString();
        EXPECT_EQ(filetest::readBytes(written + "/one.txt"), "contents of one.txt");
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(data.path()))
            if (entry.is_regular_file())
                names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string> { "one.txt" });
        EXPECT_FALSE(filetest::exists("/tmp/absolute.txt"));
    }
    if (savedIdentifier)
        (void)NAppSettingsFile::setApplicationIdentifier(savedIdentifier);
    EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
}

// A program copies while the provider still writes what a viewer sent (its
// received files go slowly: the file system holds the first one up). The
// watch's notice then is not the provider's own write: the program's copy
// is offered to the viewer that synchronises automatically.
TEST(QVPClipboardServer, AProgramsCopyDuringASlowWriteIsOffered)
{
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    filetest::TemporaryDirectory data;
    ScopedEnvironment environment;
    environment.set("XDG_DATA_HOME", data.path().c_str());
    NSmartPtr<NString> savedIdentifier;
    NAppSettingsFile::applicationIdentifier(savedIdentifier);
    ASSERT_TRUE(NAppSettingsFile::setApplicationIdentifier(NSTR("org.zu.clipboard-server-test")));
    {
        NSmartPtr<QVAgentUserPBHelperMac> provider = NMakeObject<QVAgentUserPBHelperMac>();
        NSmartPtr<NString> folder;
        provider->filesFolder(folder);
        ASSERT_TRUE(folder);
        // The file system holds the write of the received file until
        // somebody reads it.
        std::string slow = folder->stdString() + "/slow.txt";
        ASSERT_EQ(mkfifo(slow.c_str(), 0600), 0);
        // The watch's first look.
        NMainRunLoop::shared()->runFor(0.05);
        ClipboardServerHarness writer(provider.get());
        writer.sendCaps({ "files" });
        (void)writer.received();
        ClipboardServerHarness watcher(provider.get());
        watcher.sendCaps({ "autoSyncAvailable" });
        (void)watcher.received();

        NSmartPtr<vmac::Pasteboard> pasteboard;
        vmac::Pasteboard::current(pasteboard);
        uint64_t before = pasteboard->changeCount(kVMacPasteboardClipboard);
        NSmartPtr<NMutableDictionary> file;
        NMutableDictionary::withObjectForKey(NSTR("slow.txt"), NSTR("name"), file);
        file->setObjectForKey(cbsData("received"), NSTR("contents"));
        NSmartPtr<NMutableArray> files;
        NMutableArray::withObject(file, files);
        NSmartPtr<NMutableData> list;
        NPropertyList::binaryData(files, list);
        NSmartPtr<QVClipboard> sent;
        QVClipboard::create(sent);
        sent->setDataForType(kQVClipboardTypeFiles, list);
        std::thread viewer([&] { writer.send(NMakeObject<QVPClipboardMessageData>(2u, sent.get())); });
        // The write has cleared the board and waits on the file. The watch
        // runs on this thread's loop: it does not look before the program's
        // copy.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pasteboard->changeCount(kVMacPasteboardClipboard) == before && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_NE(pasteboard->changeCount(kVMacPasteboardClipboard), before);

        NLogCapture log;
        NSmartPtr<vmac::PasteboardClient> program;
        ASSERT_EQ(pasteboard->createClient(kVMacPasteboardClipboard, program).m_code, 0);
        ASSERT_EQ(program->clear().m_code, 0);
        ASSERT_EQ(program->putItemFlavor(1, NSTR("public.utf8-plain-text"), cbsData("the program's")).m_code, 0);
        // The watch looks (on this thread's loop) while the write still goes
        // on; then the file system lets the write go on. The loop may wait
        // meanwhile for the writing server, which the write holds.
        std::atomic<bool> looked { false };
        std::atomic<int> reader { -1 };
        std::thread fileSystem([&] {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!log.holdsNow("clipboard modified.") && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            looked = log.holdsNow("clipboard modified.");
            reader = open(slow.c_str(), O_RDONLY | O_NONBLOCK);
        });
        EXPECT_TRUE(NMainRunLoop::shared()->runUntil([&] { return reader.load() >= 0; }, 30));
        fileSystem.join();
        viewer.join();
        EXPECT_TRUE(looked.load());
        ASSERT_GE(reader.load(), 0);
        close(reader.load());
        EXPECT_EQ(cbsAnswers(writer, 1), std::vector<std::string> { "Status 2:0" });

        std::vector<std::string> offered;
        EXPECT_TRUE(NMainRunLoop::shared()->runUntil(
            [&] {
                watcher.pump();
                for (auto& message : watcher.received())
                    offered.push_back(cbsDescribe(message.get()));
                return !offered.empty();
            },
            10));
        EXPECT_EQ(offered, std::vector<std::string> { "Promises 1" });
        watcher.send(NMakeObject<QVPClipboardMessageDataRequest>(4u, cbsClipboard({ { "public.utf8-plain-text", "" } })));
        EXPECT_EQ(cbsAnswers(watcher, 1), std::vector<std::string> { "Data 4 the program's" });
    }
    if (savedIdentifier)
        (void)NAppSettingsFile::setApplicationIdentifier(savedIdentifier);
    EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
}

// Two viewers that synchronise automatically copy at the same moment, again
// and again: each server's promises replace the other's, and each server
// hears of it on its own message's thread while the other holds its lock.
// Neither waits for the other; the last promises made are kept.
TEST(QVPClipboardServer, TwoViewersCopyingAtOnceDoNotWaitForEachOther)
{
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    filetest::TemporaryDirectory data;
    ScopedEnvironment environment;
    environment.set("XDG_DATA_HOME", data.path().c_str());
    NSmartPtr<NString> savedIdentifier;
    NAppSettingsFile::applicationIdentifier(savedIdentifier);
    ASSERT_TRUE(NAppSettingsFile::setApplicationIdentifier(NSTR("org.zu.clipboard-server-test")));
    {
        NSmartPtr<QVAgentUserPBHelperMac> provider = NMakeObject<QVAgentUserPBHelperMac>();
        ClipboardServerHarness a(provider.get());
        ClipboardServerHarness b(provider.get());
        a.sendCaps({ "autoSyncAvailable" });
        b.sendCaps({ "autoSyncAvailable" });
        (void)a.received();
        (void)b.received();
        for (uint32_t round = 1; round <= 200; ++round) {
            std::atomic<int> ready { 0 };
            auto copy = [&ready](ClipboardServerHarness& h, uint32_t transaction) {
                ++ready;
                while (ready.load() < 2) {
                }
                h.send(NMakeObject<QVPClipboardMessagePromises>(transaction,
                    cbsClipboard({ { "public.utf8-plain-text", "" } })));
            };
            auto first = std::async(std::launch::async, copy, std::ref(a), round);
            auto second = std::async(std::launch::async, copy, std::ref(b), round);
            bool ended = first.wait_for(std::chrono::seconds(10)) == std::future_status::ready
                && second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            if (!ended) {
                // The threads wait for each other for ever: nothing can end
                // them, nor this process.
                ADD_FAILURE() << "the two servers wait for each other in round " << round;
                std::fflush(stdout);
                std::abort();
            }
            a.pump();
            b.pump();
        }
        // One of them holds the board; the other heard that its promises went.
        auto statuses = [](ClipboardServerHarness& h) {
            h.pump();
            size_t count = 0;
            for (auto& message : h.received())
                count += NCast<QVPClipboardMessageStatus>(message.get()) ? 1 : 0;
            return count;
        };
        EXPECT_GT(statuses(a) + statuses(b), 0u);
    }
    if (savedIdentifier)
        (void)NAppSettingsFile::setApplicationIdentifier(savedIdentifier);
    EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
}

// Two viewers in different modes: one that synchronises automatically has
// promised its clipboard, and the other, without, reads the clipboard. The
// read is answered with the first viewer's data, which the promise keeper
// (on the main thread) fetches from it while the read waits.
TEST(QVPClipboardServer, AManualViewerReadsWhatAnAutomaticViewerPromised)
{
    ASSERT_EQ(vmac::Machine::resetForTesting().m_code, 0);
    filetest::TemporaryDirectory data;
    ScopedEnvironment environment;
    environment.set("XDG_DATA_HOME", data.path().c_str());
    NSmartPtr<NString> savedIdentifier;
    NAppSettingsFile::applicationIdentifier(savedIdentifier);
    ASSERT_TRUE(NAppSettingsFile::setApplicationIdentifier(NSTR("org.zu.clipboard-server-test")));
    {
        NSmartPtr<QVAgentUserPBHelperMac> provider = NMakeObject<QVAgentUserPBHelperMac>();
        ClipboardServerHarness automatic(provider.get());
        ClipboardServerHarness manual(provider.get());
        automatic.sendCaps({ "autoSyncAvailable" });
        manual.sendCaps({});
        (void)automatic.received();
        (void)manual.received();
        automatic.send(
            NMakeObject<QVPClipboardMessagePromises>(5u, cbsClipboard({ { "public.utf8-plain-text", "" } })));
        EXPECT_TRUE(automatic.received().empty());
        // The automatic viewer answers what it is asked, on its own thread:
        // the keeper holds the main thread meanwhile.
        std::atomic<bool> answered { false };
        std::thread viewer([&] {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < until) {
                for (auto& message : automatic.received()) {
                    auto* request = NCast<QVPClipboardMessageDataRequest>(message.get());
                    if (!request || request->m_transactionId != 5u)
                        continue;
                    automatic.send(NMakeObject<QVPClipboardMessageData>(5u,
                        cbsClipboard({ { "public.utf8-plain-text", "from the automatic viewer" } })));
                    answered = true;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        manual.send(
            NMakeObject<QVPClipboardMessageDataRequest>(7u, cbsClipboard({ { "public.utf8-plain-text", "" } })));
        std::vector<std::string> got;
        EXPECT_TRUE(NMainRunLoop::shared()->runUntil(
            [&] {
                for (auto& message : manual.received())
                    got.push_back(cbsDescribe(message.get()));
                return !got.empty();
            },
            20));
        viewer.join();
        EXPECT_TRUE(answered.load());
        EXPECT_EQ(got, std::vector<std::string> { "Data 7 from the automatic viewer" });
    }
    if (savedIdentifier)
        (void)NAppSettingsFile::setApplicationIdentifier(savedIdentifier);
    EXPECT_EQ(vmac::Machine::resetForTesting().m_code, 0);
}
