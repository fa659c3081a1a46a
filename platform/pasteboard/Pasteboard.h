#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ZuShared/object/NMutex.h"
#include "ZuShared/text/NString.h"
#include "platform/machine/Machine.h"

class NArray;
class NData;
class NString;

namespace vmac {

struct DesktopClipboard;

// Result codes of the pasteboard.
enum : int32_t {
    kPasteboardBadIndex = -25131,        // no item at that index
    kPasteboardBadItem = -25132,         // no item with that identifier
    kPasteboardBadFlavor = -25133,       // the item has no such flavour, or its promise was not kept
    kPasteboardDuplicateFlavor = -25134, // the item already holds the flavour
    kPasteboardNotOwner = -25135,        // writing needs the board cleared by this client first
    kPasteboardNoPromiseKeeper = -25136, // a promised flavour nobody can deliver
};

// Bits of synchronize()'s answer.
enum : uint32_t {
    kPasteboardModified = 1,      // the board was cleared since this client last looked
    kPasteboardClientIsOwner = 2, // this client cleared it last
};

// The general clipboard's two names: they reach the same board.
#define kVMacPasteboardClipboard NSTR("com.apple.pasteboard.clipboard")
#define kVMacPasteboardGeneral NSTR("Apple CFPasteboard general")

class PasteboardClient;

// Asked for the data of a promised flavour of an item the client put; it
// delivers by putting the flavour again, with data, through its client.
// Runs on the main thread; the reader is answered when it returns.
using PasteboardPromiseKeeper = std::function<void(uint64_t item, NString* flavor)>;
// Tells the reader of a promised flavour that its keeper is done with the
// request: the data was put, or will not come. Any thread; once (later
// calls do nothing).
using PasteboardPromiseAnswered = std::function<void()>;
// A keeper that answers later: asked on the main thread, it returns at
// once and calls `answered` once it is done, from any thread, so that the
// main thread waits for no other program meanwhile.
using PasteboardAnsweringPromiseKeeper
    = std::function<void(uint64_t item, NString* flavor, PasteboardPromiseAnswered answered)>;

// The machine's pasteboards: named boards (created on first use), each with
// a change count that every clear raises, an owner (the client that cleared
// it last) and items in the order they were first put. An item has an
// identifier its writer chooses (not 0) and flavours in the order put, each
// a type identifier with data or only promised. A promised flavour's data is
// asked of the owner's promise keeper on the main thread's loop; the reader
// waits for its answer up to the promise timeout (one on the main thread
// runs the main loop meanwhile).
//
// Section "pasteboard": { "promiseTimeout": seconds (default 30),
// "boards": { name: [ item, ... ] } }, each item an array of flavours
// { "type": identifier, "text": UTF-8 data | "base64": data }, a flavour
// with neither promised (and never delivered: the scenario keeps no
// promises). Items are numbered from 1.
//
// With a desktop that shares its clipboard (Desktop::sharesClipboard) the
// general clipboard is the desktop's: the scenario's general board is left
// aside, what the desktop's own programs copy comes in as the board's
// flavours (desktopClipboardChanged), read from the desktop when somebody
// reads them and kept for the readers after, and a client that clears the
// board hands the desktop's clipboard to the board (Desktop::takeClipboard).
//
// Any thread may use it; the keeper and the desktop run without the lock.
class Pasteboard : public Service {
    N_CLASS_NAMED(Pasteboard, "vmac::Pasteboard", Service)
public:
    static constexpr char kSectionName[] = "pasteboard";

    Pasteboard();
    ~Pasteboard() override;

    static void current(NSmartPtr<Pasteboard>& out);

    const char* sectionName() const override { return kSectionName; }
    NResult configure(ScenarioSection& section) override;
    void activated() override;
    void desktopChanged() override;

    // A new client of the named board. Fault point "pasteboard.create".
    NResult createClient(NString* name, NSmartPtr<PasteboardClient>& out);
    // The board's change count (0 for a board nobody has used).
    uint64_t changeCount(NString* name);
    // How long a reader waits for promised data.
    double promiseTimeout();
    void setPromiseTimeoutForTesting(double seconds);

    // One of the desktop's own programs took its clipboard: the general
    // board is emptied, its change count raised, and it holds the flavours
    // of `contents` (a file list as one item a file URL), their data read
    // from the desktop when first asked for. Answers the new change count.
    // A copy of the machine that the desktop has not taken yet is newer
    // than any news the desktop had of its own programs: the announcement
    // is then dropped, and 0 answered.
    uint64_t desktopClipboardChanged(const DesktopClipboard& contents);
    // The desktop took (or failed to take) the clipboard for the clear that
    // made `changeCount` (Desktop::takeClipboard).
    void desktopTookClipboard(uint64_t changeCount);
    // Whether the desktop's clipboard took the general board that the clear
    // of `changeCount` made, asked by its writer once it has put the
    // flavours (Desktop::clipboardTaken), within `seconds`: kNResultOK
    // without a desktop that shares its clipboard.
    NResult desktopTookWrite(uint64_t changeCount, double seconds);

private:
    friend class PasteboardClient;

    struct Flavor {
        std::string type;
        NSmartPtr<NData> data; // null while promised
    };
    // Flavours and items keep the order they were put in and are found
    // through an index: a viewer's clipboard may carry tens of thousands of
    // types, and a search of the list on every put would cost the square.
    // Ordered indexes: the types come from the other machine, and a hash of
    // them that it could predict would bring the square back.
    struct Item {
        uint64_t identifier;
        std::vector<Flavor> flavors;
        std::map<std::string, size_t> flavorIndex; // type: position in flavors
    };
    struct Board {
        uint64_t changeCount = 1;
        uint64_t owner = 0; // client id; 0: none; kDesktopOwner: the desktop
        std::shared_ptr<PasteboardAnsweringPromiseKeeper> keeper;
        std::vector<Item> items;
        std::map<uint64_t, size_t> itemIndex; // identifier: position in items
        // The desktop's clipboard owner whose flavours the board holds.
        uint64_t desktopGeneration = 0;
        // The change count of a clear the desktop is still to take.
        uint64_t untakenClear = 0;
    };
    static constexpr uint64_t kDesktopOwner = ~uint64_t(0);

    // Both names of the general clipboard give the same key.
    static std::string boardKey(NString* name);
    NResult readBoards(ScenarioSection& section);
    Board& boardLocked(const std::string& key);
    Item* itemLocked(Board& board, uint64_t identifier);
    // The item of that identifier, added at the end when the board has none.
    static Item& addItem(Board& board, uint64_t identifier);
    static Flavor* flavorOf(Item& item, const std::string& type);
    // Appends a flavour the item does not hold yet.
    static void addFlavor(Item& item, Flavor flavor);
    // Asks the owner's keeper for the flavour on the main thread and waits
    // for its answer.
    void askPromiseKeeper(std::shared_ptr<PasteboardAnsweringPromiseKeeper> keeper, uint64_t item, NString* flavor);
    // Reads a flavour of the desktop's clipboard of `generation` from the
    // desktop and keeps it in the board while the board still holds it.
    NResult readDesktopFlavor(const std::string& key, uint64_t item, const std::string& type, uint64_t generation,
        NSmartPtr<NData>& out);
    // Follows the installed desktop: the general board starts empty when
    // the desktop's clipboard takes its place, and when it leaves.
    void followDesktop();
    static void emptyBoard(Board& board);

    NMutexInlineRec m_mutex;
    std::map<std::string, Board> m_boards;
    uint64_t m_nextClient = 1;
    double m_promiseTimeout = 30;
    bool m_followsDesktop = false;
};

// One application's reference to a board, the way it reads and writes it.
// Reads see the board as it is; writes need ownership, which clear() takes.
// Any thread may use it.
class PasteboardClient : public NObject {
    N_CLASS_NAMED(PasteboardClient, "vmac::PasteboardClient", NObject)
public:
    ~PasteboardClient() override;

    // The board's state relative to this client: kPasteboardModified when
    // it was cleared since this client's last synchronize (a new client has
    // seen nothing yet), kPasteboardClientIsOwner when this client cleared
    // it last.
    uint32_t synchronize();
    // Empties the board, raises its change count and makes this client its
    // owner; `changeCount`, when given, gets the count this clear made (0
    // when it failed). Fault point "pasteboard.clear".
    NResult clear(uint64_t* changeCount = nullptr);
    // Fault point "pasteboard.itemCount".
    NResult itemCount(uint64_t* out);
    // The identifier of the item at the index, from 1. Fault point
    // "pasteboard.itemIdentifier".
    NResult itemIdentifier(uint64_t index, uint64_t* out);
    // The item's flavour types in order, as a new array. Fault point
    // "pasteboard.flavors".
    NResult copyItemFlavors(uint64_t item, NSmartPtr<NArray>& out);
    // The flavour's data; a promised flavour's data is asked of the owner's
    // keeper first. Fault point "pasteboard.flavorData".
    NResult copyItemFlavorData(uint64_t item, NString* flavor, NSmartPtr<NData>& out);
    // Adds the flavour to the item (made when new), with data or, for null
    // data, promised; data for a promised flavour delivers the promise.
    // Only the owner writes. Fault point "pasteboard.put".
    NResult putItemFlavor(uint64_t item, NString* flavor, NData* data);
    // The keeper of the promises this client makes; replaces the last one.
    void setPromiseKeeper(PasteboardPromiseKeeper keeper);
    void setPromiseKeeper(PasteboardAnsweringPromiseKeeper keeper);

    const std::string& boardName() const { return m_board; }

private:
    friend class Pasteboard;
    PasteboardClient(Pasteboard* pasteboard, std::string board, uint64_t identifier);

    NSmartPtr<Pasteboard> m_pasteboard;
    const std::string m_board;
    const uint64_t m_identifier;
    uint64_t m_seenChangeCount = 0; // under the pasteboard's lock
    std::shared_ptr<PasteboardAnsweringPromiseKeeper> m_keeper; // under the pasteboard's lock
};

} // namespace vmac
