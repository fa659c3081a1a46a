// Listener snapshots: entries called in order after the owner's lock is let
// go, and a target whose destructor is already running (a reader thread
// snapshotting its listeners while the last reference goes) left out instead
// of being revived and destroyed a second time.

#include <gtest/gtest.h>

#include <string>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"
#include "ZuShared/thread/NSelector.h"
#include "ZuShared/thread/NSelectorListSnapshot.h"

namespace {

int g_snapshotTargetsDestroyed = 0;

class SnapshotTarget : public NObject {
    N_CLASS(SnapshotTarget, NObject)
public:
    explicit SnapshotTarget(std::string* heard, const char* name)
        : m_heard(heard)
        , m_name(name)
    {
    }
    ~SnapshotTarget() override
    {
        ++g_snapshotTargetsDestroyed;
        if (m_list) {
            // What a reader thread sees while this object is dying.
            NSelectorListSnapshot<void(int)> snapshot(*m_list);
            m_snapshotEmptyInDestructor = snapshot.isEmpty();
            snapshot.invoke(7);
            *m_outcome = m_snapshotEmptyInDestructor;
        }
    }
    void heard(int value) { *m_heard += m_name + std::to_string(value) + " "; }
    void watchWhileDying(NSelectorList<void(int)>* list, bool* outcome)
    {
        m_list = list;
        m_outcome = outcome;
    }

private:
    std::string* m_heard;
    std::string m_name;
    NSelectorList<void(int)>* m_list = nullptr;
    bool* m_outcome = nullptr;
    bool m_snapshotEmptyInDestructor = false;
};

TEST(NSelectorListSnapshot, CallsEveryEntryInOrderAfterTheListChanges)
{
    std::string heard;
    NSmartPtr<SnapshotTarget> a = NMakeObject<SnapshotTarget>(&heard, "a");
    NSmartPtr<SnapshotTarget> b = NMakeObject<SnapshotTarget>(&heard, "b");
    NSelectorList<void(int)> list;
    list.add(a.get(), &SnapshotTarget::heard);
    list.add(b.get(), &SnapshotTarget::heard);
    NSelectorListSnapshot<void(int)> snapshot(list);
    list.removeTarget(a.get());
    list.removeTarget(b.get());
    snapshot.invoke(1);
    EXPECT_EQ(heard, "a1 b1 ");
}

TEST(NSelectorListSnapshot, ADyingTargetIsLeftOutNotDestroyedTwice)
{
    std::string heard;
    g_snapshotTargetsDestroyed = 0;
    bool emptyWhileDying = false;
    NSelectorList<void(int)> list;
    const void* raw = nullptr;
    {
        NSmartPtr<SnapshotTarget> target = NMakeObject<SnapshotTarget>(&heard, "t");
        raw = target.get();
        list.add(target.get(), &SnapshotTarget::heard);
        target->watchWhileDying(&list, &emptyWhileDying);
    }
    EXPECT_TRUE(emptyWhileDying);
    EXPECT_EQ(heard, "");
    EXPECT_EQ(g_snapshotTargetsDestroyed, 1);
    list.removeTarget(raw);
}

} // namespace
