// fuzz-link: zu_platform
// Reads arbitrary bytes as lines of the plain renderer's commands and
// checks what the reader promises: a refused line gives a reason and no
// command, an accepted one has its parts (a window name without blanks, a
// control name without blanks, or for a click a control's label without
// blanks at its ends, a typed text, an alert answer of 1, 0 or -1). Each line then goes
// through a plain renderer over a small window: a refused line changes
// nothing in the model.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/coding/NJSON.h"
#include "ZuShared/text/NString.h"
#include "fuzz/FuzzSupport.h"
#include "platform/ui/NUiApplication.h"
#include "platform/ui/NUiButton.h"
#include "platform/ui/NUiCommandReader.h"
#include "platform/ui/NUiLabel.h"
#include "platform/ui/NUiPlainRenderer.h"
#include "platform/ui/NUiTextField.h"
#include "platform/ui/NUiWindow.h"

namespace {

std::string modelText()
{
    NSmartPtr<NMutableDictionary> snapshot;
    NMutableDictionary::create(snapshot);
    NUiApplication::shared()->snapshot(snapshot);
    NSmartPtr<NString> json;
    NJSON::stringWithObject(snapshot, json);
    return json ? json->stdString() : std::string();
}

bool hasBlank(const std::string& text)
{
    return text.find(' ') != std::string::npos || text.find('\t') != std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    NUiApplication* application = NUiApplication::shared();
    application->resetForTesting();
    NSmartPtr<NUiWindow> window;
    NUiWindow::create(NSTR("Fuzz"), window);
    NSmartPtr<NUiLabel> label;
    NUiLabel::create(NSTR("m_label"), label);
    label->setStringValue(NSTR("Status:"));
    window->addControl(label);
    NSmartPtr<NUiTextField> secret;
    NUiTextField::create(NSTR("m_secret"), NUiTextField::Style::Secure, secret);
    window->addControl(secret);
    NSmartPtr<NUiButton> button;
    NUiButton::create(NSTR("m_button"), NUiButton::Type::Push, button);
    window->addControl(button);
    window->makeKeyAndOrderFront();

    int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    NSmartPtr<NUiRenderer> renderer;
    NUiRenderer::create(NUiRenderer::Mode::Plain, -1, sink, renderer);

    std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        std::string line = input.substr(start, end - start);
        start = end + 1;

        NUiCommand command;
        std::string error;
        bool accepted = NUiCommandReader::parse(line, command, error);
        if (!accepted) {
            fuzzCheck(!error.empty());
            fuzzCheck(command.kind == NUiCommand::Kind::None);
            std::string before = modelText();
            renderer->handleLine(line);
            fuzzCheck(modelText() == before);
            continue;
        }
        fuzzCheck(line.size() <= NUiCommandReader::kMostLineBytes);
        switch (command.kind) {
        case NUiCommand::Kind::Click:
            fuzzCheck(!command.window.empty() && !command.control.empty() && command.text.empty());
            fuzzCheck(!hasBlank(command.window) && !hasBlank(command.control.substr(0, 1))
                && !hasBlank(command.control.substr(command.control.size() - 1)));
            break;
        case NUiCommand::Kind::Type:
            fuzzCheck(!command.window.empty() && !command.control.empty());
            fuzzCheck(!hasBlank(command.window) && !hasBlank(command.control));
            fuzzCheck(!command.text.empty());
            break;
        case NUiCommand::Kind::Alert:
            fuzzCheck(command.code >= -1 && command.code <= 1);
            break;
        default:
            break;
        }
        // Quitting would end the application for every later input.
        if (command.kind != NUiCommand::Kind::Quit)
            renderer->handleLine(line);
    }
    renderer = nullptr;
    close(sink);
    application->resetForTesting();
    return 0;
}
