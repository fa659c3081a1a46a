#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

class NData;
class NDictionary;
class NString;

// What a viewer presented in one authentication attempt, handed by the
// protocol server to the agent core's authRequested listeners: the method,
// the user and password (the access code for that method), the bytes of a
// session token, the description of the viewer and the intent at the time.
// The agent core may attach the system user it checked. A plain record: the
// server fills it before the listeners see it and leaves it alone after.
class QVPServerAuthCredentials : public NObject {
    N_CLASS(QVPServerAuthCredentials, NObject)
public:
    QVPServerAuthCredentials();
    ~QVPServerAuthCredentials() override;

    int32_t m_method = 0;
    NSmartPtr<NString> m_user;
    NSmartPtr<NString> m_password;
    NSmartPtr<NData> m_token;
    NSmartPtr<NDictionary> m_info;
    int32_t m_intent = 100;
    NSmartPtr<NObject> m_systemUser;
};
