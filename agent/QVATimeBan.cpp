#include "agent/QVATimeBan.h"

#include <vector>

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NTime.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"

#define kModule "QVATimeBan"

namespace {

constexpr int64_t kTimeBanFreeFailures = 6;
constexpr int64_t kTimeBanFirst = 2000000;
constexpr int64_t kTimeBanLongest = 60000000;

std::string timeBanName(NString* partyId)
{
    return partyId ? partyId->stdString() : std::string("(null)");
}

} // namespace

void QVATimeBanInfo::updateBan(NString* partyId, int64_t now)
{
    if (m_failures < kTimeBanFreeFailures) {
        NLog(kModule, this, 3, "Failed %d attempt, preparing to ban id %s", int(m_failures),
            timeBanName(partyId).c_str());
        return;
    }
    m_banDuration = m_banDuration == 0 ? kTimeBanFirst : m_banDuration * 2;
    if (m_banDuration > kTimeBanLongest)
        m_banDuration = kTimeBanLongest;
    m_bannedUntil = now + m_banDuration;
    NLog(kModule, this, 2, "Banning id %s for %d seconds", timeBanName(partyId).c_str(),
        int(m_banDuration / 1000000));
}

QVATimeBan::QVATimeBan()
{
    NMutableDictionary::create(m_bans);
}

QVATimeBan::~QVATimeBan() = default;

int64_t QVATimeBan::now() const
{
    return m_clock ? m_clock() : NTime::now();
}

void QVATimeBan::infoForId(NString* partyId, NSmartPtr<QVATimeBanInfo>& out)
{
    out = nullptr;
    if (!partyId)
        return;
    NSmartPtr<NObject> value;
    m_bans->objectForKey(partyId, value);
    out = NCast<QVATimeBanInfo>(value.get());
}

bool QVATimeBan::isBanned(NString* partyId, int64_t* remaining)
{
    NSmartPtr<QVATimeBanInfo> info;
    infoForId(partyId, info);
    if (!info)
        return false;
    int64_t left = info->m_bannedUntil - now();
    if (left <= 0)
        return false;
    if (remaining)
        *remaining = left;
    return true;
}

void QVATimeBan::registerFailure(NString* partyId)
{
    if (!partyId)
        return;
    int64_t time = now();
    dropAgedRecords(time);
    NSmartPtr<QVATimeBanInfo> info;
    infoForId(partyId, info);
    if (info) {
        ++info->m_failures;
        info->m_lastFailure = time;
        info->updateBan(partyId, time);
        return;
    }
    makeRoom(time);
    info = NMakeObject<QVATimeBanInfo>();
    info->m_failures = 1;
    info->m_lastFailure = time;
    info->updateBan(partyId, time);
    m_bans->setObjectForKey(info.get(), partyId);
}

void QVATimeBan::clear(NString* partyId)
{
    NLog(kModule, this, 3, "clearing ban from %s", timeBanName(partyId).c_str());
    if (partyId)
        m_bans->removeObjectForKey(partyId);
}

uint64_t QVATimeBan::recordCount()
{
    return m_bans->count();
}

void QVATimeBan::dropAgedRecords(int64_t time)
{
    // A sweep a minute is enough for records that live an hour.
    if (m_lastSweep != 0 && time - m_lastSweep < kSweepInterval && m_bans->count() < kMaxRecords)
        return;
    m_lastSweep = time;
    NSmartPtr<NMutableArray> keys;
    m_bans->allKeys(keys);
    std::vector<NSmartPtr<NObject>> aged;
    for (uint64_t i = 0; keys && i < keys->count(); ++i) {
        NSmartPtr<NObject> value;
        m_bans->objectForKey(keys->objectAtIndexNoRetain(i), value);
        QVATimeBanInfo* info = NCast<QVATimeBanInfo>(value.get());
        if (info && info->m_bannedUntil <= time && time - info->m_lastFailure >= kRecordLifetime)
            aged.emplace_back(keys->objectAtIndexNoRetain(i));
    }
    for (const NSmartPtr<NObject>& key : aged)
        m_bans->removeObjectForKey(key.get());
}

void QVATimeBan::makeRoom(int64_t time)
{
    if (m_bans->count() < kMaxRecords)
        return;
    NSmartPtr<NMutableArray> keys;
    m_bans->allKeys(keys);
    NSmartPtr<NObject> oldestKey;
    int64_t oldest = 0;
    for (uint64_t i = 0; keys && i < keys->count(); ++i) {
        NSmartPtr<NObject> value;
        m_bans->objectForKey(keys->objectAtIndexNoRetain(i), value);
        QVATimeBanInfo* info = NCast<QVATimeBanInfo>(value.get());
        if (!info || info->m_bannedUntil > time)
            continue;
        if (!oldestKey || info->m_lastFailure < oldest) {
            oldestKey = keys->objectAtIndexNoRetain(i);
            oldest = info->m_lastFailure;
        }
    }
    if (oldestKey) {
        m_bans->removeObjectForKey(oldestKey.get());
        return;
    }
    // Every party is banned now: the table grows past its bound rather
    // than free a running ban.
    NLog(kModule, this, 1, "ban table full of running bans");
}
