#include "ZuShared/object/NObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ZuShared/object/NChar.h"
#include "ZuShared/text/NString.h"

namespace {

std::atomic<int> gDestroyed { 0 };

class MTestCancellable : public MObject {
    N_INTERFACE(MTestCancellable, MObject)
public:
    virtual void cancel() = 0;
};

class MTestExtended : public MTestCancellable {
    N_INTERFACE(MTestExtended, MTestCancellable)
public:
    virtual int extra() = 0;
};

class MTestOther : public MObject {
    N_INTERFACE(MTestOther, MObject)
public:
    virtual int other() = 0;
};

class TestAbstractBase : public NObject, public MTestExtended {
    N_CLASS(TestAbstractBase, NObject, MTestExtended)
public:
    void cancel() override { m_cancelled = true; }
    int extra() override { return 7; }
    bool m_cancelled = false;
};

class TestObject : public TestAbstractBase, public MTestOther {
    N_CLASS(TestObject, TestAbstractBase, MTestOther)
public:
    ~TestObject() override { ++gDestroyed; }
    int other() override { return 3; }
};

class ObjectModelTest : public ::testing::Test {
protected:
    void SetUp() override { gDestroyed = 0; }
};

TEST_F(ObjectModelTest, CreationRetainsOnceConstructorLeavesZero)
{
    TestObject* bare = new TestObject;
    EXPECT_EQ(bare->retainCount(), 0);
    bare->retain();
    bare->release();
    EXPECT_EQ(gDestroyed, 1);

    NSmartPtr<TestObject> made = NMakeObject<TestObject>();
    EXPECT_EQ(made->retainCount(), 1);
}

// A helper thread that may find its object already on its way out retains
// it only while another reference is still held.
TEST_F(ObjectModelTest, RetainUnlessReleasedRefusesAnObjectWhoseCountReachedZero)
{
    NSmartPtr<TestObject> held = NMakeObject<TestObject>();
    EXPECT_TRUE(held->retainUnlessReleased());
    EXPECT_EQ(held->retainCount(), 2);
    held->release();

    TestObject* released = new TestObject; // count zero, as during destruction
    EXPECT_FALSE(released->retainUnlessReleased());
    EXPECT_EQ(released->retainCount(), 0);
    released->retain();
    released->release();
    EXPECT_EQ(gDestroyed, 1);
}

TEST_F(ObjectModelTest, InterfaceAndObjectShareOneCount)
{
    TestObject* object = NMakeObject<TestObject>().leak();
    MTestOther* other = NCast<MTestOther>(static_cast<NObject*>(object));
    ASSERT_NE(other, nullptr);
    EXPECT_NE(static_cast<void*>(other), static_cast<void*>(object));

    EXPECT_EQ(MObject::retain(other), static_cast<NObject*>(object));
    EXPECT_EQ(MObject::retainCount(other), 2);
    object->release();
    EXPECT_EQ(gDestroyed, 0);
    MObject::release(other);
    EXPECT_EQ(gDestroyed, 1);
}

TEST_F(ObjectModelTest, SmartPtrThroughInterfaceReleasesOnce)
{
    {
        NSmartPtr<TestObject> object = NMakeObject<TestObject>();
        NSmartPtr<MTestCancellable> cancellable(NCast<MTestCancellable>(object.get()));
        EXPECT_EQ(object->retainCount(), 2);
        object = nullptr;
        EXPECT_EQ(gDestroyed, 0);
        cancellable->cancel();
    }
    EXPECT_EQ(gDestroyed, 1);
}

TEST_F(ObjectModelTest, CastsByNameAddress)
{
    NSmartPtr<TestObject> holder = NMakeObject<TestObject>();
    NObject* object = holder.get();
    void* self = static_cast<void*>(object);

    struct Case {
        const char* name;
        void* expected;
    };
    const Case cases[] = {
        { TestObject::kClassName, self },
        { TestAbstractBase::kClassName, self },
        { NObject::kClassName, self },
        { MObject::kClassName, self },
        { MTestExtended::kClassName, static_cast<MTestExtended*>(holder.get()) },
        { MTestCancellable::kClassName, static_cast<MTestCancellable*>(holder.get()) },
        { MTestOther::kClassName, static_cast<MTestOther*>(holder.get()) },
        { NString::kClassName, nullptr },
    };
    for (const Case& c : cases)
        EXPECT_EQ(object->castTo(c.name), c.expected) << c.name;

    // The same text at another address is a different name.
    std::string copy = "TestObject";
    EXPECT_EQ(object->castTo(copy.c_str()), nullptr);

    // Through an interface pointer the cast starts from the object.
    MTestOther* other = NCast<MTestOther>(object);
    EXPECT_EQ(other->castTo(TestObject::kClassName), self);
    EXPECT_EQ(NCast<MTestCancellable>(other), static_cast<MTestCancellable*>(holder.get()));
    EXPECT_STREQ(other->className(), "TestObject");
    EXPECT_EQ(other->primaryObject(), object);

    // The cast never retains.
    EXPECT_EQ(holder->retainCount(), 1);
}

TEST_F(ObjectModelTest, BareObjectIdentityAndDescription)
{
    NSmartPtr<NObject> a = NMakeObject<NObject>();
    NSmartPtr<NObject> b = NMakeObject<NObject>();
    EXPECT_FALSE(a->isEqual(b));
    EXPECT_TRUE(a->isEqual(a));
    EXPECT_NE(a->hash(), b->hash());
    EXPECT_TRUE(NIsEqual(nullptr, nullptr));
    EXPECT_FALSE(NIsEqual(a, nullptr));
    EXPECT_FALSE(NIsEqual(nullptr, a));

    NSmartPtr<NString> text;
    a->description(text);
    ASSERT_TRUE(text);
    EXPECT_STREQ(text->cString(), "NObject");
    EXPECT_EQ(text->retainCount(), 1);

    NSmartPtr<NObject> copy;
    a->copy(copy);
    EXPECT_FALSE(copy);
    EXPECT_EQ(a->nativeObject(), nullptr);
}

TEST_F(ObjectModelTest, SmartPtrAssignmentAndMoves)
{
    NSmartPtr<TestObject> a = NMakeObject<TestObject>();
    TestObject* raw = a.get();

    a = a; // self-assignment keeps the object
    EXPECT_EQ(raw->retainCount(), 1);
    a = raw; // assigning the pointer it already holds
    EXPECT_EQ(raw->retainCount(), 1);

    NSmartPtr<TestObject> b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    EXPECT_EQ(raw->retainCount(), 1);

    NSmartPtr<TestObject> c;
    c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(raw->retainCount(), 1);

    c = std::move(c);
    EXPECT_EQ(raw->retainCount(), 1);

    NSmartPtr<NObject> base(c);
    EXPECT_EQ(raw->retainCount(), 2);
    c = nullptr;
    base = nullptr;
    EXPECT_EQ(gDestroyed, 1);

    NSmartPtr<TestObject> empty;
    empty = nullptr; // null retains and releases nothing
    EXPECT_FALSE(empty);
}

TEST_F(ObjectModelTest, RetainReleaseFromManyThreadsDestroysOnce)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    for (int trial = 0; trial < 20; ++trial) {
        gDestroyed = 0;
        TestObject* object = NMakeObject<TestObject>().leak();
        MTestOther* other = NCast<MTestOther>(static_cast<NObject*>(object));
        for (int i = 0; i < kThreads; ++i)
            object->retain();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([=] {
                for (int i = 0; i < kRounds; ++i) {
                    if (i & 1) {
                        MObject::retain(other);
                        object->release();
                    } else {
                        object->retain();
                        MObject::release(other);
                    }
                }
                object->release();
            });
        }
        object->release();
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(gDestroyed, 1);
    }
}

TEST(NChar, Helpers)
{
    EXPECT_EQ(NCharDigitValue('Z'), 35);
    EXPECT_EQ(NCharDigitValue('a'), 10);
    EXPECT_EQ(NCharDigitValue('7'), 7);
    EXPECT_EQ(NCharDigitValue('.'), -1);
    EXPECT_EQ(NCharDigitValue(0x00C0), -1);

    struct SpaceCase {
        NChar c;
        bool space;
    };
    const SpaceCase spaces[] = { { 9, true }, { 10, true }, { 13, true }, { 32, true }, { 11, false }, { 12, false }, { 0xA0, false } };
    for (const SpaceCase& c : spaces)
        EXPECT_EQ(NCharIsSpace(c.c), c.space) << c.c;

    EXPECT_TRUE(NCharIsPrintable(0x20));
    EXPECT_TRUE(NCharIsPrintable(0x7E));
    EXPECT_FALSE(NCharIsPrintable(0x7F));
    EXPECT_FALSE(NCharIsAlpha(0xE9));
    EXPECT_TRUE(NCharIsHexDigit('F'));
    EXPECT_FALSE(NCharIsHexDigit('g'));
    EXPECT_TRUE(NCharIsDigitInBase('9', 2)); // digits pass whatever the base
    EXPECT_TRUE(NCharIsDigitInBase('f', 16));
    EXPECT_TRUE(NCharIsDigitInBase('F', 16));
    EXPECT_FALSE(NCharIsDigitInBase('g', 16));
    EXPECT_TRUE(NCharIsDigitInBase('z', 36));
    EXPECT_FALSE(NCharIsDigitInBase('a', 10));
    EXPECT_EQ(NCharToUpper('q'), 'Q');
    EXPECT_EQ(NCharToLower('Q'), 'q');
    EXPECT_EQ(NCharToUpper(0xE9), 0xE9);

    NChar out[2];
    NByteToHexChars(0xAB, out, true);
    EXPECT_EQ(out[0], 'A');
    EXPECT_EQ(out[1], 'B');
    NByteToHexChars(0xAB, out, false);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[1], 'b');
    EXPECT_EQ(NHexPairToByte('F', 'f'), 255);
    EXPECT_EQ(NHexPairToByte('0', 'a'), 10);

    const NChar units[] = { 'a', 'b', 'c' };
    EXPECT_EQ(NStrLen16(units, 3), 3u);
    const NChar terminated[] = { 'a', 0, 'c' };
    EXPECT_EQ(NStrLen16(terminated, 3), 1u);
    EXPECT_EQ(NStrLen16(units, 0), 0u);
}

} // namespace
