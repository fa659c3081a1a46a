#pragma once

class NString;

// Operations the file-transfer code shares. Stateless.
class QVPFTUtils {
public:
    // A plain file name: present, not only white space, not "." or "..",
    // and without "/" (a backslash is an ordinary character here).
    static bool isValidFileName(NString* name);
};
