#pragma once

#include "ZuShared/object/NObject.h"

class NDictionary;
class NMutableDictionary;

// One geographic position fix of the machine, as the agent reports it to the
// gateway. Immutable; any thread.
//
// Dictionary form (NNumber doubles): "lat", "lng", "alt", "speed", "course",
// "horizAcc", "vertAcc", "ts" (seconds since 1970).
class NLocation : public NObject {
    N_CLASS(NLocation, NObject)
public:
    // The interface name a location source would be registered under.
    static constexpr char kLocationManagerName[] = "NLocationManager";

    NLocation(double latitude, double longitude, double altitude, double speed, double course,
        double horizontalAccuracy, double verticalAccuracy, double timestamp);
    ~NLocation() override;

    // A new dictionary holding all eight keys.
    void copyDictionary(NSmartPtr<NMutableDictionary>& out);
    // The fix of a dictionary: null without both "lat" and "lng"; any other
    // missing key reads as 0; a negative "ts" stands for now.
    static void createWithDictionary(NDictionary* dictionary, NSmartPtr<NLocation>& out);

    double latitude() const { return m_latitude; }
    double longitude() const { return m_longitude; }
    double altitude() const { return m_altitude; }
    double speed() const { return m_speed; }
    double course() const { return m_course; }
    double horizontalAccuracy() const { return m_horizontalAccuracy; }
    double verticalAccuracy() const { return m_verticalAccuracy; }
    double timestamp() const { return m_timestamp; }

private:
    const double m_latitude;
    const double m_longitude;
    const double m_altitude;
    const double m_speed;
    const double m_course;
    const double m_horizontalAccuracy;
    const double m_verticalAccuracy;
    const double m_timestamp;
};
