#pragma once

#include "ZuShared/object/NObject.h"

class NDictionary;
class NString;

// What a notification centre hands to its observers: a name, the sender and
// optional details. Immutable; may be passed between threads.
class NNotification : public NObject {
    N_CLASS(NNotification, NObject)
public:
    ~NNotification() override;

    // `object` (the sender) and `userInfo` may be null.
    static void create(NString* name, NObject* object, NDictionary* userInfo, NSmartPtr<NNotification>& out);

    void name(NSmartPtr<NString>& out);
    void object(NSmartPtr<NObject>& out);
    void userInfo(NSmartPtr<NDictionary>& out);
    // The fields without a reference, for comparisons while the
    // notification is held.
    NString* nameNoRetain() const { return m_name; }
    NObject* objectNoRetain() const { return m_object; }

private:
    NNotification(NString* name, NObject* object, NDictionary* userInfo);

    NString* m_name;         // retained
    NObject* m_object;       // retained, may be null
    NDictionary* m_userInfo; // retained, may be null
};
