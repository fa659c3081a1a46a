#include "platform/files/FileCoordinator.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NSelector.h"
#include "platform/machine/Scenario.h"

#define kModule "vmac"

namespace vmac {

N_REGISTER_CLASS(FileCoordinator, Service, 1);

namespace {

// A function run on the main thread's loop.
class FileCoordinatorCall : public NObject {
    N_CLASS_NAMED(FileCoordinatorCall, "vmac::FileCoordinatorCall", NObject)
public:
    explicit FileCoordinatorCall(std::function<void()> body)
        : m_body(std::move(body))
    {
    }
    void run()
    {
        if (m_body)
            m_body();
    }

private:
    std::function<void()> m_body;
};

void fileCoordinatorOnMain(std::function<void()> body)
{
    NSmartPtr<FileCoordinatorCall> call = NMakeObject<FileCoordinatorCall>(std::move(body));
    NMainRunLoop::shared()->perform(NSelectorWithTarget::create(call.get(), &FileCoordinatorCall::run), false);
}

// One coordinated read: how many presenters still hold the item, and what
// each gave to take it back. Shared with the readers handed out, which may
// be called after the read gave up waiting.
struct FileCoordinatorRead {
    NMutexInlineRec mutex;
    NSmartPtr<NCondition> condition = NMakeObject<NCondition>();
    size_t pending = 0;
    bool abandoned = false;
    std::vector<FileReacquirer> reacquirers;
};

std::string fileCoordinatorPathText(NString* path)
{
    const char* bytes = path ? path->fileSystemRepresentation() : nullptr;
    std::string text = bytes ? bytes : "";
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

} // namespace

FilePresenter::FilePresenter() = default;

FilePresenter::~FilePresenter() = default;

FileCoordinator::FileCoordinator() = default;

FileCoordinator::~FileCoordinator() = default;

void FileCoordinator::current(NSmartPtr<FileCoordinator>& out)
{
    Machine::service(out);
}

NResult FileCoordinator::configure(ScenarioSection&)
{
    return NResult {};
}

void FileCoordinator::addFilePresenter(FilePresenter* presenter)
{
    if (!presenter)
        return;
    NMutexLocker locker(m_mutex);
    for (const NSmartPtr<FilePresenter>& known : m_presenters) {
        if (known.get() == presenter)
            return;
    }
    m_presenters.emplace_back(presenter);
}

void FileCoordinator::removeFilePresenter(FilePresenter* presenter)
{
    NSmartPtr<FilePresenter> removed;
    NMutexLocker locker(m_mutex);
    auto found = std::find_if(m_presenters.begin(), m_presenters.end(),
        [presenter](const NSmartPtr<FilePresenter>& known) { return known.get() == presenter; });
    if (found == m_presenters.end())
        return;
    // Released after the lock: the presenter's destructor may call back.
    removed = *found;
    m_presenters.erase(found);
    locker.unlock();
}

void FileCoordinator::filePresenters(std::vector<NSmartPtr<FilePresenter>>& out)
{
    NMutexLocker locker(m_mutex);
    out = m_presenters;
}

NResult FileCoordinator::coordinateReadingItemAtPath(NString* path, double timeoutSeconds,
    const std::function<void(NString*)>& accessor)
{
    std::string wanted = fileCoordinatorPathText(path);
    if (wanted.empty())
        return NResult { kNResultInvalidArguments };
    std::vector<NSmartPtr<FilePresenter>> presenters;
    {
        NMutexLocker locker(m_mutex);
        for (const NSmartPtr<FilePresenter>& presenter : m_presenters) {
            NSmartPtr<NString> presented;
            presenter->presentedItemPath(presented);
            if (fileCoordinatorPathText(presented) == wanted)
                presenters.push_back(presenter);
        }
    }

    auto read = std::make_shared<FileCoordinatorRead>();
    read->pending = presenters.size();
    for (const NSmartPtr<FilePresenter>& presenter : presenters) {
        auto called = std::make_shared<bool>(false);
        FileReader reader = [read, called](FileReacquirer reacquirer) {
            NMutexLocker locker(read->mutex);
            if (*called)
                return;
            *called = true;
            if (read->abandoned) {
                // Nobody reads any more: the item goes straight back.
                locker.unlock();
                if (reacquirer)
                    fileCoordinatorOnMain(std::move(reacquirer));
                return;
            }
            if (reacquirer)
                read->reacquirers.push_back(std::move(reacquirer));
            --read->pending;
            read->condition->broadcast();
        };
        fileCoordinatorOnMain([presenter, reader]() { presenter->relinquishPresentedItemToReader(reader); });
    }

    bool allLetGo = false;
    if (NMainRunLoop::isMainThread()) {
        allLetGo = NMainRunLoop::shared()->runUntil([&read]() {
            NMutexLocker locker(read->mutex);
            return read->pending == 0;
        }, timeoutSeconds);
    } else {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        NMutexLocker locker(read->mutex);
        while (read->pending > 0) {
            double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || read->condition->waitWithTimeout(read->mutex, left) == -2)
                break;
        }
    }

    std::vector<FileReacquirer> reacquirers;
    {
        NMutexLocker locker(read->mutex);
        allLetGo = read->pending == 0;
        if (!allLetGo)
            read->abandoned = true;
        reacquirers.swap(read->reacquirers);
    }
    if (allLetGo && accessor)
        accessor(path);
    else if (!allLetGo)
        NLog(kModule, this, kNLogLevelWarn, "coordinated read of %s timed out", wanted.c_str());
    for (FileReacquirer& reacquirer : reacquirers)
        fileCoordinatorOnMain(std::move(reacquirer));
    return allLetGo ? NResult { kNResultOK } : NResult { kNResultTimeout };
}

} // namespace vmac
