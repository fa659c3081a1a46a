#include "ZuShared/thread/NSelector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ZuShared/object/NWeakReference.h"
#include "ZuShared/system/NMainRunLoop.h"

namespace {

class WeakPayload : public NObject {
    N_CLASS(WeakPayload, NObject)
public:
    explicit WeakPayload(int value)
        : m_value(value)
    {
    }
    int m_value;
};

// Counts its calls in storage that outlives it, so a call after its death
// would show (and ASan would report the use of freed memory).
class WeakController : public NObject {
    N_CLASS(WeakController, NObject)
public:
    explicit WeakController(std::vector<int>* calls)
        : m_calls(calls)
    {
    }
    void changed(WeakPayload* payload) { m_calls->push_back(payload->m_value); }
    int twice(int value) { return 2 * value; }
    void plain() { m_calls->push_back(-1); }

    std::vector<int>* m_calls;
};

using ChangeList = NSelectorList<void(WeakPayload*)>;

TEST(NWeakReference, AnswersTheObjectUntilItIsDestroyed)
{
    NSmartPtr<WeakPayload> payload = NMakeObject<WeakPayload>(1);
    NSmartPtr<NWeakReference> reference;
    payload->weakReference(reference);
    NSmartPtr<NWeakReference> again;
    payload->weakReference(again);
    EXPECT_EQ(reference.get(), again.get()); // one anchor per object
    EXPECT_EQ(payload->retainCount(), 1);    // the anchor does not retain

    NSmartPtr<NObject> strong;
    reference->get(strong);
    EXPECT_EQ(strong.get(), static_cast<NObject*>(payload.get()));
    EXPECT_EQ(payload->retainCount(), 2);
    strong = nullptr;

    const void* identity = payload.get();
    payload = nullptr;
    EXPECT_FALSE(reference->isAlive());
    reference->get(strong);
    EXPECT_FALSE(strong);
    EXPECT_EQ(reference->identity(), identity);
}

TEST(NWeakReference, RacingRetainsNeverReviveADyingObject)
{
    // Threads keep retaining through the reference while the last strong
    // reference goes: each either gets the live object or nothing.
    for (int round = 0; round < 50; ++round) {
        NSmartPtr<WeakPayload> payload = NMakeObject<WeakPayload>(round);
        NSmartPtr<NWeakReference> reference;
        payload->weakReference(reference);
        std::atomic<bool> go { false };
        std::atomic<int> seen { 0 };
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&] {
                while (!go.load()) { }
                for (int i = 0; i < 200; ++i) {
                    NObject* object = reference->retainObject();
                    if (!object)
                        break;
                    seen += static_cast<WeakPayload*>(object)->m_value >= 0 ? 1 : 0;
                    object->release();
                }
            });
        }
        go = true;
        payload = nullptr;
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_FALSE(reference->isAlive());
    }
}

TEST(NSelectorWeak, CallsALiveTargetAndSkipsADeadOne)
{
    std::vector<int> calls;
    NSmartPtr<WeakController> controller = NMakeObject<WeakController>(&calls);
    NSmartPtr<NSelectorBase<int(int)>> doubling = NSelectorBase<int(int)>::createWeak(controller.get(),
        &WeakController::twice);
    EXPECT_EQ(doubling->invoke(21), 42);
    EXPECT_TRUE(doubling->isTargetAlive());
    controller = nullptr;
    EXPECT_FALSE(doubling->isTargetAlive());
    EXPECT_EQ(doubling->invoke(21), 0); // gone: a default answer, no call

    NSmartPtr<WeakController> other = NMakeObject<WeakController>(&calls);
    NSmartPtr<NSelector> bound = NSelectorWeak(other.get(), &WeakController::plain);
    EXPECT_EQ(bound->invoke(), 0);
    other = nullptr;
    EXPECT_FALSE(bound->isTargetAlive());
    bound->invoke();
    EXPECT_EQ(calls, std::vector<int> { -1 });
}

TEST(NSelectorList, WeakEntriesDoNotKeepTheirTargetsAndSkipTheDead)
{
    std::vector<int> calls;
    NSmartPtr<WeakController> kept = NMakeObject<WeakController>(&calls);
    NSmartPtr<WeakController> dropped = NMakeObject<WeakController>(&calls);
    NSmartPtr<WeakPayload> payload = NMakeObject<WeakPayload>(7);
    ChangeList list;
    list.addWeak(kept.get(), &WeakController::changed);
    list.addWeak(dropped.get(), &WeakController::changed);
    EXPECT_EQ(dropped->retainCount(), 1);
    dropped = nullptr; // not removed from the list first
    list.invoke(payload);
    EXPECT_EQ(calls, std::vector<int> { 7 });
    list.removeTarget(kept.get());
    EXPECT_EQ(list.count(), 1u);
}

TEST(NSelectorList, DeliveredCallToATargetDestroyedBeforeTheTurnIsDropped)
{
    NMainRunLoop* loop = NMainRunLoop::shared();
    std::vector<int> calls;
    NSmartPtr<WeakController> live = NMakeObject<WeakController>(&calls);
    NSmartPtr<WeakController> doomed = NMakeObject<WeakController>(&calls);
    NSmartPtr<WeakPayload> first = NMakeObject<WeakPayload>(1);
    NSmartPtr<WeakPayload> second = NMakeObject<WeakPayload>(2);
    ChangeList list;
    list.addWeak(live.get(), &WeakController::changed, nullptr);
    list.addWeak(doomed.get(), &WeakController::changed, nullptr);
    list.invoke(first);
    list.invoke(second);
    EXPECT_TRUE(calls.empty()); // queued, not run in place
    // The queue holds neither target: the last reference really goes.
    EXPECT_EQ(doomed->retainCount(), 1);
    doomed = nullptr;
    loop->runUntil([&] { return calls.size() >= 2; }, 1.0);
    loop->runFor(0.02);
    // The live controller got both calls, in order; the destroyed one none.
    EXPECT_EQ(calls, (std::vector<int> { 1, 2 }));
}

TEST(NSelectorList, DeliveredCallFromAnotherThreadReachesALiveTarget)
{
    NMainRunLoop* loop = NMainRunLoop::shared();
    std::vector<int> calls;
    NSmartPtr<WeakController> controller = NMakeObject<WeakController>(&calls);
    NSmartPtr<WeakPayload> payload = NMakeObject<WeakPayload>(9);
    ChangeList list;
    list.addWeak(controller.get(), &WeakController::changed, nullptr);
    std::thread worker([&] { list.invoke(payload); });
    worker.join();
    EXPECT_TRUE(loop->runUntil([&] { return !calls.empty(); }, 5.0));
    EXPECT_EQ(calls, std::vector<int> { 9 });
}

} // namespace
