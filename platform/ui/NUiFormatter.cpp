#include "platform/ui/NUiFormatter.h"

#define kModule "NUiFormatter"

NUiFormatter::NUiFormatter() = default;

NUiFormatter::~NUiFormatter() = default;
