#include "ZuShared/thread/NSelector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class Payload : public NObject {
    N_CLASS(Payload, NObject)
public:
    explicit Payload(int value)
        : m_value(value)
    {
    }
    int m_value;
};

class Listener : public NObject {
    N_CLASS(Listener, NObject)
public:
    explicit Listener(std::vector<std::string>* log, std::string name)
        : m_log(log)
        , m_name(std::move(name))
    {
    }

    void onEvent(Payload* payload, int code)
    {
        // The target and the object argument are retained for the call.
        m_log->push_back(m_name + ":" + std::to_string(payload->m_value) + ":" + std::to_string(code)
            + ":" + std::to_string(retainCount()) + ":" + std::to_string(payload->retainCount()));
    }
    int sum(int a, int b) { return a + b; }
    NResult fail() { return NResult { kNResultTimeout }; }
    void work() { ++m_calls; }
    void withObject(Payload* payload) { m_seen = payload->m_value; }

    std::vector<std::string>* m_log;
    std::string m_name;
    int m_calls = 0;
    int m_seen = 0;
};

using EventList = NSelectorList<void(Payload*, int)>;

TEST(NSelectorList, InvokesInOrderWithTargetAndArgumentsRetained)
{
    std::vector<std::string> log;
    NSmartPtr<Listener> a = NMakeObject<Listener>(&log, "a");
    NSmartPtr<Listener> b = NMakeObject<Listener>(&log, "b");
    NSmartPtr<Payload> payload = NMakeObject<Payload>(5);
    EventList list;
    list.add(a.get(), &Listener::onEvent);
    list.add(b.get(), &Listener::onEvent);
    list.add(a.get(), &Listener::onEvent); // twice: runs twice
    list.invoke(payload, 1);
    EXPECT_EQ(log, (std::vector<std::string> { "a:5:1:2:2", "b:5:1:2:2", "a:5:1:2:2" }));
    EXPECT_EQ(a->retainCount(), 1);
    EXPECT_EQ(payload->retainCount(), 1);

    list.removeTarget(a.get()); // removes both entries of a
    EXPECT_EQ(list.count(), 1u);
    list.removeTarget(payload.get()); // no entry: nothing changes
    EXPECT_EQ(list.count(), 1u);
    log.clear();
    list.invoke(payload, 2);
    EXPECT_EQ(log, (std::vector<std::string> { "b:5:2:2:2" }));
}

TEST(NSelectorList, EmptyInvokeDoesNothing)
{
    EventList list;
    list.invoke(nullptr, 0);
    EXPECT_TRUE(list.isEmpty());
}

class SelfRemover : public NObject {
    N_CLASS(SelfRemover, NObject)
public:
    void onEvent(Payload*, int)
    {
        ++m_calls;
        m_list->removeTarget(this);
    }
    EventList* m_list = nullptr;
    int m_calls = 0;
};

TEST(NSelectorList, ListenerMayRemoveItselfDuringInvoke)
{
    EventList list;
    NSmartPtr<SelfRemover> remover = NMakeObject<SelfRemover>();
    remover->m_list = &list;
    list.add(remover.get(), &SelfRemover::onEvent);
    list.invoke(nullptr, 0);
    EXPECT_EQ(remover->m_calls, 1);
    EXPECT_TRUE(list.isEmpty());
}

TEST(NSelector, BoundCallsAnswerResults)
{
    std::vector<std::string> log;
    NSmartPtr<Listener> target = NMakeObject<Listener>(&log, "t");

    NSmartPtr<NSelector> sum = NSelectorWithTarget::create(target.get(), &Listener::sum, 2, 40);
    EXPECT_EQ(sum->invoke(), 42);
    NSmartPtr<NSelector> fail = NSelectorWithTarget::create(target.get(), &Listener::fail);
    EXPECT_EQ(fail->invoke(), kNResultTimeout);
    NSmartPtr<NSelector> work = NSelectorWithTarget::create(target.get(), &Listener::work);
    EXPECT_EQ(work->invoke(), 0);
    EXPECT_EQ(target->m_calls, 1);

    // The callback does not keep its target; retainTarget does, until releaseTarget.
    EXPECT_EQ(target->retainCount(), 1);
    EXPECT_EQ(work->retainTarget(), target.get());
    EXPECT_EQ(target->retainCount(), 2);
    work->releaseTarget();
    EXPECT_EQ(target->retainCount(), 1);
    EXPECT_TRUE(work->isTarget(target.get()));
    EXPECT_FALSE(work->isTarget(sum.get()));
}

TEST(NSelector, BoundObjectArgumentsAreRetained)
{
    std::vector<std::string> log;
    NSmartPtr<Listener> target = NMakeObject<Listener>(&log, "t");
    NSmartPtr<Payload> payload = NMakeObject<Payload>(9);
    NSmartPtr<NSelector> call = NSelectorWithTarget::create(target.get(), &Listener::withObject, payload.get());
    EXPECT_EQ(payload->retainCount(), 2);
    Payload* raw = payload.get();
    payload = nullptr;
    EXPECT_EQ(raw->retainCount(), 1);
    call->invoke();
    EXPECT_EQ(target->m_seen, 9);
}

TEST(NSelector, BindMakesZeroArgumentCallback)
{
    std::vector<std::string> log;
    NSmartPtr<Listener> target = NMakeObject<Listener>(&log, "t");
    NSmartPtr<Payload> payload = NMakeObject<Payload>(3);
    auto callback = NSelectorBase<void(Payload*, int)>::create(target.get(), &Listener::onEvent);
    NSmartPtr<NSelector> bound = callback->bind(payload.get(), 8);
    EXPECT_EQ(payload->retainCount(), 2);
    bound->invoke();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "t:3:8:1:2"); // held by the caller and the binding
}

TEST(NSelector, CastsByFamilyName)
{
    std::vector<std::string> log;
    NSmartPtr<Listener> target = NMakeObject<Listener>(&log, "t");
    NSmartPtr<NSelector> bound = NSelectorWithTarget::create(target.get(), &Listener::work);
    NObject* object = bound.get();
    EXPECT_STREQ(object->className(), "NSelectorWithTarget");
    EXPECT_EQ(object->castTo(NSelector::kClassName), static_cast<void*>(object));
    EXPECT_EQ(object->castTo(NSelectorBaseRoot::kClassName), static_cast<void*>(object));
    EXPECT_STREQ(NSelectorBaseRoot::kClassName, "NSelectorBase");

    auto withArguments = NSelectorBase<void(Payload*, int)>::create(target.get(), &Listener::onEvent);
    NObject* argumentObject = withArguments.get();
    EXPECT_STREQ(argumentObject->className(), "NSelectorBase");
    EXPECT_EQ(argumentObject->castTo(NSelector::kClassName), nullptr);
    EXPECT_EQ(argumentObject->castTo(NSelectorBaseRoot::kClassName), static_cast<void*>(argumentObject));
}

} // namespace
