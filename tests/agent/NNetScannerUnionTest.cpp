#include <gtest/gtest.h>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/text/NString.h"
#include "agent/NNetScanner.h"
#include "agent/NNetScannerServer.h"
#include "agent/NNetScannerService.h"

// A member whose notifications the test fires by hand.
class ManualScanner : public NNetScanner {
    N_CLASS(ManualScanner, NNetScanner)
public:
    bool isAvailable() override { return available; }
    void start() override { ++starts; }
    bool isRunning() override { return false; }
    void stop() override { ++stops; }
    void refresh() override { ++refreshes; }
    void fireStarted() { startedList.invoke(NSmartPtr<NNetScanner>(this)); }
    void fireFinished() { finishedList.invoke(NSmartPtr<NNetScanner>(this)); }
    void fireResults(NArray* servers) { resultsList.invoke(NSmartPtr<NNetScanner>(this), NSmartPtr<NArray>(servers)); }

    bool available = false;
    int starts = 0;
    int stops = 0;
    int refreshes = 0;
};

class UnionRecorder : public NObject {
    N_CLASS(UnionRecorder, NObject)
public:
    void onStarted(NSmartPtr<NNetScanner>) { ++started; }
    void onFinished(NSmartPtr<NNetScanner>) { ++finished; }
    void onResults(NSmartPtr<NNetScanner>, NSmartPtr<NArray> servers) { last = servers; }
    int started = 0;
    int finished = 0;
    NSmartPtr<NArray> last;
};

namespace {

NSmartPtr<NNetScannerServer> unionServer(const char* host, int32_t type, int64_t port)
{
    NSmartPtr<NString> text;
    NString::withCString(host, text);
    auto server = NMakeObject<NNetScannerServer>(text.get());
    NSmartPtr<NNetScannerService> probe;
    NNetScannerService::create(type, port, 1, 0, 0, probe);
    server->addService(probe);
    return server;
}

} // namespace

TEST(NNetScannerUnion, RunningStateAndMerge)
{
    auto first = NMakeObject<ManualScanner>();
    auto second = NMakeObject<ManualScanner>();
    NSmartPtr<NArray> members;
    NArray::withObjects({ first.get(), second.get() }, members);
    auto scanners = NMakeObject<NNetScannerUnion>(members.get());
    auto recorder = NMakeObject<UnionRecorder>();
    scanners->startedList.add(recorder.get(), &UnionRecorder::onStarted);
    scanners->finishedList.add(recorder.get(), &UnionRecorder::onFinished);
    scanners->resultsList.add(recorder.get(), &UnionRecorder::onResults);

    EXPECT_FALSE(scanners->isAvailable());
    second->available = true;
    EXPECT_TRUE(scanners->isAvailable());

    scanners->start();
    EXPECT_EQ(first->starts, 1);
    EXPECT_EQ(second->starts, 1);
    first->fireStarted();
    second->fireStarted();
    EXPECT_EQ(recorder->started, 1);
    EXPECT_TRUE(scanners->isRunning());
    first->fireFinished();
    EXPECT_EQ(recorder->finished, 0);
    EXPECT_TRUE(scanners->isRunning());
    second->fireFinished();
    EXPECT_EQ(recorder->finished, 1);
    EXPECT_FALSE(scanners->isRunning());
    // A finish without a start changes nothing.
    second->fireFinished();
    EXPECT_EQ(recorder->finished, 1);

    // The same address from two members becomes one server with both
    // services; a server without services is not added.
    NSmartPtr<NArray> one, two;
    auto empty = NMakeObject<NNetScannerServer>(NSTR("10.0.0.9"));
    NArray::withObjects({ unionServer("10.0.0.5", kNNetScannerServiceRFB, 5900).get(), empty.get() }, one);
    NArray::withObjects({ unionServer("10.0.0.5", kNNetScannerServiceSSH, 22).get() }, two);
    first->fireResults(one);
    ASSERT_NE(recorder->last, nullptr);
    EXPECT_EQ(recorder->last->count(), 1u);
    second->fireResults(two);
    ASSERT_EQ(recorder->last->count(), 1u);
    auto* merged = NCast<NNetScannerServer>(recorder->last->objectAtIndexNoRetain(0));
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->services()->count(), 2u);

    scanners->stop();
    EXPECT_EQ(first->stops, 1);
    scanners->refresh();
    EXPECT_EQ(first->refreshes, 1);
}
