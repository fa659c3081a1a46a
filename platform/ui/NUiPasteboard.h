#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NSmartPtr.h"
#include "ZuShared/text/NString.h"

namespace vmac {
class Pasteboard;
class PasteboardClient;
} // namespace vmac

// The general pasteboard as the application writes and reads text: the
// machine's general clipboard (vmac::Pasteboard), so that what is copied
// here is what every other program pastes. With a real desktop that shares
// its clipboard it is that desktop's clipboard (the CLIPBOARD selection of
// the X display); otherwise the virtual Mac's board. Text is the flavour
// "public.utf8-plain-text" of the first item.
//
// Writing takes ownership of the board by clearing it first, as the system's
// pasteboard asks. The application's client of the board is made on first
// use and again when the machine's services were replaced.
//
// Main thread only.
class NUiPasteboard : public NObject {
    N_CLASS(NUiPasteboard, NObject)
public:
    NUiPasteboard();
    ~NUiPasteboard() override;

    // Empties the board and makes the application its owner. Answers the
    // board's new change count, or 0 when it cannot be cleared.
    int64_t clearContents();
    // Puts the text on the board the application cleared last. False for
    // null, when another program took the board since, or when the board
    // refuses it.
    bool setString(NString* text);
    // The board's text, as the program that copied it gives it; null when
    // the board holds no text.
    void string(NSmartPtr<NString>& out);
    // Raised by every clear, whoever clears (0: no board).
    int64_t changeCount();

private:
    // The client of the machine's current board; null when the machine has
    // no pasteboard.
    vmac::PasteboardClient* client();

    NSmartPtr<vmac::Pasteboard> m_service;
    NSmartPtr<vmac::PasteboardClient> m_client;
};
