#pragma once

#include "ZuShared/object/NSmartPtr.h"
#include "platform/ui/NUiFormatter.h"

class NObject;

// The port field's formatter: the field may be empty, or hold a port
// number 1-65535 written in ASCII digits without a leading zero. Only
// ASCII digits count (other scripts' digits are no port number), and a
// text longer than five digits is refused before its value is read, so no
// length of input can overflow the number. The field's value is the text
// itself. Stateless.
class QVAPortFieldFormatter : public NUiFormatter {
    N_CLASS(QVAPortFieldFormatter, NUiFormatter)
public:
    static constexpr uint64_t kMostDigits = 5;

    QVAPortFieldFormatter();
    ~QVAPortFieldFormatter() override;

    static void stringForObjectValue(NObject* value, NSmartPtr<NString>& out);
    static bool getObjectValue(NSmartPtr<NObject>& out, NString* text);
    bool isPartialStringValid(NString* proposed) override;
};
