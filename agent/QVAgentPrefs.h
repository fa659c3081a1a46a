#pragma once

#include <cstdint>

#include "ZuShared/object/NResult.h"
#include "ZuShared/object/NSmartPtr.h"
#include "ZuShared/text/NString.h"

class NAppSettings;
class NArray;
class NMutableArray;
class NObject;
class QVAgentSettings;

// The schema: the ordered list of settings that leave the agent (stored,
// exported, pushed by the gateway). Each entry is a dictionary with:
#define kQVAgentPrefsEntryID NSTR("id")              // the settings key
#define kQVAgentPrefsEntryExportID NSTR("export_id") // the key in exported files; absent when none
#define kQVAgentPrefsEntryType NSTR("type")          // one of the types below
#define kQVAgentPrefsEntryComment NSTR("comment")    // never set by the schema itself
// How a value converts; "string" and "data" values pass unchanged, of any
// class.
#define kQVAgentPrefsTypeBool NSTR("bool")
#define kQVAgentPrefsTypeInt NSTR("int")
#define kQVAgentPrefsTypeDouble NSTR("double")
#define kQVAgentPrefsTypeString NSTR("string")
#define kQVAgentPrefsTypeData NSTR("data")

// Schema variants: every setting, or the reduced set the quick-connect
// application stores.
constexpr int32_t kQVAgentPrefsVariantFull = 0;
constexpr int32_t kQVAgentPrefsVariantQuickConnect = 1;

// Moves settings between a QVAgentSettings object and the application's
// settings store through the schema: lists become comma-joined texts and
// back, the generated access code is kept in a reversible form (a custom
// one only as its hash), and records of older versions are taken over once.
// Keeps no state; the store and the settings object are the caller's to
// guard (the application uses both on the main thread).
class QVAgentPrefs {
public:
    QVAgentPrefs() = delete;

    // schemaForSettings without a settings object.
    static void schema(int32_t variant, bool forGateway, NSmartPtr<NMutableArray>& out);
    // A new schema. Variant 0 is the full set, any other the reduced one.
    // forGateway gives what the gateway's settings push accepts: the
    // trusted users added; the remote-console permission, the stored-only
    // access-code fields, the import digest and the policy state left out.
    // Without settings every access-code, proxy and settings-password field
    // is listed; with settings only those that its access-code mode, proxy
    // mode and settings-password type use.
    static void schemaForSettings(QVAgentSettings* settings, int32_t variant, bool forGateway,
        NSmartPtr<NMutableArray>& out);

    // Reads the stored values of schema(variant, false) into the settings.
    // A value that cannot be converted is dropped (a bad list removes the
    // whole list; a number entry holding no number is left out); an older
    // access-code record is taken over when no mode is stored; a timeout of
    // 0 to 3599 seconds is raised to 3600; an older services record turns
    // into the VNC and RDP settings.
    static void load(int32_t variant, NAppSettings* store, QVAgentSettings* settings);
    // Writes the settings' values for the schema of its current modes,
    // removes keys whose value is gone, drops the older services record and
    // synchronises the store: its result. Keys that the current modes leave
    // out (the proxy fields without a proxy, the hash of a generated code)
    // are neither written nor removed.
    static NResult save(int32_t variant, QVAgentSettings* settings, NAppSettings* store);

    // The stored form of a value: port lists and text lists as comma-joined
    // texts (null when the value is no list), anything else unchanged.
    static void valueForStore(NString* key, NObject* value, NSmartPtr<NObject>& out);
    // A stored value read back for its schema type: lists parsed, booleans
    // as the shared numbers, integers as 32-bit numbers (truncated), doubles
    // as doubles; strings and data unchanged. Null when it does not convert.
    static void valueFromStore(NString* key, NObject* stored, NString* type, NSmartPtr<NObject>& out);

    // Each element's 32-bit value ("%d") joined by ","; null for null.
    static void formatPortList(NArray* list, NSmartPtr<NString>& out);
    // Each text element joined by ",": a separator goes in only once the
    // text is not empty, so an empty first element leaves no trace.
    static void formatTextList(NArray* list, NSmartPtr<NString>& out);
    // The decimal ports of a comma-joined text, each in 1..65535, as 32-bit
    // numbers; null for null or when any piece is no such port. An empty
    // text gives an empty list.
    static void parsePortList(NString* text, NSmartPtr<NMutableArray>& out);
    // Each piece must be an address as it stands; the pieces are kept
    // trimmed. Null for null or when any piece is no address.
    static void parseCandidateList(NString* text, NSmartPtr<NMutableArray>& out);
    // The pieces trimmed; null only for null.
    static void parseHostList(NString* text, NSmartPtr<NMutableArray>& out);

    // Brings the access-code fields in line with the mode: an automatic
    // code gets its hash (no code, no hash); a custom code keeps only its
    // hash, derived from the plain code when no hash is set.
    static void syncAccessCodeHash(QVAgentSettings* settings);
};
