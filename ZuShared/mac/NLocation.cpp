#include "ZuShared/mac/NLocation.h"

#include "ZuShared/collections/NDate.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/text/NString.h"

#define kModule "NLocation"

namespace {

void putLocationValue(NMutableDictionary* dictionary, NString* key, double value)
{
    NSmartPtr<NNumber> number;
    NNumber::withDouble(value, number);
    dictionary->setObjectForKey(number, key);
}

// False when the key is missing or holds no number.
bool readLocationValue(NDictionary* dictionary, NString* key, double* out)
{
    NSmartPtr<NNumber> number;
    dictionary->getNumber(key, number);
    if (!number)
        return false;
    *out = number->doubleValue();
    return true;
}

} // namespace

NLocation::NLocation(double latitude, double longitude, double altitude, double speed, double course,
    double horizontalAccuracy, double verticalAccuracy, double timestamp)
    : m_latitude(latitude)
    , m_longitude(longitude)
    , m_altitude(altitude)
    , m_speed(speed)
    , m_course(course)
    , m_horizontalAccuracy(horizontalAccuracy)
    , m_verticalAccuracy(verticalAccuracy)
    , m_timestamp(timestamp)
{
}

NLocation::~NLocation() = default;

void NLocation::copyDictionary(NSmartPtr<NMutableDictionary>& out)
{
    NMutableDictionary::create(out);
    putLocationValue(out, NSTR("lat"), m_latitude);
    putLocationValue(out, NSTR("lng"), m_longitude);
    putLocationValue(out, NSTR("alt"), m_altitude);
    putLocationValue(out, NSTR("speed"), m_speed);
    putLocationValue(out, NSTR("course"), m_course);
    putLocationValue(out, NSTR("horizAcc"), m_horizontalAccuracy);
    putLocationValue(out, NSTR("vertAcc"), m_verticalAccuracy);
    putLocationValue(out, NSTR("ts"), m_timestamp);
}

void NLocation::createWithDictionary(NDictionary* dictionary, NSmartPtr<NLocation>& out)
{
    out = nullptr;
    if (!dictionary)
        return;
    double latitude = 0, longitude = 0;
    if (!readLocationValue(dictionary, NSTR("lat"), &latitude) || !readLocationValue(dictionary, NSTR("lng"), &longitude))
        return;
    double altitude = 0, speed = 0, course = 0, horizontal = 0, vertical = 0, timestamp = 0;
    (void)readLocationValue(dictionary, NSTR("alt"), &altitude);
    (void)readLocationValue(dictionary, NSTR("speed"), &speed);
    (void)readLocationValue(dictionary, NSTR("course"), &course);
    (void)readLocationValue(dictionary, NSTR("horizAcc"), &horizontal);
    (void)readLocationValue(dictionary, NSTR("vertAcc"), &vertical);
    if (readLocationValue(dictionary, NSTR("ts"), &timestamp) && timestamp < 0)
        timestamp = NDate::unixTimeNow();
    out = NMakeObject<NLocation>(latitude, longitude, altitude, speed, course, horizontal, vertical, timestamp);
}
