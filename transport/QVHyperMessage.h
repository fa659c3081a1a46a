#pragma once

#include "ZuShared/object/NObject.h"

class NDictionary;
class NMutableDictionary;
class NString;

// One message of the broker's conversation with the tunnel service and,
// through it, with the peer: a name, a request-or-response flag and the
// values. On the wire it is one dictionary holding "type" ("request" or
// "response"), "message" (the name) and the payload's keys at the top level.
// An immutable value; any thread may read it.
class QVHyperMessage : public NObject {
    N_CLASS(QVHyperMessage, NObject)
public:
    QVHyperMessage(bool isRequest, NString* name, NDictionary* payload);
    ~QVHyperMessage() override;

    static void request(NString* name, NDictionary* payload, NSmartPtr<QVHyperMessage>& out);
    static void response(NString* name, NDictionary* payload, NSmartPtr<QVHyperMessage>& out);
    // The message a received frame holds: a dictionary with a string "type"
    // and a string "message"; null for anything else. The payload is the
    // whole dictionary, "type" and "message" included; any "type" other than
    // "request" reads as a response.
    static void withDictionary(NObject* object, NSmartPtr<QVHyperMessage>& out);

    // The wire form: "type" and "message", then the payload's keys.
    void dictionary(NSmartPtr<NMutableDictionary>& out);

    bool isRequest() const { return m_isRequest; }
    NString* name() const { return m_name.get(); }
    NDictionary* payload() const { return m_payload.get(); }
    bool isNamed(const char* name) const;

    // "QVHyperMessage NAME" and, with a payload, a blank and its description.
    void description(NSmartPtr<NString>& out) override;

private:
    bool m_isRequest;
    NSmartPtr<NString> m_name;
    NSmartPtr<NDictionary> m_payload;
};
