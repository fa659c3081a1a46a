#include "protocol/QVPServerParams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/mac/NSystemEventInjection.h"

namespace {

// Counts its destructions, so a test sees an object die too early.
class ParamsTestObject : public NObject {
    N_CLASS(ParamsTestObject, NObject)
public:
    explicit ParamsTestObject(std::atomic<int>* destroyed = nullptr)
        : m_destroyed(destroyed)
    {
    }
    ~ParamsTestObject() override
    {
        if (m_destroyed)
            ++*m_destroyed;
    }

private:
    std::atomic<int>* m_destroyed;
};

// Counts creations; its injection calls do nothing.
class ParamsTestInjection : public NSystemEventInjection {
    N_CLASS(ParamsTestInjection, NSystemEventInjection)
public:
    ParamsTestInjection() { ++s_created; }
    NResult injectMouse(uint8_t, bool, double, double, double, double, double) override { return NResult {}; }
    NResult injectWheel(bool, double, double, double, double) override { return NResult {}; }
    NResult injectKey(int32_t, uint32_t, bool) override { return NResult {}; }
    NResult injectText(NString*) override { return NResult {}; }
    NPoint lastMousePosition() override { return NPoint { -1, -1 }; }
    void releaseModifiers() override { }
    void releaseHeldInput() override { }
    NResult injectTabletPoint(const NSystemEventTabletPoint*) override { return NResult {}; }
    NResult injectTabletProximity(const NSystemEventTabletProximity*) override { return NResult {}; }
    bool hasInjectPermission() override { return true; }
    static std::atomic<int> s_created;
};
std::atomic<int> ParamsTestInjection::s_created { 0 };

NObject* createParamsTestInjection()
{
    return new ParamsTestInjection();
}

} // namespace

TEST(QVPServerParams, Defaults)
{
    NSmartPtr<QVPServerParams> params;
    QVPServerParams::create(params);
    ASSERT_TRUE(params->m_authMethods);
    ASSERT_EQ(params->m_authMethods->count(), 1u);
    NNumber* method = NCast<NNumber>(params->m_authMethods->objectAtIndexNoRetain(0));
    ASSERT_TRUE(method);
    EXPECT_EQ(method->intValue(), 0);
    EXPECT_TRUE(params->m_rcIntentEnabled);
    EXPECT_TRUE(params->m_ftIntentEnabled);
    EXPECT_TRUE(params->useSharedDisplayManager());

    const bool flags[] = { params->m_requireServiceAuth, params->m_requireAuth, params->m_requireAuthForRC,
        params->m_askAuthEnabled, params->m_observe, params->m_disableVideoInDD, params->m_disableOpenCL,
        params->m_disableDemoForge, params->m_disableHardwareCodecs, params->m_forcibly,
        params->m_disableOnDisconnect, params->immediateMultichannel(), params->isQC() };
    for (bool flag : flags)
        EXPECT_FALSE(flag);
    EXPECT_FALSE(params->m_token || params->m_hostMachineUid || params->m_machineUid || params->m_peerAddress
        || params->m_tunnels || params->m_cryptKey || params->m_accessCodeHash || params->m_sessionInfo
        || params->m_expectedSecretHash || params->m_ticket);
    NSmartPtr<NObject> object;
    params->fileShareProvider(object);
    EXPECT_FALSE(object);
    params->videoIn(object);
    EXPECT_FALSE(object);
    params->clipboardProvider(object);
    EXPECT_FALSE(object);
    params->sharedDisplayManager(object);
    EXPECT_FALSE(object);
    NSmartPtr<NString> name;
    params->osName(name);
    EXPECT_FALSE(name);
    EXPECT_EQ(params->retainCount(), 1);
}

// Setting the object a field already holds, when the field holds its only
// reference, must not destroy it; replacing it releases the old one once.
TEST(QVPServerParams, SettersKeepTheObjectTheyHold)
{
    NSmartPtr<QVPServerParams> params;
    QVPServerParams::create(params);
    struct Field {
        const char* name;
        std::function<void(NObject*)> set;
        std::function<NObject*()> get;
    };
    QVPServerParams* p = params;
    const Field fields[] = {
        { "file share provider", [p](NObject* o) { p->setFileShareProvider(o); },
            [p] { NSmartPtr<NObject> o; p->fileShareProvider(o); return o.get(); } },
        { "video in", [p](NObject* o) { p->setVideoIn(o); },
            [p] { NSmartPtr<NObject> o; p->videoIn(o); return o.get(); } },
        { "clipboard provider", [p](NObject* o) { p->setClipboardProvider(o); },
            [p] { NSmartPtr<NObject> o; p->clipboardProvider(o); return o.get(); } },
        { "shared display manager", [p](NObject* o) { p->setSharedDisplayManager(o); },
            [p] { NSmartPtr<NObject> o; p->sharedDisplayManager(o); return o.get(); } },
    };
    for (const Field& field : fields) {
        SCOPED_TRACE(field.name);
        std::atomic<int> destroyed { 0 };
        NObject* held = nullptr;
        {
            NSmartPtr<NObject> object = NMakeObject<ParamsTestObject>(&destroyed);
            held = object;
            field.set(object);
        }
        ASSERT_EQ(held->retainCount(), 1);
        field.set(held);
        EXPECT_EQ(destroyed.load(), 0);
        EXPECT_EQ(held->retainCount(), 1);
        EXPECT_EQ(field.get(), held);

        field.set(NMakeObject<ParamsTestObject>().get());
        EXPECT_EQ(destroyed.load(), 1);
        field.set(nullptr);
        EXPECT_EQ(field.get(), nullptr);
    }

    // The same for the strings, the tunnels and their key.
    NSmartPtr<NString> token;
    NString::withUTF8String("token", token);
    params->setToken(token);
    NString* heldToken = token;
    token = nullptr;
    params->setToken(heldToken);
    ASSERT_EQ(params->m_token.get(), heldToken);
    EXPECT_EQ(heldToken->stdString(), "token");

    NSmartPtr<NArray> tunnels;
    NArray::newEmpty(tunnels);
    NSmartPtr<NData> key;
    NData::withBytes("0123456789abcdef", 16, key);
    params->setTunnels(tunnels, key);
    EXPECT_EQ(params->m_tunnels.get(), tunnels.get());
    EXPECT_EQ(params->m_cryptKey.get(), key.get());
    params->setTunnels(nullptr, nullptr);
    EXPECT_FALSE(params->m_tunnels);
    EXPECT_FALSE(params->m_cryptKey);

    NSmartPtr<NString> name;
    NString::withUTF8String("Linux", name);
    params->setOSInfo(name, name);
    params->setOSInfo(nullptr, name);
    NSmartPtr<NString> readName;
    NSmartPtr<NString> readVersion;
    params->osName(readName);
    params->osVersion(readVersion);
    EXPECT_FALSE(readName);
    EXPECT_EQ(readVersion.get(), name.get());
}

// The injection service is made by the class factory on first use and kept;
// while no implementation is registered the answer is null, and the factory
// is asked again on the next call.
TEST(QVPServerParams, MakesTheEventInjectionOnFirstUse)
{
    NSmartPtr<NClassFactory> factory;
    NClassFactory::instance(factory);
    NSmartPtr<QVPServerParams> params;
    QVPServerParams::create(params);
    NSmartPtr<NSystemEventInjection> injection;
    if (factory->implementationCount(NNameMatch::ByPointer, NSystemEventInjection::kClassName) == 0) {
        params->eventInjection(injection);
        EXPECT_FALSE(injection);
        params->eventInjection(injection);
        EXPECT_FALSE(injection);
        factory->registerClass(ParamsTestInjection::kClassName, NSystemEventInjection::kClassName,
            &createParamsTestInjection, 1000);
    }
    NSmartPtr<NObject> head;
    factory->createInstance(NNameMatch::ByPointer, NSystemEventInjection::kClassName, 0, head);
    ASSERT_TRUE(head);
    const char* headClass = head->className();
    head = nullptr;

    int created = ParamsTestInjection::s_created.load();
    params->eventInjection(injection);
    ASSERT_TRUE(injection);
    EXPECT_STREQ(injection->className(), headClass);
    NSmartPtr<NSystemEventInjection> again;
    params->eventInjection(again);
    EXPECT_EQ(again.get(), injection.get());
    if (headClass == ParamsTestInjection::kClassName)
        EXPECT_EQ(ParamsTestInjection::s_created.load(), created + 1);

    // A set service is used as it is; the factory is not asked.
    NSmartPtr<NSystemEventInjection> given = NMakeObject<ParamsTestInjection>();
    created = ParamsTestInjection::s_created.load();
    params->setEventInjection(given);
    params->eventInjection(injection);
    EXPECT_EQ(injection.get(), given.get());
    EXPECT_EQ(ParamsTestInjection::s_created.load(), created);
}

// The video channel replaces the shared manager while the input channel
// reads it: a reader always gets a whole, live object.
TEST(QVPServerParams, SharesTheDisplayManagerAcrossThreads)
{
    NSmartPtr<QVPServerParams> params;
    QVPServerParams::create(params);
    std::atomic<int> destroyed { 0 };
    std::atomic<bool> done { false };
    const int replacements = 5000;
    std::thread writer([&] {
        for (int i = 0; i < replacements; ++i)
            params->setSharedDisplayManager(NMakeObject<ParamsTestObject>(&destroyed).get());
        done = true;
    });
    int seen = 0;
    while (!done) {
        NSmartPtr<NObject> manager;
        params->sharedDisplayManager(manager);
        if (manager) {
            EXPECT_TRUE(NCast<ParamsTestObject>(manager.get()));
            ++seen;
        }
    }
    writer.join();
    EXPECT_EQ(destroyed.load(), replacements - 1);
    params->setSharedDisplayManager(nullptr);
    EXPECT_EQ(destroyed.load(), replacements);
    (void)seen;
}
