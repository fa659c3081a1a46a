#include "ZuShared/text/NLocalizedString.h"

#include <pthread.h>

#include <cstdint>
#include <string>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/object/NChar.h"
#include "ZuShared/system/NFileManager.h"
#include "ZuShared/system/NLocale.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NSystemDirectories.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"

#define kModule "NLocalizedString"

namespace {

// A table is a few hundred texts; anything far past that is no table.
constexpr uint64_t kTranslationTableLargest = 4 * 1024 * 1024;

// The table of the preferred language, read on the first lookup (null when
// there is none) and kept until NLocalizedStringReloadTables.
pthread_mutex_t gTranslationMutex = PTHREAD_MUTEX_INITIALIZER;
bool gTranslationLoaded = false;        // under gTranslationMutex
NDictionary* gTranslationTable = nullptr; // retained; under gTranslationMutex

// Reads a strings file: entries "key" = "value"; with white space, /* */
// and // comments between them. Escapes: \" \\ \n \t \r and \uXXXX.
class TranslationReader {
public:
    TranslationReader(const NChar* units, uint64_t count)
        : m_units(units)
        , m_count(count)
    {
    }

    // The entries, or false with the line of the first fault.
    bool read(NMutableDictionary* table, uint64_t* faultLine)
    {
        for (;;) {
            if (!skipSpace())
                return fault(faultLine);
            if (m_at == m_count)
                return true;
            NSmartPtr<NString> key;
            NSmartPtr<NString> value;
            if (!quoted(key) || !skipSpace() || !take('=') || !skipSpace() || !quoted(value) || !skipSpace()
                || !take(';'))
                return fault(faultLine);
            table->setObjectForKey(value, key);
        }
    }

private:
    bool fault(uint64_t* faultLine)
    {
        *faultLine = m_line;
        return false;
    }

    bool take(NChar unit)
    {
        if (m_at >= m_count || m_units[m_at] != unit)
            return false;
        ++m_at;
        return true;
    }

    // White space and comments; false for a comment that never ends.
    bool skipSpace()
    {
        while (m_at < m_count) {
            NChar unit = m_units[m_at];
            if (unit == '\n') {
                ++m_line;
                ++m_at;
            } else if (NCharIsSpace(unit) || unit == 0xFEFF) {
                ++m_at;
            } else if (unit == '/' && m_at + 1 < m_count && m_units[m_at + 1] == '/') {
                while (m_at < m_count && m_units[m_at] != '\n')
                    ++m_at;
            } else if (unit == '/' && m_at + 1 < m_count && m_units[m_at + 1] == '*') {
                m_at += 2;
                while (m_at + 1 < m_count && !(m_units[m_at] == '*' && m_units[m_at + 1] == '/')) {
                    if (m_units[m_at] == '\n')
                        ++m_line;
                    ++m_at;
                }
                if (m_at + 1 >= m_count)
                    return false;
                m_at += 2;
            } else {
                return true;
            }
        }
        return true;
    }

    bool quoted(NSmartPtr<NString>& out)
    {
        if (!take('"'))
            return false;
        NSmartPtr<NMutableString> text;
        NMutableString::create(text);
        while (m_at < m_count) {
            NChar unit = m_units[m_at++];
            if (unit == '"') {
                text->moveToImmutable(out);
                return true;
            }
            if (unit == '\n')
                return false; // a text runs over one line only; "\n" writes a line break
            if (unit != '\\') {
                text->appendCharacter(unit);
                continue;
            }
            if (m_at >= m_count)
                return false;
            NChar escaped = m_units[m_at++];
            switch (escaped) {
            case '"': case '\\': text->appendCharacter(escaped); break;
            case 'n': text->appendCharacter('\n'); break;
            case 't': text->appendCharacter('\t'); break;
            case 'r': text->appendCharacter('\r'); break;
            case 'u': {
                if (m_count - m_at < 4)
                    return false;
                NChar value = 0;
                for (int i = 0; i < 4; ++i) {
                    int digit = NCharDigitValue(m_units[m_at++]);
                    if (digit < 0 || digit > 15)
                        return false;
                    value = NChar(value << 4 | digit);
                }
                text->appendCharacter(value);
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }

    const NChar* m_units;
    uint64_t m_count;
    uint64_t m_at = 0;
    uint64_t m_line = 1;
};

// The table at `path`: null when there is no such file; a file that cannot
// be read or is no table is said so in the log and gives null too.
void readTranslationTable(NString* path, NSmartPtr<NDictionary>& out)
{
    out = nullptr;
    NSmartPtr<NFileManager> files;
    NFileManager::sharedInstance(files);
    bool isDirectory = false;
    if (!files || !files->fileExists(path, &isDirectory) || isDirectory)
        return;
    NSmartPtr<NMutableData> data;
    NResult result = files->readFile(path, data);
    if (result.failed() || !data) {
        NLog(kModule, nullptr, 1, "translation table %N cannot be read (%d)", path, int(result.m_code));
        return;
    }
    if (data->length() > kTranslationTableLargest) {
        NLog(kModule, nullptr, 1, "translation table %N is too large", path);
        return;
    }
    NSmartPtr<NString> text;
    NString::withBytes(data->bytes(), data->length(), kNStringEncodingUTF8, text);
    if (!text) {
        NLog(kModule, nullptr, 1, "translation table %N is no UTF-8 text", path);
        return;
    }
    NSmartPtr<NMutableDictionary> table;
    NMutableDictionary::create(table);
    uint64_t faultLine = 0;
    TranslationReader reader(text->characters(), text->length());
    if (!reader.read(table, &faultLine)) {
        NLog(kModule, nullptr, 1, "translation table %N is malformed at line %llu: English texts are used",
            path, (unsigned long long)faultLine);
        return;
    }
    NLog(kModule, nullptr, 3, "%llu translations read from %N", (unsigned long long)table->count(), path);
    out = table.get();
}

// The table for the preferred language: "translations/<tag>.strings" beside
// the program, else the one of the language without its region ("de" for
// "de-AT"); null when neither exists.
void loadTranslationTable(NSmartPtr<NDictionary>& out)
{
    out = nullptr;
    NSmartPtr<NString> language;
    NLocale::preferredLanguage(language);
    NSmartPtr<NSystemDirectories> directories;
    NSystemDirectories::newInstance(directories);
    NSmartPtr<NString> executable;
    if (directories)
        directories->executablePath(executable);
    if (!language || !executable)
        return;
    NSmartPtr<NString> folder;
    executable->stringByDeletingLastPathComponent(folder);
    NSmartPtr<NString> tables;
    folder->stringByAppendingPathComponent(NSTR("translations"), tables);
    std::string tag = language->stdString();
    for (;;) {
        NSmartPtr<NString> name;
        NString::withCString((tag + ".strings").c_str(), name);
        // A tag holds letters, digits and "-" only (NLocale), so the name
        // stays one path component.
        if (name && tag.find('/') == std::string::npos) {
            NSmartPtr<NString> path;
            tables->stringByAppendingPathComponent(name, path);
            readTranslationTable(path, out);
            if (out)
                return;
        }
        size_t dash = tag.rfind('-');
        if (dash == std::string::npos)
            return;
        tag.resize(dash);
    }
}

void lookUpTranslation(NString* key, NSmartPtr<NString>& out)
{
    NSmartPtr<NDictionary> table;
    pthread_mutex_lock(&gTranslationMutex);
    if (!gTranslationLoaded) {
        // Loading logs, and logging may look up texts: the flag is set
        // first, so such a lookup finds no table instead of waiting on
        // itself (the mutex is not recursive).
        gTranslationLoaded = true;
        pthread_mutex_unlock(&gTranslationMutex);
        NSmartPtr<NDictionary> loaded;
        loadTranslationTable(loaded);
        pthread_mutex_lock(&gTranslationMutex);
        NReleaseObject(gTranslationTable);
        gTranslationTable = loaded.leak();
    }
    table = gTranslationTable;
    pthread_mutex_unlock(&gTranslationMutex);
    NSmartPtr<NString> translated;
    if (table)
        table->stringForKey(key, translated);
    out = translated ? translated.get() : key;
}

} // namespace

void NLocalizedString(const char* englishText, const char* comment, NSmartPtr<NString>& out)
{
    (void)comment;
    if (!englishText) {
        out = nullptr;
        return;
    }
    NSmartPtr<NString> key;
    NString::withCString(englishText, key);
    if (!key) {
        out = nullptr;
        return;
    }
    lookUpTranslation(key, out);
}

void NLocalizedStringWithKey(NString* key, NSmartPtr<NString>& out)
{
    if (!key) {
        out = nullptr;
        return;
    }
    NSmartPtr<NObject> copy;
    key->copy(copy); // an immutable string, also when the key is mutable
    NString* immutable = NCast<NString>(copy);
    if (!immutable) {
        out = nullptr;
        return;
    }
    lookUpTranslation(immutable, out);
}

void NLocalizedStringCommentFirst(const char* comment, const char* englishText, NSmartPtr<NString>& out)
{
    NLocalizedString(englishText, comment, out);
}

void NLocalizedStringReloadTables()
{
    NDictionary* old = nullptr;
    pthread_mutex_lock(&gTranslationMutex);
    old = gTranslationTable;
    gTranslationTable = nullptr;
    gTranslationLoaded = false;
    pthread_mutex_unlock(&gTranslationMutex);
    NReleaseObject(old);
}
