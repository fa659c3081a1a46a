#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "platform/machine/Machine.h"

class NString;

namespace vmac {

// What a reader gets when a presenter lets it at the item: a function to
// call once the reader is done, so the presenter can take the item back.
// Empty when the presenter withdrew instead (there is nothing to give back).
using FileReacquirer = std::function<void()>;
// A reader waiting for an item: called once, by the presenter, with the
// reacquirer.
using FileReader = std::function<void(FileReacquirer reacquirer)>;

// An object that presents a file to the coordinator: it may be writing the
// item, so a reader that asks for it waits until the presenter lets go.
// The coordinator calls it on the main thread only.
class FilePresenter : public NObject {
    N_CLASS_NAMED(FilePresenter, "vmac::FilePresenter", NObject)
public:
    ~FilePresenter() override;

    // The presented item's path.
    virtual void presentedItemPath(NSmartPtr<NString>& out) = 0;
    // A reader asks for the item. The presenter calls `reader` once, now or
    // later (on any thread), when the reader may go ahead.
    virtual void relinquishPresentedItemToReader(FileReader reader) = 0;

protected:
    FilePresenter();
};

// The file coordination of the desktop: processes that present a file
// (a download still being written, say) register here, and a reader that
// coordinates its read waits until every presenter of the item has let it
// go. The presenters hear of readers on the main thread.
//
// Section "fileCoordination": no keys.
//
// Any thread may call; presenters are retained while registered.
class FileCoordinator : public Service {
    N_CLASS_NAMED(FileCoordinator, "vmac::FileCoordinator", Service)
public:
    static constexpr char kSectionName[] = "fileCoordination";

    FileCoordinator();
    ~FileCoordinator() override;

    static void current(NSmartPtr<FileCoordinator>& out);

    const char* sectionName() const override { return kSectionName; }
    NResult configure(ScenarioSection& section) override;

    // A presenter added twice is listed once.
    void addFilePresenter(FilePresenter* presenter);
    void removeFilePresenter(FilePresenter* presenter);
    void filePresenters(std::vector<NSmartPtr<FilePresenter>>& out);

    // A coordinated read of the item at `path`: every presenter of that path
    // is asked, on the main thread, to let the item go; once all have, the
    // accessor runs on the calling thread, and then each presenter's
    // reacquirer runs on the main thread. On the main thread the wait turns
    // the main loop. Answers 0, or -2 when a presenter did not let go within
    // `timeoutSeconds` (the accessor does not run; a presenter that lets go
    // later gets the item back at once).
    NResult coordinateReadingItemAtPath(NString* path, double timeoutSeconds,
        const std::function<void(NString*)>& accessor);

private:
    NMutexInlineRec m_mutex;
    std::vector<NSmartPtr<FilePresenter>> m_presenters;
};

} // namespace vmac
