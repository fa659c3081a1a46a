#include "ZuShared/stream/NOutputStreamFileRotate.h"

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/stream/NFileOutputStream.h"
#include "ZuShared/system/NConsoleLog.h"
#include "ZuShared/system/NFileHandle.h"
#include "ZuShared/system/NFileManager.h"
#include "ZuShared/text/NMutableString.h"

NOutputStreamFileRotate::NOutputStreamFileRotate()
{
    NFileManager::sharedInstance(m_fileManager);
}

NOutputStreamFileRotate::~NOutputStreamFileRotate() = default;

void NOutputStreamFileRotate::backupPath(int64_t number, NSmartPtr<NString>& out)
{
    NString::withFormat(out, "%N.%lld", m_path.get(), (long long)number);
}

NResult NOutputStreamFileRotate::setFile(NString* path, int64_t maximumSize, int64_t maximumCount)
{
    NMutexLocker locker(m_rotateMutex);
    // A file opened for an earlier path is let go first.
    m_output = nullptr;
    m_path = path;
    m_maximumSize = maximumSize;
    m_maximumCount = maximumCount;
    return openLocked();
}

NResult NOutputStreamFileRotate::openLocked()
{
    m_output = nullptr;
    if (!m_path || !m_fileManager)
        return NResult { kNResultFail };
    NSmartPtr<NMutableDictionary> attributes;
    m_fileManager->attributesOfItem(m_path, attributes, nullptr);
    if (!attributes) {
        m_currentSize = 0;
        NFileOutputStream::withPath(m_path, m_output);
        return NResult { m_output ? kNResultOK : kNResultFail };
    }
    m_currentSize = attributes->int64ForKey(kNFileManagerFileSize);
    NSmartPtr<NFileHandle> handle;
    NFileHandle::handleForAppending(m_path, handle);
    if (!handle)
        return NResult { kNResultFail };
    NFileOutputStream::withFileHandle(handle, m_output);
    return rotateIfNeededLocked();
}

NResult NOutputStreamFileRotate::rotateIfNeededLocked()
{
    if (m_currentSize <= m_maximumSize)
        return NResult { kNResultOK };
    m_output = nullptr;
    if (shiftBackupsLocked(1).m_code != 0)
        return NResult { kNResultFail };
    NSmartPtr<NString> first;
    backupPath(1, first);
    if (m_fileManager->moveItem(m_path, first).m_code != 0)
        return NResult { kNResultFail };
    m_currentSize = 0;
    NFileOutputStream::withPath(m_path, m_output);
    return NResult { m_output ? kNResultOK : kNResultFail };
}

NResult NOutputStreamFileRotate::shiftBackupsLocked(int64_t number)
{
    NSmartPtr<NString> name;
    backupPath(number, name);
    if (!m_fileManager->fileExists(name, nullptr))
        return NResult { kNResultOK };
    if (number < m_maximumCount) {
        NResult result = shiftBackupsLocked(number + 1);
        if (result.m_code != 0)
            return result;
        NSmartPtr<NString> next;
        backupPath(number + 1, next);
        return m_fileManager->moveItem(name, next);
    }
    return m_fileManager->removeItem(name);
}

NResult NOutputStreamFileRotate::write(const void* buffer, uint64_t length)
{
    NMutexLocker locker(m_rotateMutex);
    if (!m_output) {
        NResult opened = openLocked();
        if (opened.m_code != 0) {
            // Not through the logger, which may be writing through this
            // very stream.
            NConsoleLogC("Failed to open log file at %N", m_path);
        }
        if (!m_output)
            return opened;
    }
    NResult result = m_output->write(buffer, length);
    if (result.m_code != 0) {
        m_output = nullptr;
        return result;
    }
    m_currentSize += int64_t(length);
    return rotateIfNeededLocked();
}

int64_t NOutputStreamFileRotate::currentSize()
{
    NMutexLocker locker(m_rotateMutex);
    return m_currentSize;
}

bool NOutputStreamFileRotate::hasOpenFile()
{
    NMutexLocker locker(m_rotateMutex);
    return bool(m_output);
}
