#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "ZuShared/object/NSmartPtr.h"
#include "platform/ui/NUiGeometry.h"

class NString;
class NUiButton;
class NUiLabel;
class NUiWindow;
class NUpdater;
class NWeakReference;

// What the updater's windows share: their texts, their controls and the
// updater their buttons call. Main thread only.
namespace NUpdaterWindowSupport {

// The English text's translation (the text itself without one).
NSmartPtr<NString> localized(const char* text, const char* comment);
// A text with its "%@", "%N" and "%d" placeholders filled in order. The
// text is never used as a format: a translation cannot smuggle conversions
// into it.
NSmartPtr<NString> fill(NString* format, std::initializer_list<std::string> values);
std::string text(NString* string);
// The application's name as people see it.
std::string applicationName();
// "%.1f KB" below 1 MiB, "%.1f MB" below 1 GiB, "%.2f GB" from there.
std::string sizeText(uint64_t bytes);
// The width a push button takes to show its title.
double fittedWidth(NString* title);

void addLabel(NUiWindow* window, const char* identifier, const NUiRect& frame, NSmartPtr<NUiLabel>& out);
void addButton(NUiWindow* window, const char* identifier, const NUiRect& frame, NSmartPtr<NUiButton>& out);

// The updater a window's buttons call: the one `chosen` holds while it
// lives, else the process's one.
void updater(NWeakReference* chosen, NSmartPtr<NUpdater>& out);

} // namespace NUpdaterWindowSupport
