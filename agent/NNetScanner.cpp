#include "agent/NNetScanner.h"

#include <cstring>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NNull.h"
#include "ZuShared/net/NSocketAddress.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "agent/NNetScannerServer.h"
#include "agent/NNetScannerService.h"

#define kModule "NNetScannerUnion"

NNetScanner::NNetScanner() = default;

NNetScanner::~NNetScanner() = default;

NNetScannerUnion::NNetScannerUnion(NArray* members)
    : m_members(members)
{
    NMutableArray::create(m_memberResults);
    NMutableArray::create(m_merged);
    if (!m_members)
        NArray::newEmpty(m_members);
    NSmartPtr<NNull> null;
    NNull::sharedInstance(null);
    for (uint64_t i = 0; i < m_members->count(); ++i) {
        m_memberResults->addObject(null);
        auto* member = NCast<NNetScanner>(m_members->objectAtIndexNoRetain(i));
        if (!member)
            continue;
        // Weak: the union holds its members, not the other way round.
        member->startedList.addWeak(this, &NNetScannerUnion::onMemberStarted);
        member->resultsList.addWeak(this, &NNetScannerUnion::onMemberResults);
        member->finishedList.addWeak(this, &NNetScannerUnion::onMemberFinished);
    }
}

NNetScannerUnion::~NNetScannerUnion()
{
    for (uint64_t i = 0; i < m_members->count(); ++i) {
        auto* member = NCast<NNetScanner>(m_members->objectAtIndexNoRetain(i));
        if (!member)
            continue;
        member->startedList.removeTarget(this);
        member->resultsList.removeTarget(this);
        member->finishedList.removeTarget(this);
    }
}

bool NNetScannerUnion::isBonjour(NObject* member)
{
    return member && strcmp(member->className(), "NNetScannerBonjour") == 0;
}

bool NNetScannerUnion::isAvailable()
{
    for (uint64_t i = 0; i < m_members->count(); ++i) {
        auto* member = NCast<NNetScanner>(m_members->objectAtIndexNoRetain(i));
        if (member && member->isAvailable())
            return true;
    }
    return false;
}

void NNetScannerUnion::start()
{
    NSmartPtr<NNetScannerUnion> protectedThis(this);
    m_merged->removeAllObjects();
    m_runningCount = 0;
    for (uint64_t i = 0; i < m_members->count(); ++i) {
        if (auto* member = NCast<NNetScanner>(m_members->objectAtIndexNoRetain(i)))
            member->start();
    }
}

bool NNetScannerUnion::isRunning()
{
    return m_runningCount > 0;
}

void NNetScannerUnion::stop()
{
    NSmartPtr<NNetScannerUnion> protectedThis(this);
    for (uint64_t i = 0; i < m_members->count(); ++i) {
        if (auto* member = NCast<NNetScanner>(m_members->objectAtIndexNoRetain(i)))
            member->stop();
    }
    m_runningCount = 0;
}

void NNetScannerUnion::refresh()
{
    NSmartPtr<NNetScannerUnion> protectedThis(this);
    bool allBonjour = true;
    for (uint64_t i = 0; i < m_members->count(); ++i) {
        auto* member = NCast<NNetScanner>(m_members->objectAtIndexNoRetain(i));
        if (!member)
            continue;
        if (isBonjour(member)) {
            member->start();
        } else {
            allBonjour = false;
            member->refresh();
        }
    }
    if (!allBonjour)
        return;
    merge();
    NSmartPtr<NArray> merged = m_merged.get();
    resultsList.invoke(NSmartPtr<NNetScanner>(this), merged);
}

void NNetScannerUnion::onMemberStarted(NSmartPtr<NNetScanner>)
{
    if (m_runningCount++ == 0)
        startedList.invoke(NSmartPtr<NNetScanner>(this));
}

void NNetScannerUnion::onMemberFinished(NSmartPtr<NNetScanner>)
{
    // A finish without a start (or after stop) does not drive the count
    // below zero.
    if (m_runningCount <= 0)
        return;
    if (--m_runningCount == 0)
        finishedList.invoke(NSmartPtr<NNetScanner>(this));
}

void NNetScannerUnion::onMemberResults(NSmartPtr<NNetScanner> member, NSmartPtr<NArray> servers)
{
    NSmartPtr<NNetScannerUnion> protectedThis(this);
    uint64_t index = m_members->indexOfObject(member.get());
    if (index == NNotFound) {
        NLog(kModule, this, 3, "Scanner %N not found!!!", member.get());
        return;
    }
    if (servers) {
        m_memberResults->replaceObjectAtIndex(index, servers.get());
    } else {
        NSmartPtr<NNull> null;
        NNull::sharedInstance(null);
        m_memberResults->replaceObjectAtIndex(index, null);
    }
    merge();
    NSmartPtr<NArray> merged = m_merged.get();
    resultsList.invoke(NSmartPtr<NNetScanner>(this), merged);
}

namespace {

bool unionSharesAddress(NNetScannerServer* a, NNetScannerServer* b)
{
    NSmartPtr<NMutableArray> left, right;
    a->addresses(left);
    b->addresses(right);
    for (uint64_t i = 0; left && i < left->count(); ++i) {
        for (uint64_t j = 0; right && j < right->count(); ++j) {
            if (NIsEqual(left->objectAtIndexNoRetain(i), right->objectAtIndexNoRetain(j)))
                return true;
        }
    }
    return false;
}

} // namespace

void NNetScannerUnion::mergeServer(NMutableArray* list, NNetScannerServer* incoming, bool replace)
{
    NNetScannerServer* match = nullptr;
    for (uint64_t k = 0; !match && k < list->count(); ++k) {
        auto* candidate = static_cast<NNetScannerServer*>(list->objectAtIndexNoRetain(k));
        if (unionSharesAddress(candidate, incoming))
            match = candidate;
    }
    NSmartPtr<NString> incomingName;
    incoming->name(incomingName);
    for (uint64_t k = 0; !match && incomingName && k < list->count(); ++k) {
        auto* candidate = static_cast<NNetScannerServer*>(list->objectAtIndexNoRetain(k));
        NSmartPtr<NString> name;
        candidate->name(name);
        if (NIsEqual(name.get(), incomingName.get()))
            match = candidate;
    }
    NSmartPtr<NObject> info;
    incoming->userInfo(info);
    NMutableArray* services = incoming->services();
    if (match) {
        NSmartPtr<NString> name;
        match->name(name);
        if (replace || !name)
            match->setName(incomingName);
        NSmartPtr<NObject> existingInfo;
        match->userInfo(existingInfo);
        if (!existingInfo)
            match->setUserInfo(info);
        for (uint64_t s = 0; services && s < services->count(); ++s)
            match->mergeService(static_cast<NNetScannerService*>(services->objectAtIndexNoRetain(s)), replace);
        return;
    }
    if (!services || services->count() == 0)
        return;
    NSmartPtr<NMutableArray> addresses;
    incoming->addresses(addresses);
    NSmartPtr<NNetScannerServer> added;
    if (addresses && addresses->count() > 0) {
        NSmartPtr<NArray> copy;
        NArray::withArray(addresses.get(), copy);
        added = NMakeObject<NNetScannerServer>(copy.get());
        added->setName(incomingName);
    } else {
        added = NMakeObject<NNetScannerServer>(incomingName.get());
    }
    added->addServices(services);
    added->setUserInfo(info);
    list->addObject(added);
}

void NNetScannerUnion::merge()
{
    NSmartPtr<NMutableArray> list;
    NMutableArray::create(list);
    for (uint64_t i = 0; i < m_members->count(); ++i) {
        auto* entry = NCast<NArray>(m_memberResults->objectAtIndexNoRetain(i));
        if (!entry)
            continue;
        bool replace = isBonjour(m_members->objectAtIndexNoRetain(i));
        for (uint64_t j = 0; j < entry->count(); ++j) {
            if (auto* incoming = NCast<NNetScannerServer>(entry->objectAtIndexNoRetain(j)))
                mergeServer(list, incoming, replace);
        }
    }
    m_merged = list;
}
