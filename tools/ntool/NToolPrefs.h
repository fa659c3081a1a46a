#pragma once

// What prefs-dump and prefs-set share: the store they work on and the
// settings read from it the way the application reads them at start.

#include <string>

#include "ZuShared/object/NSmartPtr.h"

class NAppSettings;
class NString;
class QVAgentSettings;

namespace ntoolprefs {

// Takes "--store FILE" from the front of the arguments (argv[0] is the
// command's name); answers the remaining arguments through `first`. False
// (with a message) for a "--store" without a file.
bool takeStoreOption(int argc, char** argv, const char* command, std::string& store, int& first);

// The store file: the one given, else the application's own (its
// identifier is the build's). Null when there is none (no home folder).
void storePath(const std::string& given, NSmartPtr<NString>& out);

// New settings over the quick-connect defaults, loaded from the store as
// the application loads them.
void loadSettings(NAppSettings* store, NSmartPtr<QVAgentSettings>& out);

} // namespace ntoolprefs
