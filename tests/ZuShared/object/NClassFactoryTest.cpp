#include "ZuShared/object/NClassFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/system/NLog.h"

namespace {

class MFactoryTestService : public MObject {
    N_INTERFACE(MFactoryTestService, MObject)
public:
    virtual const char* serviceName() = 0;
};

// Interface names used only as lookup names of the tests below.
class FactoryTestChain : public NObject {
    N_CLASS(FactoryTestChain, NObject)
};
class FactoryTestOther : public NObject {
    N_CLASS(FactoryTestOther, NObject)
};

template<int Tag>
class FactoryTestImpl : public NObject, public MFactoryTestService {
    N_CLASS(FactoryTestImpl, NObject, MFactoryTestService)
public:
    const char* serviceName() override { return kClassName; }
};

// Distinct classes (and so distinct name strings) per tag.
#define FACTORY_TEST_CLASS(Name, Tag)                                   \
    class Name : public FactoryTestImpl<Tag> {                          \
        N_CLASS(Name, FactoryTestImpl<Tag>)                             \
    public:                                                             \
        const char* serviceName() override { return kClassName; }       \
    };
FACTORY_TEST_CLASS(ImplA, 1)
FACTORY_TEST_CLASS(ImplB, 2)
FACTORY_TEST_CLASS(ImplC, 3)
FACTORY_TEST_CLASS(ImplD, 4)
FACTORY_TEST_CLASS(StaticFirst, 5)
FACTORY_TEST_CLASS(StaticSecond, 6)
FACTORY_TEST_CLASS(StaticPreferred, 7)
FACTORY_TEST_CLASS(StaticByName, 8)

// Registered by static initialisers like every platform class. Source order
// (by line here) and the priorities decide the chain: StaticPreferred (0),
// then StaticFirst, then StaticSecond.
N_REGISTER_CLASS(StaticFirst, MFactoryTestService, 1);
N_REGISTER_CLASS(StaticSecond, MFactoryTestService, 1);
N_REGISTER_CLASS(StaticPreferred, MFactoryTestService, 0);
N_REGISTER_CLASS_NAME(StaticByName);

std::vector<std::string> chainNames(NClassFactory* factory, const char* name)
{
    std::vector<std::string> names;
    for (const NClassFactory::Entry* node = factory->chainForName(NNameMatch::ByPointer, name); node; node = node->next)
        names.push_back(node->className);
    return names;
}

struct Registration {
    const char* className;
    NClassFactoryCreator creator;
    int32_t priority;
};

TEST(NClassFactory, InsertionFollowsPriorityThenBehindTheHead)
{
    struct Case {
        const char* label;
        std::vector<Registration> registrations;
        std::vector<std::string> chain;
    };
    const Case cases[] = {
        { "equal priorities: first stays head, later ones go directly behind it",
            { { ImplA::kClassName, &NClassFactoryConstruct<ImplA>, 1 },
                { ImplB::kClassName, &NClassFactoryConstruct<ImplB>, 1 },
                { ImplC::kClassName, &NClassFactoryConstruct<ImplC>, 1 } },
            { "ImplA", "ImplC", "ImplB" } },
        { "a smaller priority takes the head",
            { { ImplA::kClassName, &NClassFactoryConstruct<ImplA>, 1 },
                { ImplB::kClassName, &NClassFactoryConstruct<ImplB>, 1 },
                { ImplC::kClassName, &NClassFactoryConstruct<ImplC>, 1 },
                { ImplD::kClassName, &NClassFactoryConstruct<ImplD>, 0 } },
            { "ImplD", "ImplA", "ImplC", "ImplB" } },
        { "chain 0, 2 receiving 1 stops at 2",
            { { ImplA::kClassName, &NClassFactoryConstruct<ImplA>, 0 },
                { ImplB::kClassName, &NClassFactoryConstruct<ImplB>, 2 },
                { ImplC::kClassName, &NClassFactoryConstruct<ImplC>, 1 } },
            { "ImplA", "ImplB", "ImplC" } },
        { "a larger priority goes after the last smaller node",
            { { ImplA::kClassName, &NClassFactoryConstruct<ImplA>, 0 },
                { ImplB::kClassName, &NClassFactoryConstruct<ImplB>, 0 },
                { ImplC::kClassName, &NClassFactoryConstruct<ImplC>, 5 } },
            { "ImplA", "ImplB", "ImplC" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        NSmartPtr<NClassFactory> factory = NMakeObject<NClassFactory>();
        for (const Registration& r : c.registrations)
            factory->registerClass(r.className, FactoryTestChain::kClassName, r.creator, r.priority);
        EXPECT_EQ(chainNames(factory, FactoryTestChain::kClassName), c.chain);
        ASSERT_EQ(factory->implementationCount(NNameMatch::ByPointer, FactoryTestChain::kClassName),
            int32_t(c.chain.size()));
        for (size_t n = 0; n < c.chain.size(); ++n) {
            NSmartPtr<NObject> made;
            factory->createInstance(NNameMatch::ByPointer, FactoryTestChain::kClassName, int32_t(n), made);
            ASSERT_TRUE(made);
            EXPECT_EQ(made->retainCount(), 1);
            EXPECT_EQ(std::string(made->className()), c.chain[n]);
        }
    }
}

TEST(NClassFactory, LookupEdges)
{
    NSmartPtr<NClassFactory> factory = NMakeObject<NClassFactory>();
    factory->registerClass(ImplA::kClassName, FactoryTestChain::kClassName, &NClassFactoryConstruct<ImplA>, 1);
    factory->registerClass(ImplB::kClassName, FactoryTestChain::kClassName, &NClassFactoryConstruct<ImplB>, 1);

    NSmartPtr<NObject> made;
    factory->createInstance(NNameMatch::ByPointer, FactoryTestChain::kClassName, 2, made);
    EXPECT_FALSE(made) << "n equal to the chain length";
    factory->createInstance(NNameMatch::ByPointer, FactoryTestChain::kClassName, -1, made);
    EXPECT_FALSE(made);
    EXPECT_EQ(factory->implementationCount(NNameMatch::ByPointer, FactoryTestOther::kClassName), 0);
    factory->createInstance(NNameMatch::ByPointer, FactoryTestOther::kClassName, 0, made);
    EXPECT_FALSE(made);

    // A copy of a name matches only by content.
    std::string copy = FactoryTestChain::kClassName;
    EXPECT_EQ(factory->implementationCount(NNameMatch::ByPointer, copy.c_str()), 0);
    EXPECT_EQ(factory->implementationCount(NNameMatch::ByContent, copy.c_str()), 2);
    factory->createInstance(NNameMatch::ByContent, copy.c_str(), 1, made);
    ASSERT_TRUE(made);
    EXPECT_STREQ(made->className(), "ImplB");

    // Every class is also registered under its own name, as a chain of one.
    EXPECT_EQ(factory->implementationCount(NNameMatch::ByPointer, ImplB::kClassName), 1);
}

TEST(NClassFactory, DuplicateClassNameKeepsFirstAndLogsOnce)
{
    int previousLevel = NLogStderrLevel();
    NLogSetStderrLevel(2);
    NSmartPtr<NClassFactory> factory = NMakeObject<NClassFactory>();

    testing::internal::CaptureStderr();
    factory->registerClassName(ImplA::kClassName, &NClassFactoryConstruct<ImplA>);
    factory->registerClassName(ImplA::kClassName, &NClassFactoryConstruct<ImplB>);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Module ImplA ALREADY REGISTERED!"), std::string::npos) << log;
    EXPECT_EQ(log.find("ALREADY"), log.rfind("ALREADY")) << "logged once: " << log;

    NSmartPtr<NObject> made;
    factory->createInstance(NNameMatch::ByPointer, ImplA::kClassName, 0, made);
    ASSERT_TRUE(made);
    EXPECT_STREQ(made->className(), "ImplA");

    // A class registered a second time for another interface logs again and
    // still joins that interface's chain.
    factory->registerClass(ImplA::kClassName, FactoryTestChain::kClassName, &NClassFactoryConstruct<ImplA>, 1);
    testing::internal::CaptureStderr();
    factory->registerClass(ImplA::kClassName, FactoryTestOther::kClassName, &NClassFactoryConstruct<ImplA>, 1);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Module ImplA ALREADY REGISTERED!"), std::string::npos) << log;
    EXPECT_EQ(chainNames(factory, FactoryTestOther::kClassName), std::vector<std::string> { "ImplA" });
    NLogSetStderrLevel(previousLevel);
}

TEST(NClassFactory, SourceOrderDecidesNotArrivalOrder)
{
    // The records of static initialisers may arrive in any order (the linker
    // decides); the chains must come out the same.
    NClassFactoryRegistration records[] = {
        { ImplA::kClassName, FactoryTestChain::kClassName, &NClassFactoryConstruct<ImplA>, 1, "/src/a/One.cpp", 10, nullptr },
        { ImplB::kClassName, FactoryTestChain::kClassName, &NClassFactoryConstruct<ImplB>, 1, "/src/a/One.cpp", 20, nullptr },
        { ImplC::kClassName, FactoryTestChain::kClassName, &NClassFactoryConstruct<ImplC>, 1, "/src/b/Two.cpp", 5, nullptr },
        { ImplD::kClassName, FactoryTestChain::kClassName, &NClassFactoryConstruct<ImplD>, 0, "/src/c/Three.cpp", 1, nullptr },
        { StaticByName::kClassName, nullptr, &NClassFactoryConstruct<StaticByName>, 1, "/src/a/One.cpp", 30, nullptr },
    };
    std::vector<NClassFactoryRegistration*> order;
    for (NClassFactoryRegistration& record : records)
        order.push_back(&record);
    std::sort(order.begin(), order.end());
    int permutations = 0;
    do {
        NSmartPtr<NClassFactory> factory = NMakeObject<NClassFactory>();
        factory->registerInSourceOrder(order.data(), order.size());
        ASSERT_EQ(chainNames(factory, FactoryTestChain::kClassName),
            (std::vector<std::string> { "ImplD", "ImplA", "ImplC", "ImplB" }));
        ASSERT_EQ(factory->implementationCount(NNameMatch::ByPointer, StaticByName::kClassName), 1);
        ++permutations;
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(permutations, 120);
}

TEST(NClassFactory, StaticRegistrationsReachTheProcessFactory)
{
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    ASSERT_TRUE(factory);
    NSmartPtr<NClassFactory> again;
    NClassFactory::instance(again);
    EXPECT_EQ(factory.get(), again.get());

    EXPECT_EQ(chainNames(factory, MFactoryTestService::kClassName),
        (std::vector<std::string> { "StaticPreferred", "StaticFirst", "StaticSecond" }));

    NSmartPtr<MFactoryTestService> service;
    NClassFactory::newInstanceOf(service, 1);
    ASSERT_TRUE(service);
    EXPECT_STREQ(service->serviceName(), "StaticFirst");
    EXPECT_EQ(MObject::retainCount(service.get()), 1);
    NClassFactory::newInstanceOf(service, 3);
    EXPECT_FALSE(service);

    NSmartPtr<StaticByName> byName;
    NClassFactory::newInstanceOf(byName);
    ASSERT_TRUE(byName);
    NSmartPtr<ImplA> wrongClass;
    NClassFactory::newInstanceOf(wrongClass);
    EXPECT_FALSE(wrongClass) << "never registered";
}

TEST(NClassFactory, SharedInstanceIsCachedAndRetainedPerAnswer)
{
    NSmartPtr<NClassFactory> factory = NMakeObject<NClassFactory>();
    factory->registerClass(ImplA::kClassName, FactoryTestChain::kClassName, &NClassFactoryConstruct<ImplA>, 1);
    factory->registerClass(ImplB::kClassName, FactoryTestChain::kClassName, &NClassFactoryConstruct<ImplB>, 0);

    NSmartPtr<NObject> first;
    NSmartPtr<NObject> second;
    factory->sharedInstance(NNameMatch::ByPointer, FactoryTestChain::kClassName, first);
    factory->sharedInstance(NNameMatch::ByPointer, FactoryTestChain::kClassName, second);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_STREQ(first->className(), "ImplB") << "made by the head of the chain";
    EXPECT_EQ(first->retainCount(), 3) << "the cache plus one per answer";

    // The class-name entry is another key with its own singleton.
    NSmartPtr<NObject> byClass;
    factory->sharedInstance(NNameMatch::ByPointer, ImplB::kClassName, byClass);
    ASSERT_TRUE(byClass);
    EXPECT_NE(byClass.get(), first.get());

    NSmartPtr<NObject> unknown;
    factory->sharedInstance(NNameMatch::ByPointer, FactoryTestOther::kClassName, unknown);
    EXPECT_FALSE(unknown);
}

std::atomic<int> gRaceMade { 0 };
std::atomic<int> gRaceDestroyed { 0 };
std::atomic<int> gRaceInsideCreator { 0 };

class RaceSingleton : public NObject {
    N_CLASS(RaceSingleton, NObject)
public:
    ~RaceSingleton() override { ++gRaceDestroyed; }
};

NObject* makeRaceSingleton()
{
    ++gRaceMade;
    // Hold both creators inside at once so that both threads miss the cache.
    ++gRaceInsideCreator;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (gRaceInsideCreator.load() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    return new RaceSingleton;
}

NObject* makeNothing()
{
    return nullptr;
}

TEST(NClassFactory, RacingSharedInstanceKeepsTheFirst)
{
    gRaceMade = 0;
    gRaceDestroyed = 0;
    gRaceInsideCreator = 0;
    NSmartPtr<NClassFactory> factory = NMakeObject<NClassFactory>();
    factory->registerClassName(RaceSingleton::kClassName, &makeRaceSingleton);

    NSmartPtr<NObject> answers[2];
    std::thread a([&] { factory->sharedInstance(NNameMatch::ByPointer, RaceSingleton::kClassName, answers[0]); });
    std::thread b([&] { factory->sharedInstance(NNameMatch::ByPointer, RaceSingleton::kClassName, answers[1]); });
    a.join();
    b.join();

    EXPECT_EQ(gRaceMade.load(), 2) << "both threads missed the cache";
    EXPECT_EQ(gRaceDestroyed.load(), 1) << "the second one was released";
    ASSERT_TRUE(answers[0]);
    EXPECT_EQ(answers[0].get(), answers[1].get());
    EXPECT_EQ(answers[0]->retainCount(), 3);

    NSmartPtr<NObject> later;
    factory->sharedInstance(NNameMatch::ByPointer, RaceSingleton::kClassName, later);
    EXPECT_EQ(later.get(), answers[0].get());
}

// Channel modules register while other threads look classes up: every
// lookup still finds the class registered first, and the singleton stays
// one, while the table grows (and moves) behind them.
TEST(NClassFactory, LookupsWhileAnotherThreadRegisters)
{
    NSmartPtr<NClassFactory> factory = NMakeObject<NClassFactory>();
    factory->registerClass(ImplA::kClassName, FactoryTestChain::kClassName, &NClassFactoryConstruct<ImplA>, 1);
    NSmartPtr<NObject> first;
    factory->sharedInstance(NNameMatch::ByPointer, ImplA::kClassName, first);
    ASSERT_TRUE(first);

    constexpr int kRegistrations = 2000;
    std::vector<std::string> names;
    names.reserve(kRegistrations);
    for (int i = 0; i < kRegistrations; ++i)
        names.push_back("LookupRace" + std::to_string(i));
    std::atomic<bool> registering { true };
    std::thread registrar([&] {
        for (const std::string& name : names)
            factory->registerClass(name.c_str(), FactoryTestOther::kClassName, &NClassFactoryConstruct<ImplB>, 1);
        registering = false;
    });
    std::atomic<int> missed { 0 };
    std::atomic<int> otherSingleton { 0 };
    auto lookUp = [&] {
        do {
            NSmartPtr<NObject> made;
            factory->createInstance(NNameMatch::ByContent, "FactoryTestChain", 0, made);
            NSmartPtr<NObject> shared;
            factory->sharedInstance(NNameMatch::ByPointer, ImplA::kClassName, shared);
            if (!made || factory->implementationCount(NNameMatch::ByPointer, FactoryTestChain::kClassName) != 1
                || !factory->creatorForName(NNameMatch::ByPointer, ImplA::kClassName))
                ++missed;
            if (shared.get() != first.get())
                ++otherSingleton;
        } while (registering);
    };
    std::thread readerA(lookUp);
    std::thread readerB(lookUp);
    registrar.join();
    readerA.join();
    readerB.join();
    EXPECT_EQ(missed.load(), 0);
    EXPECT_EQ(otherSingleton.load(), 0);
    EXPECT_EQ(factory->implementationCount(NNameMatch::ByPointer, FactoryTestOther::kClassName), kRegistrations);
}

TEST(NClassFactory, NullCreatorIsNotCached)
{
    NSmartPtr<NClassFactory> factory = NMakeObject<NClassFactory>();
    factory->registerClassName(ImplC::kClassName, &makeNothing);
    NSmartPtr<NObject> made;
    factory->sharedInstance(NNameMatch::ByPointer, ImplC::kClassName, made);
    EXPECT_FALSE(made);
    factory->createInstance(NNameMatch::ByPointer, ImplC::kClassName, 0, made);
    EXPECT_FALSE(made);
}

// A module that knows two names the table does not.
class TestLibrary : public NClassFactoryLib {
    N_CLASS(TestLibrary, NClassFactoryLib)
public:
    void createInstanceAt(int32_t index, int32_t n, NSmartPtr<NObject>& out) override
    {
        ++m_madeAt;
        if (index == 1)
            out = NMakeObject<ImplD>().get();
        else
            out = nullptr;
    }
    int32_t indexOfName(NNameMatch match, const char* name) override
    {
        if (std::string(name) == "LibZero")
            return 0;
        if (std::string(name) == "LibOne")
            return 1;
        return -1;
    }
    void createInstance(NNameMatch match, const char* name, int32_t n, NSmartPtr<NObject>& out) override
    {
        if (std::string(name) == "LibOne" && n == 0)
            out = NMakeObject<ImplD>().get();
        else
            out = nullptr;
    }
    int32_t implementationCount(NNameMatch match, const char* name) override
    {
        return std::string(name) == "LibOne" ? 1 : 0;
    }
    int m_madeAt = 0;
};

TEST(NClassFactory, LibraryModulesAnswerUnknownNames)
{
    NSmartPtr<NClassFactory> factory = NMakeObject<NClassFactory>();
    factory->registerClassName(ImplA::kClassName, &NClassFactoryConstruct<ImplA>);
    NSmartPtr<TestLibrary> library = NMakeObject<TestLibrary>();
    factory->addLibrary(library);
    EXPECT_EQ(library->retainCount(), 2);

    EXPECT_EQ(factory->implementationCount(NNameMatch::ByContent, "LibOne"), 1);
    EXPECT_EQ(factory->implementationCount(NNameMatch::ByContent, "LibNone"), 0);
    NSmartPtr<NObject> made;
    factory->createInstance(NNameMatch::ByContent, "LibOne", 0, made);
    ASSERT_TRUE(made);
    EXPECT_STREQ(made->className(), "ImplD");

    NSmartPtr<NObject> shared;
    NSmartPtr<NObject> sharedAgain;
    factory->sharedInstance(NNameMatch::ByContent, "LibOne", shared);
    factory->sharedInstance(NNameMatch::ByContent, "LibOne", sharedAgain);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared.get(), sharedAgain.get());
    EXPECT_EQ(library->m_madeAt, 1);
    factory->sharedInstance(NNameMatch::ByContent, "LibZero", shared);
    EXPECT_FALSE(shared);
}

TEST(NClassFactory, ThreadRegistryRetainsAndRemovesEveryListing)
{
    NSmartPtr<NClassFactory> factory = NMakeObject<NClassFactory>();
    NSmartPtr<NObject> thread = NMakeObject<NObject>();
    NSmartPtr<NObject> other = NMakeObject<NObject>();
    factory->addRegisteredThread(thread);
    factory->addRegisteredThread(other);
    factory->addRegisteredThread(thread);
    EXPECT_EQ(thread->retainCount(), 3);
    EXPECT_EQ(factory->registeredThreadCount(), 3u);
    factory->removeRegisteredThread(thread);
    EXPECT_EQ(thread->retainCount(), 1);
    EXPECT_EQ(factory->registeredThreadCount(), 1u);

    // The static forms work on the process-wide factory.
    NSmartPtr<NClassFactory> shared;
    NClassFactory::instance(shared);
    uint64_t before = shared->registeredThreadCount();
    NClassFactory::registerThread(thread);
    EXPECT_EQ(shared->registeredThreadCount(), before + 1);
    NClassFactory::unregisterThread(thread);
    EXPECT_EQ(shared->registeredThreadCount(), before);
    EXPECT_EQ(thread->retainCount(), 1);
}

TEST(NClassFactory, DumpPrintsEveryChainNode)
{
    NSmartPtr<NClassFactory> factory = NMakeObject<NClassFactory>();
    factory->registerClass(ImplA::kClassName, FactoryTestChain::kClassName, &NClassFactoryConstruct<ImplA>, 1);
    factory->registerClass(ImplB::kClassName, FactoryTestChain::kClassName, &NClassFactoryConstruct<ImplB>, 0);

    auto hex = [](const char* name) {
        char text[32];
        snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(name)));
        return std::string(text);
    };
    const std::string chain = FactoryTestChain::kClassName;
    std::string expected;
    expected += "mod[0] ImplA (" + hex(ImplA::kClassName) + ") ImplA (" + hex(ImplA::kClassName) + ") 1\n";
    expected += "mod[0] " + chain + " (" + hex(FactoryTestChain::kClassName) + ") ImplB (" + hex(ImplB::kClassName) + ") 0\n";
    expected += "mod[1] " + chain + " (" + hex(FactoryTestChain::kClassName) + ") ImplA (" + hex(ImplA::kClassName) + ") 1\n";
    expected += "mod[0] ImplB (" + hex(ImplB::kClassName) + ") ImplB (" + hex(ImplB::kClassName) + ") 1\n";

    testing::internal::CaptureStdout();
    factory->dump();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

} // namespace

namespace {

// Classes that only register (nothing names them in code) must still reach
// the factory of every program: "NNull" is asked for by its text alone here,
// in a test program that refers to nothing of its file.
TEST(NClassFactory, RegistrationsOfUnreferencedFilesAreLinked)
{
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    EXPECT_EQ(factory->implementationCount(NNameMatch::ByContent, "NNull"), 1);
}

} // namespace
