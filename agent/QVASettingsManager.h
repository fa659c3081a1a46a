#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/text/NString.h"

class NArray;
class NData;
class NDictionary;
class NMutableDictionary;
class QVAgentSettings;

// Turns settings into a commented INI text that a person can edit, and INI
// text (or a dictionary of values in their INI text forms) back into
// settings, through a schema of QVAgentPrefs: each entry is written under
// its export id (its id when it has none), and every imported value is
// converted and checked, then the settings are validated as a whole.
//
// A failed validation leaves the settings changed, so callers import into
// a copy and apply it on success. One object per import; main thread.
class QVASettingsManager : public NObject {
    N_CLASS(QVASettingsManager, NObject)
public:
    // Empty error, error line -1, the built-in comments.
    QVASettingsManager();
    ~QVASettingsManager() override;

    // Imports INI bytes into `settings` (changed in place). Once the text
    // has parsed, `digestOut` receives the SHA-256 of `data`. False on any
    // failure, with errorMessage set.
    bool importData(NArray* schema, NData* data, QVAgentSettings* settings, NSmartPtr<NData>& digestOut);
    // Imports a dictionary whose values (texts, numbers, lists of them) are
    // first turned into their INI text forms; values of other classes are
    // left out. No digest: there are no bytes.
    bool importDictionary(NArray* schema, NDictionary* values, QVAgentSettings* settings);
    // Reads the whole file, then importData. An unreadable file answers
    // false and leaves errorMessage as it was.
    bool importFile(NArray* schema, NString* path, QVAgentSettings* settings, NSmartPtr<NData>& digestOut);
    // The INI text of the settings for the schema; exportFile writes it.
    void exportData(NArray* schema, QVAgentSettings* settings, NSmartPtr<NData>& out);
    // 0, or negative when the file could not be written.
    NResult exportFile(NArray* schema, QVAgentSettings* settings, NString* path);

    // Stores a comment for an internal key; nothing when either is null.
    void setComment(NString* comment, NString* key);
    // The user text of the last failure, or null; cleared by every import.
    void errorMessage(NSmartPtr<NString>& out) const { out = m_errorMessage; }
    // The failing line of the last INI parse failure (from 1), else -1.
    int64_t errorLine() const { return m_errorLine; }

    // The message shown for a key that failed validation: the key itself
    // for a key without one.
    static void messageForInvalidKey(NString* key, NSmartPtr<NString>& out);

private:
    bool importValues(NArray* schema, NDictionary* values, QVAgentSettings* settings);
    // The setting's value for a file value; null after setting errorMessage.
    void importValue(NString* id, NString* lookupKey, NString* value, NString* type, NSmartPtr<NObject>& out);
    // The file's text for a value; null when it has none.
    void exportText(NString* id, NObject* value, NSmartPtr<NObject>& out);
    void fail(const char* englishText, NString* key = nullptr);

    NSmartPtr<NMutableDictionary> m_comments;
    NSmartPtr<NString> m_errorMessage;
    int64_t m_errorLine = -1;
};
