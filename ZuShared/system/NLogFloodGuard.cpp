#include "ZuShared/system/NLogFloodGuard.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "ZuShared/collections/NTime.h"
#include "ZuShared/system/NLoggerOutput.h"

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

} // namespace

size_t NLogFloodGuard::KeyHash::operator()(const std::pair<const void*, const void*>& key) const
{
    size_t first = std::hash<const void*>()(key.first);
    return first ^ (std::hash<const void*>()(key.second) + 0x9e3779b97f4a7c15ull + (first << 6) + (first >> 2));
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

void NLogFloodGuard::tell(Kind& kind, std::vector<Summary>& due)
{
    if (!kind.held)
        return;
    char text[96];
    std::snprintf(text, sizeof text, "%llu lines like \"", (unsigned long long)kind.held);
    Summary summary;
    summary.module = kind.module;
    summary.message = text + kind.format;
    std::snprintf(text, sizeof text, "\" were not written in %.0f s", kind.length);
    summary.message += text;
    due.push_back(std::move(summary));
    kind.held = 0;
}

void NLogFloodGuard::rollWindows(Kind& kind, double at, std::vector<Summary>& due)
{
    double end = kind.start + kind.length;
    if (at < end)
        return;
    tell(kind, due);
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

void NLogFloodGuard::makeRoom(std::vector<Summary>& due)
{
    auto oldest = m_kinds.end();
    for (auto it = m_kinds.begin(); it != m_kinds.end(); ++it) {
        if (oldest == m_kinds.end() || it->second.lastSeen < oldest->second.lastSeen)
            oldest = it;
    }
    if (oldest == m_kinds.end())
        return;
    // What it held back is told before it is forgotten.
    tell(oldest->second, due);
    m_kinds.erase(oldest);
}

bool NLogFloodGuard::admit(const NLogRecord& record, std::vector<Summary>& due)
{
    double at = now();
    if (m_nextDue && at >= m_nextDue)
        sweep(at, due);
    if (!record.format)
        return true;
    Key key(record.module, record.format);
    auto found = m_kinds.find(key);
    if (found == m_kinds.end()) {
        if (m_kinds.size() >= m_limits.kinds)
            makeRoom(due);
        Kind kind;
        kind.module = flatText(record.module);
        kind.format = flatText(record.format);
        kind.start = at;
        kind.length = m_limits.window;
        found = m_kinds.emplace(key, std::move(kind)).first;
    }
    Kind& kind = found->second;
    kind.lastSeen = ++m_lines;
    rollWindows(kind, at, due);
    ++kind.count;
    uint64_t allowance = kind.flooding ? 0 : m_limits.burst;
    if (kind.count <= allowance)
        return true;
    ++kind.held;
    if (!m_nextDue || kind.start + kind.length < m_nextDue)
        m_nextDue = kind.start + kind.length;
    return false;
}
