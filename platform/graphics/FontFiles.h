#pragma once

#include <string>

namespace vmac {

// Where the machine's outline fonts are: the folders of Debian's Liberation
// packages (fonts-liberation2, then fonts-liberation), searched in order.
const char* const* fontFolders();

// The first readable file of that name in the font folders; empty when
// none holds it.
std::string fontFilePath(const std::string& file);

} // namespace vmac
