#include "ZuShared/thread/NNotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NNotification.h"
#include "tests/support/NLogCapture.h"

namespace {

// Appends "<tag>:<name>" to a shared journal for every notification it gets,
// and runs an optional action inside the call.
class Observer : public NObject {
    N_CLASS(Observer, NObject)
public:
    Observer(std::string tag, std::vector<std::string>* journal)
        : m_tag(std::move(tag))
        , m_journal(journal)
    {
    }

    void observe(NNotification* notification)
    {
        NSmartPtr<NString> name;
        notification->name(name);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_journal->push_back(m_tag + ":" + name->utf8String());
            m_onMain.push_back(NMainRunLoop::isMainThread());
        }
        if (m_action)
            m_action(notification);
    }

    NSmartPtr<NNotificationCallback> callback() { return NNotificationCallback::create(this, &Observer::observe); }

    std::string m_tag;
    std::vector<std::string>* m_journal;
    std::function<void(NNotification*)> m_action;
    std::mutex m_mutex;
    std::vector<bool> m_onMain;
};

class Sender : public NObject {
    N_CLASS(Sender, NObject)
};

NSmartPtr<NString> str(const char* text)
{
    NSmartPtr<NString> string;
    NString::withCString(text, string);
    return string;
}

TEST(NNotificationCenter, PostReachesObserversOfThatNameInRegistrationOrder)
{
    std::vector<std::string> journal;
    NSmartPtr<NNotificationCenter> center = NMakeObject<NNotificationCenter>();
    NSmartPtr<Observer> a = NMakeObject<Observer>("a", &journal);
    NSmartPtr<Observer> b = NMakeObject<Observer>("b", &journal);
    center->addObserver(b->callback(), str("ping"), nullptr);
    center->addObserver(a->callback(), str("ping"), nullptr);
    center->addObserver(a->callback(), str("pong"), nullptr);
    center->addObserver(a->callback(), str("ping"), nullptr); // the same callback twice: called twice

    center->postNotificationName(str("nobody listens"), nullptr, nullptr);
    EXPECT_TRUE(journal.empty());

    center->postNotificationName(str("ping"), nullptr, nullptr);
    EXPECT_EQ(journal, (std::vector<std::string> { "b:ping", "a:ping", "a:ping" }));
    EXPECT_EQ(a->retainCount(), 1) << "targets are held only for their calls";
}

TEST(NNotificationCenter, ObjectFilterMatchesOnlyThatVerySender)
{
    std::vector<std::string> journal;
    NSmartPtr<NNotificationCenter> center = NMakeObject<NNotificationCenter>();
    NSmartPtr<Sender> first = NMakeObject<Sender>();
    NSmartPtr<Sender> second = NMakeObject<Sender>();
    NSmartPtr<Observer> filtered = NMakeObject<Observer>("filtered", &journal);
    NSmartPtr<Observer> any = NMakeObject<Observer>("any", &journal);
    center->addObserver(filtered->callback(), str("n"), first);
    center->addObserver(any->callback(), str("n"), nullptr);

    struct Case {
        const char* label;
        NObject* sender;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        { "the filtered sender", first.get(), { "filtered:n", "any:n" } },
        { "another sender", second.get(), { "any:n" } },
        { "no sender", nullptr, { "any:n" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        journal.clear();
        center->postNotificationName(str("n"), c.sender, nullptr);
        EXPECT_EQ(journal, c.expected);
    }
}

TEST(NNotificationCenter, RemoveObserverNarrowsByNameAndFilter)
{
    std::vector<std::string> journal;
    NSmartPtr<NNotificationCenter> center = NMakeObject<NNotificationCenter>();
    NSmartPtr<Sender> sender = NMakeObject<Sender>();
    NSmartPtr<Observer> a = NMakeObject<Observer>("a", &journal);
    NSmartPtr<Observer> b = NMakeObject<Observer>("b", &journal);
    auto fill = [&] {
        center->removeObserver(a.get(), nullptr, nullptr);
        center->removeObserver(b.get(), nullptr, nullptr);
        center->addObserver(a->callback(), str("x"), nullptr);
        center->addObserver(b->callback(), str("x"), nullptr);
        center->addObserver(a->callback(), str("y"), nullptr);
        center->addObserver(a->callback(), str("x"), sender);
    };
    auto postBoth = [&] {
        journal.clear();
        center->postNotificationName(str("x"), sender, nullptr);
        center->postNotificationName(str("y"), sender, nullptr);
        return journal;
    };

    fill();
    center->removeObserver(a.get(), nullptr, nullptr);
    EXPECT_EQ(postBoth(), (std::vector<std::string> { "b:x" })) << "every entry of a, every name";
    EXPECT_EQ(center->observerCount(), 1u);

    fill();
    center->removeObserver(a.get(), str("x"), nullptr);
    EXPECT_EQ(postBoth(), (std::vector<std::string> { "b:x", "a:y" }));

    fill();
    center->removeObserver(a.get(), str("x"), sender);
    EXPECT_EQ(postBoth(), (std::vector<std::string> { "a:x", "b:x", "a:y" })) << "only the filtered entry";

    fill();
    center->removeObserver(sender.get(), nullptr, nullptr); // not a target of any entry
    EXPECT_EQ(center->observerCount(), 4u);
}

// Removing the entry that is running, or one before it, must not make the
// walk skip the next observer; one removed before its turn is not called.
TEST(NNotificationCenter, ObserversChangingTheCentreDuringAPost)
{
    std::vector<std::string> journal;
    NSmartPtr<NNotificationCenter> center = NMakeObject<NNotificationCenter>();
    NSmartPtr<Observer> first = NMakeObject<Observer>("first", &journal);
    NSmartPtr<Observer> second = NMakeObject<Observer>("second", &journal);
    NSmartPtr<Observer> third = NMakeObject<Observer>("third", &journal);
    NSmartPtr<Observer> late = NMakeObject<Observer>("late", &journal);
    center->addObserver(first->callback(), str("n"), nullptr);
    center->addObserver(second->callback(), str("n"), nullptr);
    center->addObserver(third->callback(), str("n"), nullptr);

    first->m_action = [&](NNotification*) { center->removeObserver(first.get(), nullptr, nullptr); };
    center->postNotificationName(str("n"), nullptr, nullptr);
    EXPECT_EQ(journal, (std::vector<std::string> { "first:n", "second:n", "third:n" }));

    journal.clear();
    second->m_action = [&](NNotification*) {
        center->removeObserver(third.get(), nullptr, nullptr);
        center->addObserver(late->callback(), str("n"), nullptr);
    };
    center->postNotificationName(str("n"), nullptr, nullptr);
    EXPECT_EQ(journal, (std::vector<std::string> { "second:n" })) << "third removed, late added after the start";

    journal.clear();
    second->m_action = nullptr;
    center->postNotificationName(str("n"), nullptr, nullptr);
    EXPECT_EQ(journal, (std::vector<std::string> { "second:n", "late:n" }));
}

TEST(NNotificationCenter, ObserverMayPostAndMayDropItsLastOutsideReference)
{
    std::vector<std::string> journal;
    NSmartPtr<NNotificationCenter> center = NMakeObject<NNotificationCenter>();
    NSmartPtr<Observer> relay = NMakeObject<Observer>("relay", &journal);
    NSmartPtr<Observer> leaving = NMakeObject<Observer>("leaving", &journal);
    center->addObserver(relay->callback(), str("first"), nullptr);
    center->addObserver(relay->callback(), str("second"), nullptr);
    center->addObserver(leaving->callback(), str("second"), nullptr);
    relay->m_action = [&](NNotification* notification) {
        NSmartPtr<NString> name;
        notification->name(name);
        if (name->isEqual(str("first")))
            center->postNotificationName(str("second"), nullptr, nullptr);
    };
    Observer* leavingRaw = leaving.get();
    leaving->m_action = [&, leavingRaw](NNotification*) {
        center->removeObserver(leavingRaw, nullptr, nullptr);
        leaving = nullptr;             // the last reference outside the centre
        leavingRaw->m_tag = "touched"; // still alive: held for the call
    };

    center->postNotificationName(str("first"), nullptr, nullptr);
    EXPECT_EQ(journal, (std::vector<std::string> { "relay:first", "relay:second", "leaving:second" }));
    EXPECT_FALSE(leaving);
}

TEST(NNotificationCenter, NotificationCarriesItsFields)
{
    NSmartPtr<Sender> sender = NMakeObject<Sender>();
    NSmartPtr<NMutableDictionary> info;
    NMutableDictionary::create(info);
    NSmartPtr<NNotification> notification;
    NNotification::create(str("n"), sender, info, notification);
    NSmartPtr<NString> name;
    NSmartPtr<NObject> object;
    NSmartPtr<NDictionary> userInfo;
    notification->name(name);
    notification->object(object);
    notification->userInfo(userInfo);
    EXPECT_TRUE(name->isEqual(str("n")));
    EXPECT_EQ(object.get(), sender.get());
    EXPECT_EQ(userInfo.get(), info.get());
}

TEST(NNotificationCenter, PostOnMainThreadReturnsAtOnceAndRunsObserversOnMain)
{
    std::vector<std::string> journal;
    NSmartPtr<NNotificationCenter> center = NMakeObject<NNotificationCenter>();
    NSmartPtr<Observer> observer = NMakeObject<Observer>("main", &journal);
    center->addObserver(observer->callback(), str("n"), nullptr);

    std::thread worker([&] { center->postNotificationNameOnMainThread(str("n"), nullptr, nullptr); });
    worker.join();
    {
        std::lock_guard<std::mutex> lock(observer->m_mutex);
        EXPECT_TRUE(journal.empty()) << "nothing runs until the main loop turns";
    }
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil(
        [&] {
            std::lock_guard<std::mutex> lock(observer->m_mutex);
            return !journal.empty();
        },
        1.0));
    EXPECT_EQ(journal, (std::vector<std::string> { "main:n" }));
    EXPECT_TRUE(observer->m_onMain[0]);
}

TEST(NNotificationCenter, DeliveringObserverReceivesOnItsLoop)
{
    std::vector<std::string> journal;
    NSmartPtr<NNotificationCenter> center = NMakeObject<NNotificationCenter>();
    NSmartPtr<Observer> observer = NMakeObject<Observer>("delivered", &journal);
    center->addObserver(NNotificationCallback::create(observer.get(), &Observer::observe, nullptr), str("n"), nullptr);

    std::thread worker([&] { center->postNotificationName(str("n"), nullptr, nullptr); });
    worker.join();
    ASSERT_TRUE(NMainRunLoop::shared()->runUntil(
        [&] {
            std::lock_guard<std::mutex> lock(observer->m_mutex);
            return !journal.empty();
        },
        1.0));
    EXPECT_TRUE(observer->m_onMain[0]);
}

TEST(NNotificationCenter, ObserverWithoutNameIsRefusedAndLogged)
{
    std::vector<std::string> journal;
    NSmartPtr<NNotificationCenter> center = NMakeObject<NNotificationCenter>();
    NSmartPtr<Observer> observer = NMakeObject<Observer>("o", &journal);
    NLogCapture log;
    center->addObserver(observer->callback(), nullptr, nullptr);
    center->addObserver(nullptr, str("n"), nullptr);
    EXPECT_EQ(center->observerCount(), 0u);
    EXPECT_TRUE(log.contains("observer without a name refused"));
    EXPECT_TRUE(log.contains("observer without a callback refused"));
}

TEST(NNotificationCenter, DefaultCenterIsOneObjectWhoeverAsksFirst)
{
    constexpr int kThreads = 8;
    std::atomic<int> ready { 0 };
    NNotificationCenter* seen[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kThreads)
                std::this_thread::yield();
            NSmartPtr<NNotificationCenter> center;
            NNotificationCenter::defaultCenter(center);
            seen[i] = center.get();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    NSmartPtr<NNotificationCenter> center;
    NNotificationCenter::defaultCenter(center);
    ASSERT_TRUE(center);
    for (NNotificationCenter* each : seen)
        EXPECT_EQ(each, center.get());
}

// Posts from several threads while observers come and go: nothing is lost
// for the observers that stay, and nothing crashes.
TEST(NNotificationCenter, ConcurrentPostsAndRegistrations)
{
    std::vector<std::string> stableJournal;
    std::vector<std::string> churnJournal;
    NSmartPtr<NNotificationCenter> center = NMakeObject<NNotificationCenter>();
    NSmartPtr<Observer> stable = NMakeObject<Observer>("s", &stableJournal);
    NSmartPtr<Observer> churn = NMakeObject<Observer>("c", &churnJournal);
    center->addObserver(stable->callback(), str("n"), nullptr);

    constexpr int kPosters = 4;
    constexpr int kPosts = 200;
    std::atomic<bool> stop { false };
    std::thread churner([&] {
        while (!stop) {
            center->addObserver(churn->callback(), str("n"), nullptr);
            center->removeObserver(churn.get(), nullptr, nullptr);
        }
    });
    std::vector<std::thread> posters;
    for (int i = 0; i < kPosters; ++i) {
        posters.emplace_back([&] {
            for (int j = 0; j < kPosts; ++j)
                center->postNotificationName(str("n"), nullptr, nullptr);
        });
    }
    for (std::thread& poster : posters)
        poster.join();
    stop = true;
    churner.join();
    EXPECT_EQ(stableJournal.size(), size_t(kPosters * kPosts));
    EXPECT_EQ(center->observerCount(), 1u);
}

} // namespace
