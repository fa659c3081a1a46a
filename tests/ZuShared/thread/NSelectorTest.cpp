#include "ZuShared/thread/NSelector.h"

#include <gtest/gtest.h>

#include <functional>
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

// A listener that does something to the list or its owner during its call.
class Actor : public NObject {
    N_CLASS(Actor, NObject)
public:
    explicit Actor(std::vector<std::string>* log, std::string name)
        : m_log(log)
        , m_name(std::move(name))
    {
    }
    void onEvent(Payload*, int)
    {
        m_log->push_back(m_name);
        if (m_action)
            m_action(this);
    }
    std::vector<std::string>* m_log;
    std::string m_name;
    std::function<void(Actor*)> m_action;
};

// The owner of a list, as a stream or a socket owns its listeners.
class ListOwner : public NObject {
    N_CLASS(ListOwner, NObject)
public:
    void fire() { m_list.invoke(nullptr, 0); }
    EventList m_list;
};

TEST(NSelectorList, ChangesDuringInvokeNeitherSkipNorCallRemovedEntries)
{
    struct Case {
        const char* name;
        std::function<void(Actor*, EventList*, Actor* other)> action;
        std::vector<std::string> calls;
        uint64_t remaining;
    };
    const Case cases[] = {
        // The entry after the one that removes itself still runs.
        { "remove self", [](Actor* self, EventList* list, Actor*) { list->removeTarget(self); }, { "a", "b", "c" }, 2 },
        // An entry removed by an earlier listener is not called any more.
        { "remove later", [](Actor*, EventList* list, Actor* other) { list->removeTarget(other); }, { "a", "c" }, 2 },
        // Entries added during the walk wait for the next invoke.
        { "add", [](Actor* self, EventList* list, Actor*) { list->add(self, &Actor::onEvent); }, { "a", "b", "c" }, 4 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        EventList list;
        NSmartPtr<Actor> a = NMakeObject<Actor>(&log, "a");
        NSmartPtr<Actor> b = NMakeObject<Actor>(&log, "b");
        NSmartPtr<Actor> d = NMakeObject<Actor>(&log, "c");
        Actor* other = b.get();
        a->m_action = [&](Actor* self) {
            c.action(self, &list, other);
            self->m_action = nullptr;
        };
        list.add(a.get(), &Actor::onEvent);
        list.add(b.get(), &Actor::onEvent);
        list.add(d.get(), &Actor::onEvent);
        list.invoke(nullptr, 0);
        EXPECT_EQ(log, c.calls);
        EXPECT_EQ(list.count(), c.remaining);
    }
}

// An owner whose list holds listeners a and b, held by one reference that
// a listener can drop.
struct OwnedListeners {
    OwnedListeners()
    {
        owner->m_list.add(a.get(), &Actor::onEvent);
        owner->m_list.add(b.get(), &Actor::onEvent);
    }
    std::vector<std::string> log;
    NSmartPtr<Actor> a = NMakeObject<Actor>(&log, "a");
    NSmartPtr<Actor> b = NMakeObject<Actor>(&log, "b");
    NSmartPtr<ListOwner> owner = NMakeObject<ListOwner>();
    ListOwner* raw = owner.get();
};

TEST(NSelectorList, ListenerMayReleaseTheListsOwner)
{
    // The first listener lets go of the last reference to the owner, which
    // destroys the list mid-walk; the walk reads nothing of it afterwards
    // (the sanitizer would report it) and calls no entry of the dead list.
    OwnedListeners f;
    f.a->m_action = [&f](Actor*) { f.owner = nullptr; };
    f.raw->fire();
    EXPECT_EQ(f.log, (std::vector<std::string> { "a" }));
    EXPECT_EQ(f.a->retainCount(), 1);
    EXPECT_EQ(f.b->retainCount(), 1);
}

TEST(NSelectorList, NestedInvokeAndReleaseInsideIt)
{
    // a fires the list again; inside that walk b drops the owner. Both walks
    // stop there.
    OwnedListeners f;
    f.a->m_action = [&f](Actor* self) {
        self->m_action = nullptr;
        f.raw->fire();
    };
    f.b->m_action = [&f](Actor*) { f.owner = nullptr; };
    f.raw->fire();
    EXPECT_EQ(f.log, (std::vector<std::string> { "a", "a", "b" }));
}

// A target whose destructor reaches back into its owner, which fires the
// list that still holds the target's entry.
class DyingListener : public NObject {
    N_CLASS(DyingListener, NObject)
public:
    DyingListener(ListOwner* owner, int* calls)
        : m_owner(owner)
        , m_calls(calls)
    {
    }
    ~DyingListener() override
    {
        m_owner->fire();
        m_owner->m_list.removeTarget(this);
    }
    void onEvent(Payload*, int) { ++*m_calls; }
    ListOwner* m_owner;
    int* m_calls;
};

TEST(NSelectorList, TargetBeingDestroyedIsNotCalled)
{
    std::vector<std::string> log;
    NSmartPtr<ListOwner> owner = NMakeObject<ListOwner>();
    NSmartPtr<Actor> before = NMakeObject<Actor>(&log, "before");
    NSmartPtr<Actor> after = NMakeObject<Actor>(&log, "after");
    int dyingCalls = 0;
    NSmartPtr<DyingListener> dying = NMakeObject<DyingListener>(owner.get(), &dyingCalls);
    owner->m_list.add(before.get(), &Actor::onEvent);
    owner->m_list.add(dying.get(), &DyingListener::onEvent);
    owner->m_list.add(after.get(), &Actor::onEvent);
    owner->fire();
    EXPECT_EQ(dyingCalls, 1);
    // Reviving the dying target for its call would destroy it a second time.
    dying = nullptr;
    EXPECT_EQ(dyingCalls, 1);
    EXPECT_EQ(log, (std::vector<std::string> { "before", "after", "before", "after" }));
    EXPECT_EQ(owner->m_list.count(), 2u);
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
