#include "platform/text/RichText.h"

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/text/NString.h"

#define kModule "vmac"

namespace vmac {

namespace {

void appendUTF8(std::string& out, uint32_t codePoint)
{
    if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint == 0)
        codePoint = 0xFFFD;
    if (codePoint < 0x80) {
        out += char(codePoint);
    } else if (codePoint < 0x800) {
        out += char(0xC0 | (codePoint >> 6));
        out += char(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += char(0xE0 | (codePoint >> 12));
        out += char(0x80 | ((codePoint >> 6) & 0x3F));
        out += char(0x80 | (codePoint & 0x3F));
    } else {
        out += char(0xF0 | (codePoint >> 18));
        out += char(0x80 | ((codePoint >> 12) & 0x3F));
        out += char(0x80 | ((codePoint >> 6) & 0x3F));
        out += char(0x80 | (codePoint & 0x3F));
    }
}

bool isHTMLSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool isASCIILetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isASCIIDigit(char c)
{
    return c >= '0' && c <= '9';
}

void trimText(std::string& text, const char* characters)
{
    size_t first = text.find_first_not_of(characters);
    if (first == std::string::npos) {
        text.clear();
        return;
    }
    size_t last = text.find_last_not_of(characters);
    text = text.substr(first, last - first + 1);
}

void makeString(const std::string& text, NSmartPtr<NString>& out)
{
    NString::withBytes(text.data(), text.size(), kNStringEncodingUTF8, out);
}

// ---- HTML ----

struct HTMLEntity {
    const char* name;
    uint32_t codePoint;
};

const HTMLEntity kHTMLEntities[] = {
    { "amp", '&' }, { "lt", '<' }, { "gt", '>' }, { "quot", '"' }, { "apos", '\'' }, { "nbsp", 0xA0 },
    { "copy", 0xA9 }, { "reg", 0xAE }, { "trade", 0x2122 }, { "hellip", 0x2026 }, { "mdash", 0x2014 },
    { "ndash", 0x2013 }, { "lsquo", 0x2018 }, { "rsquo", 0x2019 }, { "ldquo", 0x201C }, { "rdquo", 0x201D },
    { "bull", 0x2022 }, { "middot", 0xB7 }, { "euro", 0x20AC }, { "deg", 0xB0 }, { "laquo", 0xAB },
    { "raquo", 0xBB }, { "times", 0xD7 },
};

// Elements whose content a reader never sees.
const char* const kHTMLHiddenElements[] = { "script", "style", "head", "title", "template" };

// Elements that stand on lines of their own.
const char* const kHTMLBlockElements[] = { "p", "div", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol",
    "dl", "dt", "dd", "table", "blockquote", "pre", "hr", "section", "article", "header", "footer", "address",
    "form", "nav", "aside", "figure", "figcaption", "main", "caption" };

bool nameIsOneOf(const std::string& name, const char* const* names, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (name == names[i])
            return true;
    }
    return false;
}

class HTMLTextReader {
public:
    explicit HTMLTextReader(const std::string& html)
        : m_html(html)
    {
    }

    std::string read();

private:
    void readMarkup();
    void readEntity();
    // Past the '>' that ends the markup starting at m_at, quotes respected;
    // the end of the document when none does.
    size_t endOfTag(size_t from) const;
    // Past the closing tag of `name` (letter case ignored); the end when
    // there is none.
    size_t endOfElement(const std::string& name, size_t from) const;
    void appendText(const std::string& bytes);
    void breakLine();

    const std::string& m_html;
    size_t m_at = 0;
    std::string m_out;
    bool m_pendingSpace = false;
    int m_preDepth = 0;
};

std::string HTMLTextReader::read()
{
    while (m_at < m_html.size()) {
        char c = m_html[m_at];
        if (c == '<') {
            readMarkup();
        } else if (c == '&') {
            readEntity();
        } else if (isHTMLSpace(c)) {
            ++m_at;
            if (!m_preDepth) {
                m_pendingSpace = true;
            } else if (c != '\r') {
                appendText(std::string(1, c));
            } else if (m_at >= m_html.size() || m_html[m_at] != '\n') {
                appendText("\n");
            }
        } else {
            appendText(std::string(1, c));
            ++m_at;
        }
    }
    trimText(m_out, " \t\n\r\f");
    return m_out;
}

size_t HTMLTextReader::endOfTag(size_t from) const
{
    char quote = 0;
    for (size_t i = from; i < m_html.size(); ++i) {
        char c = m_html[i];
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return m_html.size();
}

size_t HTMLTextReader::endOfElement(const std::string& name, size_t from) const
{
    for (size_t i = m_html.find("</", from); i != std::string::npos; i = m_html.find("</", i + 2)) {
        if (strncasecmp(m_html.c_str() + i + 2, name.c_str(), name.size()) != 0)
            continue;
        char after = i + 2 + name.size() < m_html.size() ? m_html[i + 2 + name.size()] : '>';
        if (after == '>' || isHTMLSpace(after) || after == '/')
            return endOfTag(i + 2);
    }
    return m_html.size();
}

void HTMLTextReader::readMarkup()
{
    if (m_html.compare(m_at, 4, "<!--") == 0) {
        size_t end = m_html.find("-->", m_at + 4);
        m_at = end == std::string::npos ? m_html.size() : end + 3;
        return;
    }
    size_t nameStart = m_at + 1;
    bool closing = nameStart < m_html.size() && m_html[nameStart] == '/';
    if (closing)
        ++nameStart;
    if (nameStart >= m_html.size() || !isASCIILetter(m_html[nameStart])) {
        // "<!DOCTYPE", "<?xml" and the like are markup; a "<" before
        // anything else is text.
        if (nameStart < m_html.size() && !closing && (m_html[nameStart] == '!' || m_html[nameStart] == '?')) {
            m_at = endOfTag(nameStart);
            return;
        }
        appendText("<");
        ++m_at;
        return;
    }
    std::string name;
    size_t i = nameStart;
    for (; i < m_html.size() && (isASCIILetter(m_html[i]) || isASCIIDigit(m_html[i])); ++i)
        name += char(std::tolower((unsigned char)m_html[i]));
    m_at = endOfTag(i);
    if (!closing && nameIsOneOf(name, kHTMLHiddenElements, std::size(kHTMLHiddenElements))) {
        m_at = endOfElement(name, m_at);
        return;
    }
    if (name == "br") {
        appendText("\n");
        m_pendingSpace = false;
        return;
    }
    if ((name == "td" || name == "th") && !closing) {
        if (!m_out.empty() && m_out.back() != '\n')
            appendText("\t");
        m_pendingSpace = false;
        return;
    }
    if (name == "pre")
        m_preDepth += closing ? (m_preDepth > 0 ? -1 : 0) : 1;
    if (nameIsOneOf(name, kHTMLBlockElements, std::size(kHTMLBlockElements)))
        breakLine();
}

void HTMLTextReader::readEntity()
{
    size_t semicolon = m_html.find(';', m_at + 1);
    if (semicolon == std::string::npos || semicolon - m_at > 33) {
        appendText("&");
        ++m_at;
        return;
    }
    std::string name = m_html.substr(m_at + 1, semicolon - m_at - 1);
    uint32_t codePoint = 0;
    bool known = false;
    if (name.size() > 1 && name[0] == '#') {
        bool hex = name[1] == 'x' || name[1] == 'X';
        size_t digits = hex ? 2 : 1;
        known = digits < name.size();
        for (size_t i = digits; known && i < name.size(); ++i) {
            char c = name[i];
            int value = isASCIIDigit(c)          ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
            if (value < 0) {
                known = false;
                break;
            }
            codePoint = codePoint * (hex ? 16 : 10) + uint32_t(value);
            if (codePoint > 0x10FFFF)
                codePoint = 0x110000; // stays out of range however long the number
        }
    } else {
        for (const HTMLEntity& entity : kHTMLEntities) {
            if (name == entity.name) {
                codePoint = entity.codePoint;
                known = true;
                break;
            }
        }
    }
    if (!known) {
        appendText("&");
        ++m_at;
        return;
    }
    std::string bytes;
    appendUTF8(bytes, codePoint);
    appendText(bytes);
    m_at = semicolon + 1;
}

void HTMLTextReader::appendText(const std::string& bytes)
{
    if (m_pendingSpace && !m_out.empty() && m_out.back() != '\n' && m_out.back() != ' ')
        m_out += ' ';
    m_pendingSpace = false;
    m_out += bytes;
}

void HTMLTextReader::breakLine()
{
    if (!m_out.empty() && m_out.back() != '\n')
        m_out += '\n';
    m_pendingSpace = false;
}

// ---- RTF ----

// Windows-1252's characters for the bytes 0x80-0x9F; the other bytes are
// their Latin-1 code points. Unassigned bytes give U+FFFD.
const uint16_t kWindows1252High[32] = { 0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6,
    0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178 };

uint32_t windows1252(uint8_t byte)
{
    return byte >= 0x80 && byte < 0xA0 ? kWindows1252High[byte - 0x80] : byte;
}

// Control words that start a destination whose text is not the document's.
const char* const kRTFHiddenDestinations[] = { "fonttbl", "colortbl", "stylesheet", "info", "pict", "header",
    "headerl", "headerr", "headerf", "footer", "footerl", "footerr", "footerf", "fldinst", "themedata",
    "colorschememapping", "datastore", "latentstyles", "listtable", "listoverridetable", "rsidtbl", "generator",
    "xmlnstbl", "filetbl", "revtbl", "object", "objdata", "footnote", "annotation", "bkmkstart", "bkmkend",
    "private", "pntext", "pntxta", "pntxtb", "nonshppict", "shppict", "userprops", "wgrffmtfilter" };

struct RTFGroupState {
    bool hidden = false;
    int64_t fallbackLength = 1; // \ucN: characters after \uN that stand in for it
};

class RTFTextReader {
public:
    explicit RTFTextReader(const std::string& rtf)
        : m_rtf(rtf)
    {
        m_groups.push_back(RTFGroupState {});
    }

    std::string read();

private:
    void readControl();
    void controlWord(const std::string& word, bool hasParameter, int64_t parameter);
    void emit(uint32_t codePoint);
    // A character of the document's text; skipped while a \uN fallback runs.
    void textCharacter(uint32_t codePoint);
    RTFGroupState& group() { return m_groups.back(); }

    const std::string& m_rtf;
    size_t m_at = 0;
    std::vector<RTFGroupState> m_groups;
    int64_t m_fallbackLeft = 0;
    uint32_t m_highSurrogate = 0;
    std::string m_out;
};

std::string RTFTextReader::read()
{
    while (m_at < m_rtf.size()) {
        char c = m_rtf[m_at];
        if (c == '{') {
            m_groups.push_back(group());
            ++m_at;
            if (m_rtf.compare(m_at, 2, "\\*") == 0) {
                group().hidden = true;
                m_at += 2;
            }
        } else if (c == '}') {
            if (m_groups.size() > 1)
                m_groups.pop_back();
            m_fallbackLeft = 0;
            ++m_at;
        } else if (c == '\\') {
            readControl();
        } else if (c == '\r' || c == '\n') {
            ++m_at;
        } else {
            textCharacter(windows1252(uint8_t(c)));
            ++m_at;
        }
    }
    trimText(m_out, "\n");
    return m_out;
}

void RTFTextReader::readControl()
{
    ++m_at;
    if (m_at >= m_rtf.size())
        return;
    char c = m_rtf[m_at];
    if (isASCIILetter(c)) {
        std::string word;
        // Words are at most 32 letters; a longer run is consumed whole and
        // matches nothing.
        for (; m_at < m_rtf.size() && isASCIILetter(m_rtf[m_at]); ++m_at) {
            if (word.size() <= 32)
                word += m_rtf[m_at];
        }
        bool negative = m_at < m_rtf.size() && m_rtf[m_at] == '-';
        if (negative)
            ++m_at;
        bool hasParameter = false;
        int64_t parameter = 0;
        for (int digits = 0; m_at < m_rtf.size() && isASCIIDigit(m_rtf[m_at]); ++m_at, ++digits) {
            hasParameter = true;
            // Parameters are 16-bit numbers; longer digit runs are consumed
            // without growing further.
            if (digits < 10)
                parameter = parameter * 10 + (m_rtf[m_at] - '0');
        }
        if (negative)
            parameter = -parameter;
        if (m_at < m_rtf.size() && m_rtf[m_at] == ' ')
            ++m_at;
        controlWord(word, hasParameter, parameter);
        return;
    }
    ++m_at;
    switch (c) {
    case '\'': {
        int value = 0;
        int digits = 0;
        for (; digits < 2 && m_at < m_rtf.size(); ++digits, ++m_at) {
            char d = m_rtf[m_at];
            int digit = isASCIIDigit(d)  ? d - '0'
                : d >= 'a' && d <= 'f' ? d - 'a' + 10
                : d >= 'A' && d <= 'F' ? d - 'A' + 10
                                       : -1;
            if (digit < 0)
                break;
            value = value * 16 + digit;
        }
        if (digits == 2)
            textCharacter(windows1252(uint8_t(value)));
        return;
    }
    case '{':
    case '}':
    case '\\':
        textCharacter(uint8_t(c));
        return;
    case '~':
        textCharacter(0xA0);
        return;
    case '_':
        textCharacter(0x2011);
        return;
    case '\n':
    case '\r':
        emit('\n');
        return;
    default:
        // "\-" (optional hyphen), "\*" outside a group start and unknown
        // symbols carry no text.
        return;
    }
}

void RTFTextReader::controlWord(const std::string& word, bool hasParameter, int64_t parameter)
{
    if (nameIsOneOf(word, kRTFHiddenDestinations, std::size(kRTFHiddenDestinations))) {
        group().hidden = true;
        return;
    }
    if (word == "par" || word == "line" || word == "sect" || word == "row" || word == "page") {
        emit('\n');
    } else if (word == "tab" || word == "cell") {
        emit('\t');
    } else if (word == "uc") {
        group().fallbackLength = hasParameter && parameter >= 0 ? parameter : 1;
    } else if (word == "u" && hasParameter) {
        int64_t unit = parameter < 0 ? parameter + 65536 : parameter;
        emit(uint32_t(unit & 0xFFFF));
        m_fallbackLeft = group().fallbackLength;
    } else if (word == "emdash") {
        textCharacter(0x2014);
    } else if (word == "endash") {
        textCharacter(0x2013);
    } else if (word == "bullet") {
        textCharacter(0x2022);
    } else if (word == "lquote") {
        textCharacter(0x2018);
    } else if (word == "rquote") {
        textCharacter(0x2019);
    } else if (word == "ldblquote") {
        textCharacter(0x201C);
    } else if (word == "rdblquote") {
        textCharacter(0x201D);
    }
}

void RTFTextReader::textCharacter(uint32_t codePoint)
{
    if (m_fallbackLeft > 0) {
        --m_fallbackLeft;
        return;
    }
    emit(codePoint);
}

void RTFTextReader::emit(uint32_t codePoint)
{
    if (group().hidden)
        return;
    // \uN writes UTF-16 units; a pair of them is one character.
    if (codePoint >= 0xD800 && codePoint <= 0xDBFF) {
        if (m_highSurrogate)
            appendUTF8(m_out, 0xFFFD);
        m_highSurrogate = codePoint;
        return;
    }
    if (codePoint >= 0xDC00 && codePoint <= 0xDFFF && m_highSurrogate) {
        appendUTF8(m_out, 0x10000 + ((m_highSurrogate - 0xD800) << 10) + (codePoint - 0xDC00));
        m_highSurrogate = 0;
        return;
    }
    if (m_highSurrogate) {
        appendUTF8(m_out, 0xFFFD);
        m_highSurrogate = 0;
    }
    appendUTF8(m_out, codePoint);
}

} // namespace

void RichText::plainTextFromHTML(NData* data, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!data)
        return;
    std::string html(reinterpret_cast<const char*>(data->bytes()), size_t(data->length()));
    if (html.compare(0, 3, "\xEF\xBB\xBF") == 0)
        html.erase(0, 3);
    // Only UTF-8 documents are read.
    NSmartPtr<NString> whole;
    makeString(html, whole);
    if (!whole)
        return;
    HTMLTextReader reader(html);
    makeString(reader.read(), out);
}

void RichText::plainTextFromRTF(NData* data, NSmartPtr<NString>& out)
{
    out = nullptr;
    if (!data)
        return;
    std::string rtf(reinterpret_cast<const char*>(data->bytes()), size_t(data->length()));
    if (rtf.compare(0, 5, "{\\rtf") != 0)
        return;
    RTFTextReader reader(rtf);
    makeString(reader.read(), out);
}

} // namespace vmac
