#pragma once

// Fixtures of the receiving file contract's tests: a data source that
// records the block requests, index builders, the main loop's pump and a
// person who answers the save panel.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "filetransfer/MQVClipboardFileContractDataSource.h"
#include "filetransfer/QVFileContract.h"
#include "filetransfer/QVFileContractRunner.h"
#include "platform/ui/NUiDriver.h"
#include "platform/ui/NUiFilePanel.h"
#include "platform/ui/NUiWindow.h"

namespace contracttest {

struct Request {
    int32_t contract;
    int32_t file;
    int32_t block;
    int64_t offset;
    int64_t size;
    bool operator==(const Request&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Request& r)
{
    return out << "{c" << r.contract << " f" << r.file << " b" << r.block << " @" << r.offset << " +" << r.size << "}";
}

// Records what a receiving contract asks of its data source; any thread.
class RecordingSource : public NObject, public MQVClipboardFileContractDataSource {
    N_CLASS(RecordingSource, NObject, MQVClipboardFileContractDataSource)
public:
    NResult requestBlock(int32_t contractId, int32_t fileId, int32_t blockId, int64_t offset, int64_t size) override
    {
        NMutexLocker locker(m_mutex);
        m_requests.push_back(Request { contractId, fileId, blockId, offset, size });
        if (m_onRequest) {
            std::function<void(const Request&)> call = m_onRequest;
            Request made = m_requests.back();
            locker.unlock();
            call(made);
        }
        return NResult { m_requestAnswer };
    }
    NResult closeContract(int32_t contractId) override
    {
        NMutexLocker locker(m_mutex);
        m_closed.push_back(contractId);
        return NResult {};
    }
    void addRunner(QVFileContractRunner* runner) override
    {
        NMutexLocker locker(m_mutex);
        m_runners.emplace_back(runner);
    }

    std::vector<Request> requests()
    {
        NMutexLocker locker(m_mutex);
        return m_requests;
    }
    std::vector<int32_t> closed()
    {
        NMutexLocker locker(m_mutex);
        return m_closed;
    }
    // Called after each request is recorded, without the lock.
    void setOnRequest(std::function<void(const Request&)> call)
    {
        NMutexLocker locker(m_mutex);
        m_onRequest = std::move(call);
    }
    void setRequestAnswer(int32_t code)
    {
        NMutexLocker locker(m_mutex);
        m_requestAnswer = code;
    }

private:
    NMutexInlineRec m_mutex;
    std::vector<Request> m_requests;
    std::vector<int32_t> m_closed;
    std::vector<NSmartPtr<QVFileContractRunner>> m_runners;
    std::function<void(const Request&)> m_onRequest;
    int32_t m_requestAnswer = 0;
};

// The whole text, zero characters included.
inline NSmartPtr<NString> utf8(const std::string& text)
{
    NSmartPtr<NString> string;
    NString::withBytes(text.data(), text.size(), kNStringEncodingUTF8, string);
    return string;
}

inline NSmartPtr<NData> bytes(const std::string& text)
{
    NSmartPtr<NData> data;
    NData::withBytes(text.data(), text.size(), data);
    return data;
}

// One entry of an index as the other machine describes it.
struct Item {
    enum Kind { File, Folder, Link } kind;
    std::string path;
    int64_t size = 0;    // files
    std::string target;  // links
};

inline Item fileItem(const std::string& path, int64_t size) { return Item { Item::File, path, size, "" }; }
inline Item folderItem(const std::string& path) { return Item { Item::Folder, path, 0, "" }; }
inline Item linkItem(const std::string& path, const std::string& target)
{
    return Item { Item::Link, path, 0, target };
}

inline NSmartPtr<NDictionary> makeIndex(const std::vector<Item>& items, const std::string& root = "/Users/me")
{
    NSmartPtr<NMutableArray> paths;
    NMutableArray::create(paths);
    for (const Item& item : items) {
        NSmartPtr<NMutableDictionary> entry;
        NMutableDictionary::create(entry);
        entry->setObjectForKey(utf8(item.path), kQVFileContractPath);
        NSmartPtr<NNumber> number;
        switch (item.kind) {
        case Item::File:
            NNumber::withInt64(item.size, number);
            entry->setObjectForKey(number, kQVFileContractSize);
            break;
        case Item::Folder:
            NNumber::withBool(true, number);
            entry->setObjectForKey(number, kQVFileContractIsDirectory);
            break;
        case Item::Link:
            NNumber::withBool(true, number);
            entry->setObjectForKey(number, kQVFileContractIsSymbolicLink);
            entry->setObjectForKey(utf8(item.target), kQVFileContractDestination);
            break;
        }
        paths->addObject(entry);
    }
    NSmartPtr<NMutableDictionary> index;
    NMutableDictionary::create(index);
    index->setObjectForKey(paths, kQVFileContractPaths);
    index->setObjectForKey(utf8(root), kQVFileContractNativeRoot);
    return NSmartPtr<NDictionary>(index.get());
}

// Turns the main loop until every queued call has run.
inline void pump()
{
    NMainRunLoop::shared()->runUntil([] { return NMainRunLoop::shared()->pendingCount() == 0; }, 2.0);
}

// Runs a test's steps on a later turn of the main loop, for instance while
// a modal panel waits for its answer.
class LaterSteps : public NObject {
    N_CLASS(LaterSteps, NObject)
public:
    void run()
    {
        if (steps)
            steps();
    }
    std::function<void()> steps;
};

inline void later(double seconds, std::function<void()> steps)
{
    NSmartPtr<LaterSteps> holder = NMakeObject<LaterSteps>();
    holder->steps = std::move(steps);
    NMainRunLoop::shared()->performAfterDelay(NSelectorWithTarget::create(holder.get(), &LaterSteps::run), seconds);
}

// The save panel as a person sees it, and the answer given.
struct PanelSeen {
    bool shown = false;
    std::string title;
    std::string name;
};

// Answers the next save panel once it shows: types `path` and clicks OK, or
// clicks Cancel when `path` is empty. The application must be interactive.
inline void answerSavePanel(const std::string& path, PanelSeen* seen, int tries = 200)
{
    later(0.005, [path, seen, tries] {
        NUiDriver driver;
        NUiWindow* window = driver.window("NSavePanel");
        if (!window) {
            if (tries > 0)
                answerSavePanel(path, seen, tries - 1);
            return;
        }
        if (seen) {
            seen->shown = true;
            NSmartPtr<NString> title;
            window->title(title);
            seen->title = title ? title->stdString() : "<null>";
            NSmartPtr<NObject> controller;
            window->controller(controller);
            NSmartPtr<NString> name;
            if (auto* panel = NCast<NUiFilePanel>(controller.get()))
                panel->nameFieldStringValue(name);
            seen->name = name ? name->stdString() : "<null>";
        }
        if (path.empty()) {
            driver.click("NSavePanel", "cancelButton");
            return;
        }
        driver.replaceText("NSavePanel", "pathField", path.c_str());
        driver.click("NSavePanel", "okButton");
    });
}

} // namespace contracttest
