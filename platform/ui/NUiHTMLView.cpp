#include "platform/ui/NUiHTMLView.h"

#include <cctype>
#include <cstdlib>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NMutableString.h"
#include "ZuShared/text/NString.h"
#include "platform/ui/NUiApplication.h"

#define kModule "NUiHTMLView"

namespace {

std::string htmlLower(std::string text)
{
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool htmlSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

void htmlAppendCodePoint(std::string& out, uint32_t cp)
{
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000))
        cp = 0xFFFD;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// Decodes the entity at `at` (which is '&') into `out` and answers the
// length consumed; 0 when it is no entity (the '&' stays as it is).
size_t htmlDecodeEntity(const std::string& html, size_t at, std::string& out)
{
    // Entities are short: looking further would make a run of "&" without
    // a ";" cost quadratic time.
    size_t end = at + 1;
    while (end < html.size() && end - at <= 10 && html[end] != ';')
        ++end;
    if (end >= html.size() || html[end] != ';')
        return 0;
    std::string name = html.substr(at + 1, end - at - 1);
    struct Named {
        const char* name;
        uint32_t cp;
    };
    static const Named kNamed[] = { { "amp", '&' }, { "lt", '<' }, { "gt", '>' }, { "quot", '"' }, { "apos", '\'' },
        { "nbsp", ' ' }, { "copy", 0xA9 }, { "mdash", 0x2014 }, { "ndash", 0x2013 }, { "hellip", 0x2026 } };
    for (const Named& entry : kNamed) {
        if (name == entry.name) {
            htmlAppendCodePoint(out, entry.cp);
            return end - at + 1;
        }
    }
    if (name.size() < 2 || name[0] != '#')
        return 0;
    bool hex = name[1] == 'x' || name[1] == 'X';
    std::string digits = name.substr(hex ? 2 : 1);
    if (digits.empty() || digits.size() > 7)
        return 0;
    for (char c : digits) {
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
            return 0;
    }
    htmlAppendCodePoint(out, uint32_t(std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10)));
    return end - at + 1;
}

// The value of attribute `name` in a tag's text, entities decoded.
std::string htmlAttribute(const std::string& tag, const std::string& name)
{
    std::string lower = htmlLower(tag);
    size_t at = 0;
    while ((at = lower.find(name, at)) != std::string::npos) {
        bool starts = at > 0 && htmlSpace(lower[at - 1]);
        size_t after = at + name.size();
        while (after < lower.size() && htmlSpace(lower[after]))
            ++after;
        if (!starts || after >= lower.size() || lower[after] != '=') {
            at += name.size();
            continue;
        }
        ++after;
        while (after < tag.size() && htmlSpace(tag[after]))
            ++after;
        std::string raw;
        if (after < tag.size() && (tag[after] == '"' || tag[after] == '\'')) {
            size_t close = tag.find(tag[after], after + 1);
            raw = tag.substr(after + 1, close == std::string::npos ? std::string::npos : close - after - 1);
        } else {
            size_t close = after;
            while (close < tag.size() && !htmlSpace(tag[close]))
                ++close;
            raw = tag.substr(after, close - after);
        }
        std::string value;
        for (size_t i = 0; i < raw.size();) {
            size_t used = raw[i] == '&' ? htmlDecodeEntity(raw, i, value) : 0;
            if (used) {
                i += used;
                continue;
            }
            value += raw[i++];
        }
        return value;
    }
    return std::string();
}

// Marks the edge of a block in the raw text: it ends a line with text on it
// and adds no empty line, where a <br> does.
constexpr char kHTMLBlockEdge = '\x01';

bool htmlIsBlock(const std::string& name)
{
    static const char* const kBlocks[] = { "p", "/p", "div", "/div", "li", "/li", "ul", "/ul", "ol", "/ol",
        "h1", "/h1", "h2", "/h2", "h3", "/h3", "h4", "/h4", "h5", "/h5", "h6", "/h6", "tr", "/tr", "hr", "/table" };
    for (const char* block : kBlocks) {
        if (name == block)
            return true;
    }
    return false;
}

// Collapses white space inside lines, drops blank lines at both ends and
// runs of more than one empty line.
std::string htmlTidy(const std::string& raw)
{
    std::string out;
    std::string line;
    int blankRun = 0;
    auto flush = [&](bool lineEnd) {
        size_t first = line.find_first_not_of(' ');
        std::string trimmed = first == std::string::npos ? std::string() : line.substr(first);
        while (!trimmed.empty() && trimmed.back() == ' ')
            trimmed.pop_back();
        line.clear();
        if (trimmed.empty()) {
            if (lineEnd && !out.empty())
                ++blankRun;
            return;
        }
        if (!out.empty())
            out += blankRun > 0 ? "\n\n" : "\n";
        out += trimmed;
        blankRun = 0;
    };
    for (char c : raw) {
        if (c == kHTMLBlockEdge) {
            if (line.find_first_not_of(' ') != std::string::npos)
                flush(true);
            continue;
        }
        if (c == '\n') {
            flush(true);
            continue;
        }
        if (htmlSpace(c)) {
            if (!line.empty() && line.back() != ' ')
                line += ' ';
            continue;
        }
        line += c;
    }
    flush(false);
    return out;
}

bool htmlOpenableLink(NString* link)
{
    NSmartPtr<NMutableString> lower;
    link->lowercaseString(lower);
    return lower->hasPrefix(NSTR("http://")) || lower->hasPrefix(NSTR("https://"))
        || lower->hasPrefix(NSTR("mailto:"));
}

} // namespace

NUiHTMLView::NUiHTMLView(NString* identifier)
    : NUiControl(NUiControlKind::HTMLView, identifier)
{
    NString::emptyString(m_text);
}

NUiHTMLView::~NUiHTMLView() = default;

void NUiHTMLView::create(NString* identifier, NSmartPtr<NUiHTMLView>& out)
{
    out = NSmartPtr<NUiHTMLView>(new NUiHTMLView(identifier));
}

void NUiHTMLView::render(const std::string& html, std::string& text, std::vector<std::string>& links)
{
    std::string raw;
    const std::string lowerHTML = htmlLower(html);
    links.clear();
    size_t i = 0;
    while (i < html.size()) {
        char c = html[i];
        if (c == '&') {
            size_t used = htmlDecodeEntity(html, i, raw);
            if (used) {
                i += used;
                continue;
            }
            raw += c;
            ++i;
            continue;
        }
        if (c != '<') {
            // Source line ends are white space, not breaks; a stray marker
            // byte in the document is white space too.
            raw += c == '\n' || c == '\r' || c == kHTMLBlockEdge ? ' ' : c;
            ++i;
            continue;
        }
        if (html.compare(i, 4, "<!--") == 0) {
            size_t end = html.find("-->", i + 4);
            i = end == std::string::npos ? html.size() : end + 3;
            continue;
        }
        size_t end = html.find('>', i + 1);
        if (end == std::string::npos)
            break; // an unfinished tag ends the document
        std::string tag = html.substr(i + 1, end - i - 1);
        i = end + 1;
        size_t nameEnd = 0;
        while (nameEnd < tag.size() && !htmlSpace(tag[nameEnd]) && tag[nameEnd] != '>')
            ++nameEnd;
        std::string name = htmlLower(tag.substr(0, nameEnd));
        if (!name.empty() && name.back() == '/')
            name.pop_back();
        if (name == "script" || name == "style") {
            size_t close = lowerHTML.find("</" + name, i);
            i = close == std::string::npos ? html.size() : html.find('>', close);
            i = i == std::string::npos ? html.size() : i + 1;
            continue;
        }
        if (name == "a") {
            std::string href = htmlAttribute(tag, "href");
            if (!href.empty())
                links.push_back(href);
        }
        if (name == "br")
            raw += '\n';
        else if (htmlIsBlock(name))
            raw += kHTMLBlockEdge;
    }
    text = htmlTidy(raw);
}

void NUiHTMLView::setHTML(NString* html)
{
    std::string text;
    std::vector<std::string> links;
    render(html ? html->stdString() : std::string(), text, links);
    NString::withUTF8String(text.c_str(), m_text);
    if (!m_text)
        NString::emptyString(m_text);
    m_links.clear();
    for (const std::string& link : links) {
        NSmartPtr<NString> string;
        NString::withUTF8String(link.c_str(), string);
        if (string)
            m_links.push_back(string);
    }
}

void NUiHTMLView::link(uint64_t index, NSmartPtr<NString>& out)
{
    out = index < m_links.size() ? m_links[index] : nullptr;
}

bool NUiHTMLView::followLink(uint64_t index)
{
    if (!acceptsUserInput() || index >= m_links.size())
        return false;
    NString* link = m_links[index].get();
    if (!htmlOpenableLink(link)) {
        NLog(kModule, this, kNLogLevelWarn, "link \"%N\" not opened: only web and mail addresses are", link);
        return false;
    }
    // Without an opener the application tells the person what to open:
    // the link was followed all the same.
    (void)NUiApplication::shared()->openURL(link);
    return true;
}

void NUiHTMLView::snapshot(NMutableDictionary* out)
{
    NUiControl::snapshot(out);
    out->setObjectForKey(m_text, NSTR("text"));
    NSmartPtr<NMutableArray> links;
    NMutableArray::create(links);
    for (const NSmartPtr<NString>& link : m_links)
        links->addObject(link);
    out->setObjectForKey(links, NSTR("links"));
}
