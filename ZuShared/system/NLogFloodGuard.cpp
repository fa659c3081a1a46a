#include "ZuShared/system/NLogFloodGuard.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ZuShared/collections/NTime.h"
#include "ZuShared/object/NHashKey.h"
#include "ZuShared/system/NLoggerOutput.h"
#include "ZuShared/text/NUTF8.h"
#include "ZuShared/text/NUTF8TextBuffer.h"

namespace {

// The program's own text, on one line.
std::string flatText(const char* text)
{
    std::string out = text ? text : "";
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    }
    return out;
}

// Conversions whose values name someone or something: strings and object
// descriptions. Numbers, characters and addresses in memory do not.
bool namesAParty(char conversion)
{
    switch (conversion) {
    case 's':
    case 'S':
    case 'N':
    case 'O':
    case 'n':
    case '@':
        return true;
    default:
        return false;
    }
}

bool isAddress(int family, std::string_view text)
{
    if (text.empty() || text.size() > 63)
        return false;
    char copy[64];
    text.copy(copy, text.size());
    copy[text.size()] = 0;
    unsigned char bytes[16];
    return inet_pton(family, copy, bytes) == 1;
}

// "12.5", "3", "64": a window's length for a person.
std::string secondsText(double seconds)
{
    char text[32];
    if (seconds < 10 && std::fabs(seconds - std::round(seconds)) >= 0.05)
        std::snprintf(text, sizeof text, "%.1f", seconds);
    else
        std::snprintf(text, sizeof text, "%.0f", seconds);
    return text;
}

} // namespace

std::string_view NLogFloodGuard::partyOfValue(std::string_view value)
{
    size_t colon = value.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        return value;
    std::string_view port = value.substr(colon + 1);
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return value;
    std::string_view address = value.substr(0, colon);
    if (isAddress(AF_INET, address))
        return address;
    if (address.size() > 2 && address.front() == '[' && address.back() == ']'
        && isAddress(AF_INET6, address.substr(1, address.size() - 2)))
        return address.substr(1, address.size() - 2);
    // An IPv6 address and its port written without brackets: only when the
    // whole is no address of its own ("fe80::1:5" stays whole).
    if (!isAddress(AF_INET6, value) && isAddress(AF_INET6, address))
        return address;
    return value;
}

NLogFloodGuard::NLogFloodGuard()
    : NLogFloodGuard(Limits(), nullptr)
{
}

NLogFloodGuard::NLogFloodGuard(Limits limits, Clock clock)
    : m_limits(limits)
    , m_clock(std::move(clock))
{
    m_limits.kinds = std::max<size_t>(m_limits.kinds, 1);
    m_limits.window = std::max(m_limits.window, 0.001);
    m_limits.longestWindow = std::max(m_limits.longestWindow, m_limits.window);
}

NLogFloodGuard::~NLogFloodGuard() = default;

double NLogFloodGuard::now() const
{
    return m_clock ? m_clock() : double(NTime::now()) / 1e6;
}

void NLogFloodGuard::countParty(Kind& kind, const NLogRecord& record)
{
    const NUTF8TextBuffer* message = record.message;
    std::string name;
    bool named = false;
    for (size_t i = 0; message && i < message->valueCount(); ++i) {
        const NUTF8TextBuffer::Value& value = message->value(i);
        if (!namesAParty(value.conversion))
            continue;
        if (named)
            name += ", ";
        named = true;
        name += partyOfValue(std::string_view(message->data() + value.start, value.length));
        if (name.size() > kMostPartyBytes)
            break;
    }
    if (!named) {
        ++kind.nameless;
        return;
    }
    if (name.size() > kMostPartyBytes) {
        name.resize(size_t(NUTF8ValidPrefixLength(reinterpret_cast<const uint8_t*>(name.data()), int64_t(kMostPartyBytes))));
        name += "...";
    }
    for (Party& party : kind.named) {
        if (party.name == name) {
            ++party.lines;
            return;
        }
    }
    if (kind.named.size() < m_limits.namedParties) {
        kind.named.push_back(Party { std::move(name), 1 });
        return;
    }
    ++kind.otherLines;
    if (kind.moreOthers)
        return;
    uint64_t hash = NHashBytes(name.data(), name.size(), 0);
    auto at = std::lower_bound(kind.others.begin(), kind.others.end(), hash);
    if (at != kind.others.end() && *at == hash)
        return;
    if (kind.others.size() >= kMostCountedParties) {
        kind.moreOthers = true;
        return;
    }
    kind.others.insert(at, hash);
}

void NLogFloodGuard::tell(Kind& kind, double seconds, std::vector<Summary>& due)
{
    if (!kind.held)
        return;
    char text[96];
    std::snprintf(text, sizeof text, "%llu lines like \"", (unsigned long long)kind.held);
    Summary summary;
    summary.module = kind.module;
    summary.message = text + kind.format + "\" were not written in " + secondsText(seconds) + " s";
    const char* separator = ": ";
    for (const Party& party : kind.named) {
        std::snprintf(text, sizeof text, "%s%llu of \"", separator, (unsigned long long)party.lines);
        summary.message += text + party.name + "\"";
        separator = ", ";
    }
    if (kind.otherLines) {
        std::snprintf(text, sizeof text, ", %llu of %s%llu other parties", (unsigned long long)kind.otherLines,
            kind.moreOthers ? "more than " : "", (unsigned long long)kind.others.size());
        summary.message += text;
    }
    if (kind.nameless && !kind.named.empty()) {
        std::snprintf(text, sizeof text, ", %llu naming none", (unsigned long long)kind.nameless);
        summary.message += text;
    }
    due.push_back(std::move(summary));
    kind.held = 0;
    kind.named.clear();
    kind.otherLines = 0;
    kind.others.clear();
    kind.moreOthers = false;
    kind.nameless = 0;
}

void NLogFloodGuard::rollWindows(Kind& kind, double at, std::vector<Summary>& due)
{
    double end = kind.start + kind.length;
    if (at < end)
        return;
    tell(kind, kind.length, due);
    kind.flooding = double(kind.count) > double(m_limits.burst) * (kind.length / m_limits.window);
    kind.length = kind.flooding ? std::min(kind.length * 2, m_limits.longestWindow) : m_limits.window;
    kind.start = end;
    kind.count = 0;
    if (at >= kind.start + kind.length) {
        // A whole window went by without a line of the kind: calm again.
        kind.flooding = false;
        kind.length = m_limits.window;
        kind.start = at;
    }
}

void NLogFloodGuard::sweep(double at, std::vector<Summary>& due)
{
    m_nextDue = 0;
    for (auto& entry : m_kinds) {
        Kind& kind = entry.second;
        if (!kind.held)
            continue;
        rollWindows(kind, at, due);
        if (kind.held && (!m_nextDue || kind.start + kind.length < m_nextDue))
            m_nextDue = kind.start + kind.length;
    }
}

void NLogFloodGuard::flush(std::vector<Summary>& due)
{
    double at = now();
    for (auto& entry : m_kinds) {
        Kind& kind = entry.second;
        tell(kind, std::max(at - kind.start, 0.0), due);
    }
    m_nextDue = 0;
}

void NLogFloodGuard::makeRoom(double at, std::vector<Summary>& due)
{
    auto oldest = m_kinds.end();
    for (auto it = m_kinds.begin(); it != m_kinds.end(); ++it) {
        if (oldest == m_kinds.end() || it->second.lastSeen < oldest->second.lastSeen)
            oldest = it;
    }
    if (oldest == m_kinds.end())
        return;
    // What it held back is told before it is forgotten.
    tell(oldest->second, std::max(at - oldest->second.start, 0.0), due);
    m_kinds.erase(oldest);
}

bool NLogFloodGuard::admit(const NLogRecord& record, std::vector<Summary>& due)
{
    double at = now();
    if (m_nextDue && at >= m_nextDue)
        sweep(at, due);
    if (!record.format)
        return true;
    // By text: the same format kept in two places (a literal in two files,
    // one built on the stack for each call) is one kind, and two formats
    // that once lay at one address are two.
    m_key.assign(record.module ? record.module : "");
    m_key.push_back('\0');
    m_key.append(record.format);
    auto found = m_kinds.find(m_key);
    if (found == m_kinds.end()) {
        if (m_kinds.size() >= m_limits.kinds)
            makeRoom(at, due);
        Kind kind;
        kind.module = flatText(record.module);
        kind.format = flatText(record.format);
        kind.start = at;
        kind.length = m_limits.window;
        found = m_kinds.emplace(m_key, std::move(kind)).first;
    }
    Kind& kind = found->second;
    kind.lastSeen = ++m_lines;
    rollWindows(kind, at, due);
    ++kind.count;
    uint64_t allowance = kind.flooding ? 0 : m_limits.burst;
    if (kind.count <= allowance)
        return true;
    ++kind.held;
    countParty(kind, record);
    if (!m_nextDue || kind.start + kind.length < m_nextDue)
        m_nextDue = kind.start + kind.length;
    return false;
}
