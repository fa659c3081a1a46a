#include "ZuShared/net/NSocketAddressResolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/net/NSocketAddressPosix.h"
#include "ZuShared/net/NSocketHostResolver.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"
#include "ZuShared/thread/NThread.h"
#include "tests/ZuShared/net/NetTestSupport.h"

namespace {

using nettest::Clock;
using nettest::secondsSince;
using nettest::text;

std::vector<std::string> printedAll(NArray* addresses)
{
    std::vector<std::string> out;
    if (!addresses)
        return out;
    for (uint64_t i = 0; i < addresses->count(); ++i) {
        NSocketAddress* address = NCast<NSocketAddress>(addresses->objectAtIndexNoRetain(i));
        NSmartPtr<NString> value;
        if (address)
            address->stringValue(value);
        out.push_back(text(value));
    }
    return out;
}

NSmartPtr<NString> string(const char* literal)
{
    NSmartPtr<NString> out;
    NString::withCString(literal, out);
    return out;
}

// Answers of listeners, with the thread they came on.
class ResolveListener : public NObject {
    N_CLASS(ResolveListener, NObject)
public:
    void resolved(NSmartPtr<NSocketAddressResolver> resolver, NSmartPtr<NString> host, NSmartPtr<NArray> addresses)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hosts.push_back(text(host));
        m_answers.push_back(printedAll(addresses));
        m_nulls.push_back(!addresses);
        m_threads.push_back(std::this_thread::get_id());
        m_threadNames.push_back(NThread::currentThreadName());
        m_changed.notify_all();
    }
    void loopResolved(int64_t id, NString* host, NArray* addresses)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ids.push_back(id);
        m_hosts.push_back(text(host));
        m_answers.push_back(printedAll(addresses));
        m_nulls.push_back(!addresses);
        m_threads.push_back(std::this_thread::get_id());
    }
    void hostResolved(NSmartPtr<NSocketHostResolver> resolver, NSmartPtr<NSocketAddress> address, NSmartPtr<NString> name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hosts.push_back(text(name));
        m_changed.notify_all();
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_hosts.size();
    }
    bool waitForCount(size_t count, double seconds = 10)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return m_hosts.size() >= count; });
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int64_t> m_ids;
    std::vector<std::string> m_hosts;
    std::vector<std::vector<std::string>> m_answers;
    std::vector<bool> m_nulls;
    std::vector<std::thread::id> m_threads;
    std::vector<std::string> m_threadNames;
};

// A resolver whose lookups wait until the test lets them go, so that the
// thread, the wait and the cancel can be seen at every step.
class HeldResolver : public NSocketAddressResolver {
    N_CLASS(HeldResolver, NSocketAddressResolver)
public:
    void resolveNow(NString* host, NSmartPtr<NArray>& out) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_asked.push_back(text(host));
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_released; });
        NSmartPtr<NSocketAddressPosix> address;
        NSocketAddressPosix::loopbackIPv4(address);
        NArray::withObject(address, out);
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    bool waitAsked(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_asked.size() >= count; });
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_asked;
    bool m_released = false;
};

TEST(NSocketAddressResolver, ResolvesLocalhostToLoopbackOnly)
{
    NSmartPtr<NSocketAddressResolverPosix> resolver;
    NSocketAddressResolverPosix::create(resolver);
    NSmartPtr<NArray> addresses;
    resolver->resolveNow(NSTR("localhost"), addresses);
    ASSERT_TRUE(addresses);
    ASSERT_GT(addresses->count(), 0u);
    for (uint64_t i = 0; i < addresses->count(); ++i) {
        NSocketAddress* address = NCast<NSocketAddress>(addresses->objectAtIndexNoRetain(i));
        ASSERT_TRUE(address);
        EXPECT_TRUE(address->isLoopback()) << printedAll(addresses)[i];
    }
    NSmartPtr<NSocketAddress> first;
    NSocketAddressResolverPosix::resolveFirst(NSTR("localhost"), first);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isEqual(addresses->objectAtIndexNoRetain(0)));
}

TEST(NSocketAddressResolver, LiteralsResolveToThemselves)
{
    NSmartPtr<NSocketAddressResolverPosix> resolver;
    NSocketAddressResolverPosix::create(resolver);
    struct Case {
        const char* host;
        const char* address;
    };
    const Case cases[] = {
        { "127.0.0.1", "127.0.0.1" },
        { "::1", "::0001" },
        { "[::1]", "::0001" }, // as a URL writes it
        { "  [::1]\t", "::0001" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        NSmartPtr<NArray> addresses;
        resolver->resolveAndWait(string(c.host), addresses);
        ASSERT_TRUE(addresses);
        EXPECT_EQ(printedAll(addresses)[0], c.address);
    }
    // Nothing to resolve, or text the system would read shorter: no lookup.
    NSmartPtr<NString> cut;
    NString::withBytes("localhost\0.evil", 15, kNStringEncodingUTF8, cut);
    const NSmartPtr<NString> refused[] = { string(""), string("   "), cut, nullptr };
    for (const NSmartPtr<NString>& host : refused) {
        NSmartPtr<NArray> addresses;
        resolver->resolveAndWait(host, addresses);
        EXPECT_FALSE(addresses);
        resolver->resolveNow(host, addresses);
        EXPECT_FALSE(addresses);
    }
    EXPECT_FALSE(resolver->isCancelled());
}

TEST(NSocketAddressResolver, ListenersHearTheAnswerOnTheResolversThread)
{
    NSmartPtr<NSocketAddressResolverPosix> resolver;
    NSocketAddressResolverPosix::create(resolver);
    NSmartPtr<ResolveListener> listener = NMakeObject<ResolveListener>();
    resolver->listeners().add(listener.get(), &ResolveListener::resolved);
    int32_t before = listener->retainCount();
    resolver->resolveAsync(string(" 127.0.0.1 "));
    ASSERT_TRUE(listener->waitForCount(1));
    std::lock_guard<std::mutex> lock(listener->m_mutex);
    EXPECT_EQ(listener->m_hosts[0], "127.0.0.1"); // trimmed
    EXPECT_EQ(listener->m_answers[0], std::vector<std::string> { "127.0.0.1" });
    EXPECT_NE(listener->m_threads[0], std::this_thread::get_id());
    EXPECT_EQ(listener->m_threadNames[0], "NSocketAddressResolver");
    (void)before;
}

// A listener whose owner lets go of it early: it reports its call and its
// end into a record that outlives it.
struct OrphanRecord {
    std::atomic<int> calls { 0 };
    std::atomic<bool> destroyed { false };
};

class OrphanListener : public NObject {
    N_CLASS(OrphanListener, NObject)
public:
    explicit OrphanListener(OrphanRecord* record)
        : m_record(record)
    {
    }
    ~OrphanListener() override { m_record->destroyed = true; }
    void resolved(NSmartPtr<NSocketAddressResolver>, NSmartPtr<NString>, NSmartPtr<NArray>) { ++m_record->calls; }

    OrphanRecord* m_record;
};

TEST(NSocketAddressResolver, ResolverKeepsItsListenersAliveWhileItRuns)
{
    OrphanRecord record;
    NSmartPtr<HeldResolver> resolver = NMakeObject<HeldResolver>();
    NSmartPtr<OrphanListener> listener = NMakeObject<OrphanListener>(&record);
    resolver->listeners().add(listener.get(), &OrphanListener::resolved);
    resolver->resolveAsync(string("held.example"));
    ASSERT_TRUE(resolver->waitAsked(1));
    EXPECT_EQ(listener->retainCount(), 2); // the running thread holds it
    listener = nullptr; // its owner lets go meanwhile
    EXPECT_FALSE(record.destroyed);
    resolver->release();
    // Called, then let go with the thread's end.
    Clock::time_point start = Clock::now();
    while (!(record.calls == 1 && record.destroyed && resolver->retainCount() == 1) && secondsSince(start) < 5)
        std::this_thread::yield();
    EXPECT_EQ(record.calls.load(), 1);
    EXPECT_TRUE(record.destroyed);
    EXPECT_EQ(resolver->retainCount(), 1);
}

TEST(NSocketAddressResolver, CancelEndsAWaitAndSilencesTheListeners)
{
    NSmartPtr<HeldResolver> resolver = NMakeObject<HeldResolver>();
    NSmartPtr<ResolveListener> listener = NMakeObject<ResolveListener>();
    resolver->listeners().add(listener.get(), &ResolveListener::resolved);
    std::thread canceller([&] {
        resolver->waitAsked(1);
        resolver->cancel();
    });
    Clock::time_point start = Clock::now();
    NSmartPtr<NArray> addresses;
    resolver->resolveAndWait(string("held.example"), addresses);
    canceller.join();
    EXPECT_LT(secondsSince(start), 2.0);
    EXPECT_FALSE(addresses);
    EXPECT_TRUE(resolver->isCancelled());
    resolver->release(); // the lookup ends now; its answer goes nowhere
    start = Clock::now();
    while (resolver->retainCount() > 1 && secondsSince(start) < 5)
        std::this_thread::yield();
    EXPECT_EQ(listener->count(), 0u);
    NSmartPtr<NArray> stored;
    resolver->result(stored);
    EXPECT_TRUE(stored); // kept, though nobody was told
    // Final: a cancelled resolver starts nothing more.
    resolver->resolveAndWait(string("again.example"), addresses);
    EXPECT_FALSE(addresses);
    EXPECT_EQ(resolver->m_asked.size(), 1u);
}

TEST(NSocketAddressResolver, AddressesFromAHostTable)
{
    NSmartPtr<NMutableDictionary> table;
    NMutableDictionary::create(table);
    NSmartPtr<NArray> gateway;
    NArray::withObjects({ NSTR("10.0.0.7"), NSTR("10.0.0.8") }, gateway);
    NSmartPtr<NArray> named;
    NArray::withObject(NSTR("gw.example"), named);
    NSmartPtr<NArray> empty;
    NArray::newEmpty(empty);
    table->setObjectForKey(gateway, NSTR("gw"));
    table->setObjectForKey(named, NSTR("named"));
    table->setObjectForKey(empty, NSTR("empty"));
    NSmartPtr<NSocketAddress> address;
    NSocketAddressResolver::addressFromHostTable(string(" gw "), table, address);
    ASSERT_TRUE(address);
    NSmartPtr<NString> value;
    address->stringValue(value);
    EXPECT_EQ(text(value), "10.0.0.7");
    for (const char* host : { "named", "empty", "absent" }) {
        NSocketAddressResolver::addressFromHostTable(string(host), table, address);
        EXPECT_FALSE(address) << host;
    }
}

TEST(NSocketHostResolver, NamesTheLoopbackAddress)
{
    NSmartPtr<NSocketAddressPosix> address;
    NSocketAddressPosix::loopbackIPv4(address);
    NSmartPtr<NSocketHostResolverPosix> resolver;
    NSocketHostResolverPosix::create(address, resolver);
    NSmartPtr<NString> name;
    resolver->hostNameForAddress(address, name);
    ASSERT_TRUE(name);
    EXPECT_FALSE(text(name).empty());

    NSmartPtr<ResolveListener> listener = NMakeObject<ResolveListener>();
    resolver->listeners().add(listener.get(), &ResolveListener::hostResolved);
    resolver->start();
    ASSERT_TRUE(listener->waitForCount(1));
    std::lock_guard<std::mutex> lock(listener->m_mutex);
    EXPECT_EQ(listener->m_hosts[0], text(name));
}

class RunLoopResolveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NIOLoop::create(m_loop);
        ASSERT_TRUE(m_loop);
        m_listener = NMakeObject<ResolveListener>();
    }
    int64_t resolve(NString* host)
    {
        return m_loop->addResolve(host, NRunLoopResolveCallback::create(m_listener.get(), &ResolveListener::loopResolved),
            "test");
    }

    NSmartPtr<NIOLoop> m_loop;
    NSmartPtr<ResolveListener> m_listener;
};

TEST_F(RunLoopResolveTest, AnswersComeToTheLoopsThread)
{
    // This layer installs the loops' resolver: no stand-in here.
    int64_t localhost = resolve(NSTR("localhost"));
    int64_t literal = resolve(NSTR("[::1]"));
    int64_t nothing = resolve(NSTR(""));
    ASSERT_GE(localhost, 0);
    ASSERT_GE(literal, 0);
    ASSERT_GE(nothing, 0);
    ASSERT_TRUE(nettest::pumpUntil(m_loop, [&] { return m_listener->count() == 3; }, 10));
    std::lock_guard<std::mutex> lock(m_listener->m_mutex);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(m_listener->m_threads[i], std::this_thread::get_id());
        int64_t id = m_listener->m_ids[i];
        if (id == localhost) {
            EXPECT_EQ(m_listener->m_hosts[i], "localhost");
            ASSERT_FALSE(m_listener->m_nulls[i]);
            EXPECT_TRUE(m_listener->m_answers[i][0] == "127.0.0.1" || m_listener->m_answers[i][0] == "::0001");
        } else if (id == literal) {
            EXPECT_EQ(m_listener->m_answers[i], std::vector<std::string> { "::0001" });
        } else {
            EXPECT_EQ(id, nothing);
            EXPECT_TRUE(m_listener->m_nulls[i]); // does not resolve: null
        }
    }
}

TEST_F(RunLoopResolveTest, ARemovedResolveNeverAnswers)
{
    int64_t id = resolve(NSTR("localhost"));
    ASSERT_GE(id, 0);
    m_loop->removeResolve(id);
    (void)m_loop->run(0.3);
    EXPECT_EQ(m_listener->count(), 0u);
    EXPECT_EQ(m_listener->retainCount(), 1);
}

} // namespace

// A lookup in memory answers every way of resolving (no query leaves the
// machine): names are handed over as the system would get them, a name it
// does not know does not resolve, and clearing it brings the system back.
namespace {

std::vector<std::string>& memoryLookupNames()
{
    static std::vector<std::string> names;
    return names;
}

void memoryLookup(const std::string& name, NSmartPtr<NArray>& out)
{
    memoryLookupNames().push_back(name);
    out = nullptr;
    if (name != "gw.example")
        return;
    NSmartPtr<NSocketAddressPosix> address;
    NSocketAddressPosix::createWithString(NSTR("192.0.2.7"), address);
    NArray::withObject(address.get(), out);
}

} // namespace

TEST_F(RunLoopResolveTest, LookupInMemoryAnswersEveryWayOfResolving)
{
    ASSERT_EQ(NSocketAddressResolverPosix::setLookupForTesting(&memoryLookup), nullptr);
    memoryLookupNames().clear();
    NSmartPtr<NSocketAddressResolverPosix> resolver;
    NSocketAddressResolverPosix::create(resolver);
    NSmartPtr<NArray> addresses;
    resolver->resolveNow(NSTR("gw.example"), addresses);
    ASSERT_TRUE(addresses);
    EXPECT_EQ(printedAll(addresses), std::vector<std::string> { "192.0.2.7" });
    resolver->resolveAndWait(NSTR(" [gw.example] "), addresses);
    ASSERT_TRUE(addresses);
    NSmartPtr<NSocketAddress> first;
    NSocketAddressResolverPosix::resolveFirst(NSTR("gw.example"), first);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isEqual(addresses->objectAtIndexNoRetain(0)));
    // Even localhost and literals go to the lookup, which knows neither.
    resolver->resolveNow(NSTR("localhost"), addresses);
    EXPECT_FALSE(addresses);
    NSocketAddressResolverPosix::resolveFirst(NSTR("127.0.0.1"), first);
    EXPECT_FALSE(first);
    int64_t id = resolve(NSTR("gw.example"));
    ASSERT_GE(id, 0);
    ASSERT_TRUE(nettest::pumpUntil(m_loop, [&] { return m_listener->count() == 1; }, 10));
    {
        std::lock_guard<std::mutex> lock(m_listener->m_mutex);
        EXPECT_EQ(m_listener->m_answers[0], std::vector<std::string> { "192.0.2.7" });
    }
    EXPECT_EQ(memoryLookupNames(),
        (std::vector<std::string> { "gw.example", "gw.example", "gw.example", "localhost", "127.0.0.1", "gw.example" }));
    EXPECT_EQ(NSocketAddressResolverPosix::setLookupForTesting(nullptr), &memoryLookup);
    resolver->resolveNow(NSTR("127.0.0.1"), addresses);
    ASSERT_TRUE(addresses);
    EXPECT_EQ(printedAll(addresses)[0], "127.0.0.1");
}
