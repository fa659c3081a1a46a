#include "platform/pasteboard/Pasteboard.h"

#include <chrono>

#include "ZuShared/coding/NBase64.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "platform/machine/Desktop.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Scenario.h"

#define kModule "vmac"

namespace vmac {

N_REGISTER_CLASS(Pasteboard, Service, 1);

namespace {

// One question to a promise keeper, carried to the main thread. The asking
// thread waits until the keeper answered; a keeper that answers after the
// wait gave up still finds the request alive (its answer holds it).
class PromiseRequest : public NObject {
    N_CLASS_NAMED(PromiseRequest, "vmac::PromiseRequest", NObject)
public:
    PromiseRequest(std::shared_ptr<PasteboardAnsweringPromiseKeeper> keeper, uint64_t item, NString* flavor)
        : m_keeper(std::move(keeper))
        , m_item(item)
        , m_flavor(flavor)
    {
    }

    void run()
    {
        NSmartPtr<PromiseRequest> self(this);
        (*m_keeper)(m_item, m_flavor, [self] { self->answered(); });
    }

    void answered()
    {
        NMutexLocker locker(m_mutex);
        m_done = true;
        m_condition.broadcast();
    }

    bool isDone()
    {
        NMutexLocker locker(m_mutex);
        return m_done;
    }

    // False when the time ran out first.
    bool waitUntilDone(double seconds)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        NMutexLocker locker(m_mutex);
        while (!m_done) {
            double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || m_condition.waitWithTimeout(m_mutex, left) == -1)
                return m_done;
        }
        return true;
    }

private:
    std::shared_ptr<PasteboardAnsweringPromiseKeeper> m_keeper;
    const uint64_t m_item;
    NSmartPtr<NString> m_flavor;
    NMutexInlineRec m_mutex;
    NCondition m_condition;
    bool m_done = false;
};

NResult readScenarioFlavor(ScenarioSection& reader, std::string& type, NSmartPtr<NData>& data)
{
    Fact<NSmartPtr<NString>> typeFact;
    Fact<NSmartPtr<NString>> text;
    Fact<NSmartPtr<NString>> base64;
    NResult result = reader.readString("type", typeFact);
    if (result.ok())
        result = reader.readString("text", text);
    if (result.ok())
        result = reader.readString("base64", base64);
    if (result.failed())
        return result;
    if (typeFact.source != FactSource::Given || typeFact.value->length() == 0)
        return ScenarioSection::refuse(reader.name() + ".type", "a flavour needs a type");
    if (text.source == FactSource::Given && base64.source == FactSource::Given)
        return ScenarioSection::refuse(reader.name(), "\"text\" or \"base64\", not both");
    type = typeFact.value->encodedBytes();
    data = nullptr;
    if (text.source == FactSource::Given)
        text.value->dataUsingEncoding(kNStringEncodingUTF8, data);
    if (base64.source == FactSource::Given) {
        NBase64Decode(base64.value, data);
        if (!data)
            return ScenarioSection::refuse(reader.name() + ".base64", "not Base64");
    }
    return NResult {};
}

} // namespace

Pasteboard::Pasteboard() = default;

Pasteboard::~Pasteboard() = default;

void Pasteboard::current(NSmartPtr<Pasteboard>& out)
{
    Machine::service(out);
}

std::string Pasteboard::boardKey(NString* name)
{
    if (NIsEqual(name, kVMacPasteboardGeneral))
        return kVMacPasteboardClipboard->encodedBytes();
    return name->encodedBytes();
}

NResult Pasteboard::readBoards(ScenarioSection& section)
{
    NSmartPtr<NDictionary> boards;
    NResult result = section.readDictionary("boards", boards);
    if (result.failed() || !boards)
        return result;
    std::string where = section.name() + ".boards";
    NSmartPtr<NMutableArray> names;
    boards->allKeys(names);
    for (uint64_t i = 0; names && i < names->count(); ++i) {
        NString* name = NCast<NString>(names->objectAtIndexNoRetain(i));
        NSmartPtr<NObject> value;
        boards->objectForKey(name, value);
        NArray* items = NCast<NArray>(value.get());
        if (!name || !items)
            return ScenarioSection::refuse(where, "each board is an array of items");
        Board& board = m_boards[boardKey(name)];
        std::string boardWhere = where + "." + name->encodedBytes();
        for (uint64_t j = 0; j < items->count(); ++j) {
            NArray* flavors = NCast<NArray>(items->objectAtIndexNoRetain(j));
            if (!flavors)
                return ScenarioSection::refuse(boardWhere, "each item is an array of flavours");
            Item& item = addItem(board, j + 1);
            for (uint64_t k = 0; k < flavors->count(); ++k) {
                NDictionary* values = NCast<NDictionary>(flavors->objectAtIndexNoRetain(k));
                if (!values)
                    return ScenarioSection::refuse(boardWhere, "each flavour is an object");
                ScenarioSection reader(boardWhere + "[" + std::to_string(j) + "]", values);
                Flavor flavor;
                result = readScenarioFlavor(reader, flavor.type, flavor.data);
                if (result.ok())
                    result = reader.finish();
                if (result.failed())
                    return result;
                if (flavorOf(item, flavor.type))
                    return ScenarioSection::refuse(reader.name(), "a flavour twice in one item");
                addFlavor(item, std::move(flavor));
            }
        }
    }
    return NResult {};
}

NResult Pasteboard::configure(ScenarioSection& section)
{
    Fact<int64_t> timeout;
    NResult result = section.readInteger("promiseTimeout", 0, 3600, timeout);
    if (result.failed())
        return result;
    if (timeout.source == FactSource::Given)
        m_promiseTimeout = double(timeout.value);
    return readBoards(section);
}

void Pasteboard::setPromiseTimeoutForTesting(double seconds)
{
    NMutexLocker locker(m_mutex);
    m_promiseTimeout = seconds;
}

double Pasteboard::promiseTimeout()
{
    NMutexLocker locker(m_mutex);
    return m_promiseTimeout;
}

void Pasteboard::activated()
{
    followDesktop();
}

void Pasteboard::desktopChanged()
{
    followDesktop();
}

void Pasteboard::emptyBoard(Board& board)
{
    board.items.clear();
    board.itemIndex.clear();
    board.changeCount++;
    board.owner = 0;
    board.keeper = nullptr;
    board.desktopGeneration = 0;
    board.untakenClear = 0;
}

void Pasteboard::followDesktop()
{
    NSmartPtr<Desktop> desktop;
    Machine::desktop(desktop);
    bool follows = desktop && desktop->sharesClipboard();
    NMutexLocker locker(m_mutex);
    if (follows == m_followsDesktop)
        return;
    m_followsDesktop = follows;
    // Neither the scenario's clipboard nor the desktop's outlives the
    // change; the desktop announces what its clipboard holds.
    emptyBoard(boardLocked(boardKey(kVMacPasteboardClipboard)));
}

uint64_t Pasteboard::desktopClipboardChanged(const DesktopClipboard& contents)
{
    NMutexLocker locker(m_mutex);
    Board& board = boardLocked(boardKey(kVMacPasteboardClipboard));
    if (board.untakenClear && board.untakenClear == board.changeCount) {
        NLog(kModule, this, kNLogLevelDebug, "the desktop's clipboard news is older than the machine's copy");
        return 0;
    }
    emptyBoard(board);
    board.owner = kDesktopOwner;
    board.desktopGeneration = contents.generation;
    if (contents.types.empty())
        return board.changeCount;
    Item& first = addItem(board, 1);
    for (const std::string& type : contents.types) {
        if (flavorOf(first, type))
            continue;
        if (type != "public.file-url") {
            addFlavor(first, { type, nullptr });
            continue;
        }
        // One item a file, as the Mac's file managers copy them.
        for (size_t i = 0; i < contents.fileURLs.size(); ++i) {
            NSmartPtr<NData> url;
            NData::withBytes(contents.fileURLs[i].data(), contents.fileURLs[i].size(), url);
            addFlavor(addItem(board, i + 1), { type, url });
        }
    }
    return board.changeCount;
}

void Pasteboard::desktopTookClipboard(uint64_t changeCount)
{
    NMutexLocker locker(m_mutex);
    Board& board = boardLocked(boardKey(kVMacPasteboardClipboard));
    if (board.untakenClear == changeCount)
        board.untakenClear = 0;
}

NResult Pasteboard::desktopTookWrite(uint64_t changeCount, double seconds)
{
    bool followsDesktop;
    {
        NMutexLocker locker(m_mutex);
        followsDesktop = m_followsDesktop;
    }
    NSmartPtr<Desktop> desktop;
    if (followsDesktop)
        Machine::desktop(desktop);
    if (!desktop || !desktop->sharesClipboard())
        return NResult {};
    NResult taken = desktop->clipboardTaken(changeCount, seconds);
    if (taken.failed())
        NLog(kModule, this, kNLogLevelWarn, "the desktop's clipboard did not take the board's write (%d)",
            taken.m_code);
    return taken;
}

NResult Pasteboard::readDesktopFlavor(const std::string& key, uint64_t item, const std::string& type,
    uint64_t generation, NSmartPtr<NData>& out)
{
    out = nullptr;
    NSmartPtr<Desktop> desktop;
    Machine::desktop(desktop);
    NSmartPtr<NData> data;
    NResult result = desktop ? desktop->copyClipboardData(generation, type, promiseTimeout(), data)
                             : NResult { kPasteboardBadFlavor };
    if (result.failed() || !data) {
        NLog(kModule, this, kNLogLevelInfo, "the desktop's clipboard gave no %s (%d)", type.c_str(), result.m_code);
        return NResult { kPasteboardBadFlavor };
    }
    NMutexLocker locker(m_mutex);
    Board& board = boardLocked(key);
    // Later readers of the same clipboard read what this one read.
    if (board.owner == kDesktopOwner && board.desktopGeneration == generation) {
        Item* found = itemLocked(board, item);
        Flavor* held = found ? flavorOf(*found, type) : nullptr;
        if (held && !held->data)
            held->data = data;
    }
    out = data;
    return NResult {};
}

NResult Pasteboard::createClient(NString* name, NSmartPtr<PasteboardClient>& out)
{
    out = nullptr;
    NResult fault = Faults::check("pasteboard.create");
    if (fault.failed())
        return fault;
    if (!name || name->length() == 0)
        return NResult { kNResultInvalidArguments };
    std::string key = boardKey(name);
    NMutexLocker locker(m_mutex);
    boardLocked(key);
    out = NSmartPtr<PasteboardClient>(new PasteboardClient(this, key, m_nextClient++));
    return NResult {};
}

uint64_t Pasteboard::changeCount(NString* name)
{
    if (!name)
        return 0;
    NMutexLocker locker(m_mutex);
    auto found = m_boards.find(boardKey(name));
    return found == m_boards.end() ? 0 : found->second.changeCount;
}

Pasteboard::Board& Pasteboard::boardLocked(const std::string& key)
{
    return m_boards[key];
}

Pasteboard::Item* Pasteboard::itemLocked(Board& board, uint64_t identifier)
{
    auto found = board.itemIndex.find(identifier);
    return found == board.itemIndex.end() ? nullptr : &board.items[found->second];
}

Pasteboard::Item& Pasteboard::addItem(Board& board, uint64_t identifier)
{
    auto [position, added] = board.itemIndex.try_emplace(identifier, board.items.size());
    if (added)
        board.items.push_back({ identifier, {}, {} });
    return board.items[position->second];
}

Pasteboard::Flavor* Pasteboard::flavorOf(Item& item, const std::string& type)
{
    auto found = item.flavorIndex.find(type);
    return found == item.flavorIndex.end() ? nullptr : &item.flavors[found->second];
}

void Pasteboard::addFlavor(Item& item, Flavor flavor)
{
    item.flavorIndex.emplace(flavor.type, item.flavors.size());
    item.flavors.push_back(std::move(flavor));
}

void Pasteboard::askPromiseKeeper(std::shared_ptr<PasteboardAnsweringPromiseKeeper> keeper, uint64_t item,
    NString* flavor)
{
    NSmartPtr<PromiseRequest> request = NMakeObject<PromiseRequest>(std::move(keeper), item, flavor);
    double timeout;
    {
        NMutexLocker locker(m_mutex);
        timeout = m_promiseTimeout;
    }
    bool answered;
    if (NMainRunLoop::isMainThread()) {
        // A reader on the main thread asks in place and turns the main loop
        // while it waits: the answer may need it, and so may everybody else.
        request->run();
        answered = NMainRunLoop::shared()->runUntil([&request] { return request->isDone(); }, timeout);
    } else {
        NMainRunLoop::shared()->perform(NSelectorWithTarget::create(request.get(), &PromiseRequest::run), false);
        answered = request->waitUntilDone(timeout);
    }
    if (!answered)
        NLog(kModule, this, kNLogLevelWarn, "the promise keeper did not answer within %.0f s", timeout);
}

PasteboardClient::PasteboardClient(Pasteboard* pasteboard, std::string board, uint64_t identifier)
    : m_pasteboard(pasteboard)
    , m_board(std::move(board))
    , m_identifier(identifier)
{
}

PasteboardClient::~PasteboardClient()
{
    // Promises of a client that is gone can no longer be kept.
    NMutexLocker locker(m_pasteboard->m_mutex);
    Pasteboard::Board& board = m_pasteboard->boardLocked(m_board);
    if (board.owner == m_identifier)
        board.keeper = nullptr;
}

uint32_t PasteboardClient::synchronize()
{
    NMutexLocker locker(m_pasteboard->m_mutex);
    Pasteboard::Board& board = m_pasteboard->boardLocked(m_board);
    uint32_t flags = 0;
    if (board.changeCount != m_seenChangeCount)
        flags |= kPasteboardModified;
    if (board.owner == m_identifier)
        flags |= kPasteboardClientIsOwner;
    m_seenChangeCount = board.changeCount;
    return flags;
}

NResult PasteboardClient::clear(uint64_t* madeChangeCount)
{
    if (madeChangeCount)
        *madeChangeCount = 0;
    NResult fault = Faults::check("pasteboard.clear");
    if (fault.failed())
        return fault;
    uint64_t changeCount;
    bool followsDesktop;
    {
        NMutexLocker locker(m_pasteboard->m_mutex);
        Pasteboard::Board& board = m_pasteboard->boardLocked(m_board);
        Pasteboard::emptyBoard(board);
        board.owner = m_identifier;
        board.keeper = m_keeper;
        m_seenChangeCount = board.changeCount;
        changeCount = board.changeCount;
        followsDesktop = m_pasteboard->m_followsDesktop && m_board == Pasteboard::boardKey(kVMacPasteboardClipboard);
        if (followsDesktop)
            board.untakenClear = changeCount;
    }
    if (madeChangeCount)
        *madeChangeCount = changeCount;
    // The desktop is told without the lock: it reads the board when its own
    // programs ask.
    NSmartPtr<Desktop> desktop;
    if (followsDesktop)
        Machine::desktop(desktop);
    if (desktop && desktop->sharesClipboard())
        desktop->takeClipboard(changeCount);
    return NResult {};
}

NResult PasteboardClient::itemCount(uint64_t* out)
{
    *out = 0;
    NResult fault = Faults::check("pasteboard.itemCount");
    if (fault.failed())
        return fault;
    NMutexLocker locker(m_pasteboard->m_mutex);
    *out = m_pasteboard->boardLocked(m_board).items.size();
    return NResult {};
}

NResult PasteboardClient::itemIdentifier(uint64_t index, uint64_t* out)
{
    *out = 0;
    NResult fault = Faults::check("pasteboard.itemIdentifier");
    if (fault.failed())
        return fault;
    NMutexLocker locker(m_pasteboard->m_mutex);
    Pasteboard::Board& board = m_pasteboard->boardLocked(m_board);
    if (index < 1 || index > board.items.size())
        return NResult { kPasteboardBadIndex };
    *out = board.items[index - 1].identifier;
    return NResult {};
}

NResult PasteboardClient::copyItemFlavors(uint64_t item, NSmartPtr<NArray>& out)
{
    out = nullptr;
    NResult fault = Faults::check("pasteboard.flavors");
    if (fault.failed())
        return fault;
    NSmartPtr<NMutableArray> types;
    NMutableArray::create(types);
    NMutexLocker locker(m_pasteboard->m_mutex);
    Pasteboard::Item* found = m_pasteboard->itemLocked(m_pasteboard->boardLocked(m_board), item);
    if (!found)
        return NResult { kPasteboardBadItem };
    for (const Pasteboard::Flavor& flavor : found->flavors) {
        NSmartPtr<NString> type;
        NString::withStdString(flavor.type, kNStringEncodingUTF8, type);
        types->addObject(type);
    }
    out = types.get();
    return NResult {};
}

NResult PasteboardClient::copyItemFlavorData(uint64_t item, NString* flavor, NSmartPtr<NData>& out)
{
    out = nullptr;
    NResult fault = Faults::check("pasteboard.flavorData");
    if (fault.failed())
        return fault;
    if (!flavor)
        return NResult { kPasteboardBadFlavor };
    std::string type = flavor->encodedBytes();
    std::shared_ptr<PasteboardAnsweringPromiseKeeper> keeper;
    // Twice at most: once as it is, once after the keeper was asked.
    for (int pass = 0; pass < 2; ++pass) {
        uint64_t desktopGeneration = 0;
        {
            NMutexLocker locker(m_pasteboard->m_mutex);
            Pasteboard::Board& board = m_pasteboard->boardLocked(m_board);
            Pasteboard::Item* found = m_pasteboard->itemLocked(board, item);
            if (!found)
                return NResult { kPasteboardBadItem };
            Pasteboard::Flavor* held = Pasteboard::flavorOf(*found, type);
            if (!held)
                return NResult { kPasteboardBadFlavor };
            if (held->data) {
                out = held->data;
                return NResult {};
            }
            if (pass > 0)
                break;
            if (board.owner == Pasteboard::kDesktopOwner)
                desktopGeneration = board.desktopGeneration;
            keeper = board.keeper;
        }
        // What the desktop's programs copied is read from them: no keeper
        // of the machine holds it.
        if (desktopGeneration)
            return m_pasteboard->readDesktopFlavor(m_board, item, type, desktopGeneration, out);
        if (!keeper)
            return NResult { kPasteboardNoPromiseKeeper };
        // The keeper puts the data through its own client: the lock is not
        // held while it runs.
        m_pasteboard->askPromiseKeeper(keeper, item, flavor);
    }
    NLog(kModule, this, kNLogLevelDebug, "the promise of %s was not kept", type.c_str());
    return NResult { kPasteboardBadFlavor };
}

NResult PasteboardClient::putItemFlavor(uint64_t item, NString* flavor, NData* data)
{
    NResult fault = Faults::check("pasteboard.put");
    if (fault.failed())
        return fault;
    if (item == 0)
        return NResult { kPasteboardBadItem };
    if (!flavor || flavor->length() == 0)
        return NResult { kPasteboardBadFlavor };
    std::string type = flavor->encodedBytes();
    // A copy: the writer may go on changing its own (mutable) data.
    NSmartPtr<NData> stored;
    if (data) {
        NSmartPtr<NObject> copy;
        data->copy(copy);
        stored = NCast<NData>(copy.get());
    }
    bool followsDesktop;
    uint64_t changeCount;
    {
        NMutexLocker locker(m_pasteboard->m_mutex);
        Pasteboard::Board& board = m_pasteboard->boardLocked(m_board);
        if (board.owner != m_identifier)
            return NResult { kPasteboardNotOwner };
        Pasteboard::Item& found = Pasteboard::addItem(board, item);
        if (Pasteboard::Flavor* held = Pasteboard::flavorOf(found, type)) {
            if (held->data || !data)
                return NResult { kPasteboardDuplicateFlavor };
            held->data = stored;
            return NResult {};
        }
        Pasteboard::addFlavor(found, { type, stored });
        followsDesktop = m_pasteboard->m_followsDesktop && m_board == Pasteboard::boardKey(kVMacPasteboardClipboard);
        changeCount = board.changeCount;
    }
    // A desktop that announces the types it offers up front hears of each
    // new one (without the lock: it reads the board).
    NSmartPtr<Desktop> desktop;
    if (followsDesktop)
        Machine::desktop(desktop);
    if (desktop && desktop->sharesClipboard())
        desktop->clipboardFlavorAdded(changeCount);
    return NResult {};
}

void PasteboardClient::setPromiseKeeper(PasteboardPromiseKeeper keeper)
{
    if (!keeper) {
        setPromiseKeeper(PasteboardAnsweringPromiseKeeper());
        return;
    }
    setPromiseKeeper(PasteboardAnsweringPromiseKeeper(
        [keeper = std::move(keeper)](uint64_t item, NString* flavor, PasteboardPromiseAnswered answered) {
            keeper(item, flavor);
            answered();
        }));
}

void PasteboardClient::setPromiseKeeper(PasteboardAnsweringPromiseKeeper keeper)
{
    auto shared = keeper ? std::make_shared<PasteboardAnsweringPromiseKeeper>(std::move(keeper)) : nullptr;
    NMutexLocker locker(m_pasteboard->m_mutex);
    m_keeper = shared;
    Pasteboard::Board& board = m_pasteboard->boardLocked(m_board);
    if (board.owner == m_identifier)
        board.keeper = shared;
}

} // namespace vmac
