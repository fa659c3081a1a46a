#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"

class NDictionary;
class NMutableDictionary;
class NString;

// The product's display texts for connection-setting keys and result codes.
//
// The labels map the keys of connection descriptions (VNC, RDP, SSH, KOBA,
// network-scanner fields, kiosk options) to localised English labels,
// placeholders and short field errors, so that a window can show any key by
// its label. The table is built once, when the class factory makes the
// shared instance, and only read afterwards, so it may be read from any
// thread.
//
// errorMessage turns a result code of any layer (gateway, connection and
// authorisation, proxy and sockets, the VNC, RDP and SSH clients of the
// product family, files) into one localised sentence for the user. It keeps
// no state and needs no instance.
class QVKeyStrings : public NObject {
    N_CLASS(QVKeyStrings, NObject)
public:
    QVKeyStrings();
    ~QVKeyStrings() override;

    // The class factory's one instance, made on first use.
    static void sharedInstance(NSmartPtr<QVKeyStrings>& out);

    // The label stored for `key`, or `key` itself when the table has none;
    // null only for a null key.
    void labelForKey(NString* key, NSmartPtr<NString>& out);
    // labelForKey on the shared instance.
    static void label(NString* key, NSmartPtr<NString>& out);

    // Key to label, as built.
    NDictionary* labels() const;

    // Never null. Codes that carry a component's own text answer `detail`
    // itself when one is given; every other code ignores it. A code the
    // table lacks answers "Unknown error" followed by the code.
    static void errorMessage(int32_t code, NString* detail, NSmartPtr<NString>& out);

private:
    NSmartPtr<NMutableDictionary> m_labels;
};
