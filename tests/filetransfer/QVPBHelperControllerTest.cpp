#include "filetransfer/QVPBHelperController.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/text/NString.h"
#include "tests/ZuShared/system/FileTestSupport.h"
#include "tests/support/NLogCapture.h"
#include "tests/support/NTestRealServers.h"

namespace {

// The helper of the tests: appends every frame it reads whole to its record
// file and answers each with one byte.
constexpr const char* kHelperScript = R"(#!/usr/bin/python3
import sys
RECORD = sys.argv[0] + ".frames"
source = sys.stdin.buffer
answer = sys.stdout.buffer
with open(RECORD, "ab", buffering=0) as record:
    while True:
        header = source.read(5)
        if len(header) < 5:
            break
        length = int.from_bytes(header[1:5], sys.byteorder)
        payload = source.read(length) if length else b""
        if len(payload) < length:
            break
        record.write(header + payload)
        answer.write(b"\x2a")
        answer.flush()
)";

// A helper that ignores SIGTERM (and says so in a file beside it) and ends
// only when its input closes.
constexpr const char* kStubbornHelperScript = R"(#!/usr/bin/python3
import signal, sys
signal.signal(signal.SIGTERM, signal.SIG_IGN)
open(sys.argv[0] + ".ready", "w").close()
sys.stdin.buffer.read()
)";

class HelperAnswers : public NObject {
    N_CLASS(HelperAnswers, NObject)
public:
    void answered(NNumber* number)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values.push_back(number ? number->int64Value() : -1);
    }
    std::vector<int64_t> values()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_values;
    }

private:
    std::mutex m_mutex;
    std::vector<int64_t> m_values;
};

template<typename Condition>
bool pbhcWaitFor(Condition condition, double seconds = 10)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Reaps a helper; the signal that ended it, 0 for a normal exit, -1 when it
// did not end in time.
int pbhcEndingSignal(pid_t pid)
{
    int status = 0;
    bool ended = pbhcWaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended)
        return -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

std::string pbhcFrame(uint8_t command, const std::string& payload)
{
    uint32_t length = uint32_t(payload.size());
    std::string frame(1, char(command));
    frame.append(reinterpret_cast<const char*>(&length), sizeof(length));
    return frame + payload;
}

class QVPBHelperControllerTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (access("/usr/bin/python3", X_OK) != 0)
            ZU_REAL_SERVER_MISSING("the test helper needs /usr/bin/python3");
        m_helper = m_directory.join("helper.py");
        ASSERT_TRUE(filetest::writeBytes(m_helper, kHelperScript, 0755));
        m_controller = NMakeObject<QVPBHelperController>();
        NSmartPtr<NString> path;
        NString::withStdString(m_helper, kNStringEncodingUTF8, path);
        m_controller->setHelperPathForTesting(path);
        m_answers = NMakeObject<HelperAnswers>();
        m_controller->addListener(m_answers.get(), &HelperAnswers::answered);
    }

    std::string recorded() { return filetest::readBytes(m_helper + ".frames"); }
    bool recordedLength(size_t length)
    {
        return pbhcWaitFor([&] { return recorded().size() >= length; });
    }

    filetest::TemporaryDirectory m_directory;
    std::string m_helper;
    NSmartPtr<QVPBHelperController> m_controller;
    NSmartPtr<HelperAnswers> m_answers;
};

// Frames of 0 and of many bytes (more than a pipe holds) reach the helper
// whole; its first answer reaches the listeners as 100400, later ones are
// not read.
TEST_F(QVPBHelperControllerTest, FramesReachTheHelperAndOneAnswerTheListeners)
{
    ASSERT_EQ(m_controller->openConnection().m_code, 0);
    pid_t pid = m_controller->helperPid();
    ASSERT_GT(pid, 0);
    EXPECT_GE(m_controller->answerDescriptor(), 0);
    EXPECT_GE(m_controller->commandDescriptor(), 0);

    std::string large(300000, '\0');
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = char(i * 7 + 3);
    NSmartPtr<NData> empty;
    NData::withBytes(nullptr, 0, empty);
    NSmartPtr<NData> payload;
    NData::withBytes(large.data(), large.size(), payload);
    EXPECT_EQ(m_controller->sendCommand(empty, true).m_code, 0);
    EXPECT_EQ(m_controller->sendCommand(payload, false).m_code, 0);
    EXPECT_EQ(m_controller->sendCommand(nullptr, false).m_code, 0);

    std::string expected = pbhcFrame(0x12, "") + pbhcFrame(0x34, large) + pbhcFrame(0x34, "");
    ASSERT_TRUE(recordedLength(expected.size()));
    EXPECT_EQ(recorded().substr(0, 5), std::string("\x12\0\0\0\0", 5));
    EXPECT_TRUE(recorded() == expected);

    ASSERT_TRUE(pbhcWaitFor([&] { return !m_answers->values().empty(); }));
    // The helper answered every frame; only the first answer is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(m_answers->values(), (std::vector<int64_t> { QVPBHelperController::kHelperAnswered }));
    EXPECT_EQ(QVPBHelperController::kHelperAnswered, 100400);

    m_controller = nullptr;
    EXPECT_EQ(pbhcEndingSignal(pid), SIGTERM);
}

TEST_F(QVPBHelperControllerTest, ReopeningTerminatesThePreviousHelper)
{
    ASSERT_EQ(m_controller->openConnection().m_code, 0);
    pid_t first = m_controller->helperPid();
    ASSERT_EQ(m_controller->openConnection().m_code, 0);
    pid_t second = m_controller->helperPid();
    ASSERT_GT(second, 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(pbhcEndingSignal(first), SIGTERM);

    // The new helper is the one that gets the frames and answers.
    EXPECT_EQ(m_controller->sendCommand(nullptr, true).m_code, 0);
    ASSERT_TRUE(recordedLength(5));
    ASSERT_TRUE(pbhcWaitFor([&] { return !m_answers->values().empty(); }));
    EXPECT_EQ(m_answers->values().size(), 1u);

    m_controller->removeListeners(m_answers.get());
    m_controller = nullptr;
    EXPECT_EQ(pbhcEndingSignal(second), SIGTERM);
}

// The controller going away ends its reader thread and its helper even when
// the helper never answers and ignores SIGTERM.
TEST_F(QVPBHelperControllerTest, GoingAwayEndsTheReaderAndTheHelper)
{
    std::string stubborn = m_directory.join("stubborn.py");
    ASSERT_TRUE(filetest::writeBytes(stubborn, kStubbornHelperScript, 0755));
    NSmartPtr<NString> path;
    NString::withStdString(stubborn, kNStringEncodingUTF8, path);
    m_controller->setHelperPathForTesting(path);
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    uint64_t threads = factory->registeredThreadCount();

    ASSERT_EQ(m_controller->openConnection().m_code, 0);
    pid_t pid = m_controller->helperPid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(pbhcWaitFor([&] { return filetest::exists(stubborn + ".ready"); }));
    EXPECT_EQ(factory->registeredThreadCount(), threads + 1);
    m_controller = nullptr;
    EXPECT_TRUE(pbhcWaitFor([&] { return factory->registeredThreadCount() == threads; }));
    // SIGTERM was ignored; the closed command pipe ended it.
    EXPECT_EQ(pbhcEndingSignal(pid), 0);
    EXPECT_TRUE(m_answers->values().empty());
}

TEST_F(QVPBHelperControllerTest, MissingHelperIsReportedAndNothingIsSent)
{
    m_controller->setHelperPathForTesting(NSTR("/nonexistent/zu-pbhelper"));
    NLogCapture log;
    EXPECT_EQ(m_controller->openConnection().m_code, 0);
    EXPECT_EQ(m_controller->helperPid(), -1);
    EXPECT_EQ(m_controller->answerDescriptor(), -1);
    EXPECT_EQ(m_controller->sendCommand(nullptr, true).m_code, 0);
    m_controller = nullptr;
    std::string text = log.text();
    EXPECT_NE(text.find("helper process spawn error: 2."), std::string::npos);
    EXPECT_NE(text.find("result "), std::string::npos);
    EXPECT_TRUE(m_answers->values().empty());
    EXPECT_FALSE(filetest::exists(m_helper + ".frames"));
}

} // namespace
