#include "agent/QVAgentPolicy.h"

#include <iterator>

#include "ZuShared/coding/NJSON.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/collections/NNumber.h"
#include "ZuShared/system/NLog.h"
#include "ZuShared/text/NString.h"
#include "agent/QVAgentSettings.h"
#include "agent/QVAgentSettingsKeys.h"

#define kModule "QVAgentPolicy"

namespace {

struct PolicySwitch {
    const char* name;  // the key in the policy object
    NString* setting;  // the setting it governs
    bool inverted;     // the setting is the switch's opposite
    bool fallback;     // the switch's value when the key is missing
};

void policySetBool(QVAgentSettings* settings, bool value, NString* key)
{
    NSmartPtr<NNumber> number;
    NNumber::withBool(value, number);
    settings->setObjectForKey(number, key);
}

void policyKey(const char* name, NSmartPtr<NString>& out)
{
    NString::withCString(name, out);
}

// Reads every switch of the table, with its fallback, and stores each as
// soon as it is read.
NResult policyApplySwitches(NDictionary* object, const PolicySwitch* switches, size_t count,
    QVAgentSettings* settings)
{
    for (size_t i = 0; i < count; ++i) {
        NSmartPtr<NString> key;
        policyKey(switches[i].name, key);
        bool value = false;
        NResult result = QVAgentPolicy::readBool(object, key, switches[i].fallback, &value);
        if (result.failed())
            return result;
        policySetBool(settings, switches[i].inverted ? !value : value, switches[i].setting);
    }
    return NResult { 0 };
}

// Each switch present as a number sets its setting; missing ones change
// nothing.
void policyApplyPresentSwitches(NDictionary* object, const PolicySwitch* switches, size_t count,
    QVAgentSettings* settings)
{
    for (size_t i = 0; i < count; ++i) {
        NSmartPtr<NString> key;
        policyKey(switches[i].name, key);
        NSmartPtr<NNumber> number;
        object->getNumber(key, number);
        if (!number)
            continue;
        bool value = number->boolValue();
        policySetBool(settings, switches[i].inverted ? !value : value, switches[i].setting);
    }
}

// A local service: "enabled" (default true) and, when a number, "port".
NResult policyApplyService(NDictionary* protocols, const char* name, NString* enabledKey, NString* portKey,
    QVAgentSettings* settings)
{
    NSmartPtr<NString> key;
    policyKey(name, key);
    NSmartPtr<NObject> service;
    protocols->objectForKey(key, service);
    if (!service)
        return NResult { 0 };
    bool enabled = true;
    NResult result = QVAgentPolicy::readBool(service, NSTR("enabled"), true, &enabled);
    if (result.failed())
        return result;
    policySetBool(settings, enabled, enabledKey);
    NSmartPtr<NNumber> port;
    static_cast<NDictionary*>(service.get())->getNumber(NSTR("port"), port);
    if (port)
        settings->setIntForKey(port->intValue(), portKey);
    return NResult { 0 };
}

const PolicySwitch kPolicyKobaSwitches[] = {
    { "enabled", kQVAgentSettingQVP2, false, true },
    { "lock_workload_when_disconnect", kQVAgentLockScreenOnConsoleSessionDisconnect, false, false },
    { "allow_only_one_user", kQVAgentForceSingleKobaSession, false, false },
    { "allow_admin_connect_to_user_session", kQVAgentAllowAdminConnectAnyKobaSession, false, true },
    { "allow_system_session_creation", kQVAgentAllowKobaSessionCreation, false, false },
    { "allow_clipboard_synchronization", kQVAgentDisableClipboardSynchronization, true, true },
};

const PolicySwitch kPolicySecuritySwitches[] = {
    { "show_workload_controlled_remotely", kQVAgentEnableConnectionInformer, false, false },
    { "ask_user_permission_to_take_screenshot", kQVAgentAskUserOnScreenshot, false, false },
};

const PolicySwitch kPolicyAuditSwitches[] = {
    { "track_last_logged_on_users", kQVAgentTrackLastLoggedOnUser, false, false },
};

const PolicySwitch kPolicyVideoSwitches[] = {
    { "desktop_duplication_capture_enabled", kQVAgentDisableDD, true, false },
    { "opencl_acceleration_enabled", kQVAgentDisableOpenCL, true, false },
    { "hardware_h264_encode_enabled", kQVAgentDisableHWH264, true, false },
};

NResult policyApplySettings(NDictionary* policySettings, QVAgentSettings* settings)
{
    NSmartPtr<NObject> protocols;
    policySettings->objectForKey(NSTR("remote_connection_protocols"), protocols);
    if (NDictionary* protocolTable = NCast<NDictionary>(protocols)) {
        NSmartPtr<NObject> koba;
        protocolTable->objectForKey(NSTR("koba"), koba);
        if (koba) {
            NResult result = policyApplySwitches(NCast<NDictionary>(koba), kPolicyKobaSwitches,
                std::size(kPolicyKobaSwitches), settings);
            if (result.failed())
                return result;
        }
        NResult result = policyApplyService(protocolTable, "rdp", kQVAgentEnableRDP, kQVAgentRDPPort, settings);
        if (result.failed())
            return result;
        result = policyApplyService(protocolTable, "apple_screen_sharing", kQVAgentEnableVNC, kQVAgentVNCPort,
            settings);
        if (result.failed())
            return result;
    }

    NSmartPtr<NDictionary> security, audit, video;
    policySettings->getDictionary(NSTR("security_settings"), security);
    if (security)
        policyApplyPresentSwitches(security, kPolicySecuritySwitches, std::size(kPolicySecuritySwitches), settings);
    policySettings->getDictionary(NSTR("audit_settings"), audit);
    if (audit)
        policyApplyPresentSwitches(audit, kPolicyAuditSwitches, std::size(kPolicyAuditSwitches), settings);

    NSmartPtr<NObject> workload;
    policySettings->objectForKey(NSTR("workload_management"), workload);
    if (workload) {
        NDictionary* workloadTable = NCast<NDictionary>(workload);
        NSmartPtr<NObject> transfer, screenshots;
        if (workloadTable)
            workloadTable->objectForKey(NSTR("file_transfer"), transfer);
        bool enabled = false;
        if (QVAgentPolicy::readBool(transfer, NSTR("enabled"), true, &enabled).failed())
            return NResult { -1 };
        policySetBool(settings, enabled, kQVAgentSettingQVPFT);
        workloadTable->objectForKey(NSTR("screenshots_transmission"), screenshots);
        if (QVAgentPolicy::readBool(screenshots, NSTR("enabled"), false, &enabled).failed())
            return NResult { -1 };
        policySetBool(settings, enabled, kQVAgentSettingScreenshot);
    }

    policySettings->getDictionary(NSTR("remote_connection_video_settings"), video);
    if (video)
        policyApplyPresentSwitches(video, kPolicyVideoSwitches, std::size(kPolicyVideoSwitches), settings);
    return NResult { 0 };
}

} // namespace

NResult QVAgentPolicy::readBool(NObject* object, NString* key, bool fallback, bool* out)
{
    NDictionary* dictionary = NCast<NDictionary>(object);
    if (!dictionary) {
        NLog(kModule, nullptr, 3, "Failed to parse bool from dict, key %N, dict %N", key, object);
        return NResult { -1 };
    }
    NSmartPtr<NNumber> number;
    dictionary->getNumber(key, number);
    *out = number ? number->boolValue() : fallback;
    return NResult { 0 };
}

NResult QVAgentPolicy::apply(NData* data, QVAgentSettings* settings)
{
    if (!data || !settings)
        return NResult { -1 };
    NSmartPtr<NString> text;
    NString::withData(data, kNStringEncodingUTF8, text);
    if (!text)
        return NResult { -1 };
    NSmartPtr<NObject> root;
    if (NJSON::parse(text, root).failed()) {
        NLog(kModule, nullptr, 3, "Policy json parsing failed");
        return NResult { -1 };
    }
    NDictionary* document = NCast<NDictionary>(root);
    if (!document)
        return NResult { -1 };

    NSmartPtr<NString> state;
    document->getString(NSTR("state"), state);
    bool deployed = false;
    if (NIsEqual(state, NSTR("removing"))) {
        deployed = false;
    } else if (NIsEqual(state, NSTR("adding")) || NIsEqual(state, NSTR("updating"))
        || NIsEqual(state, NSTR("deployed"))) {
        deployed = true;
    } else {
        NLog(kModule, nullptr, 3, "Unknown policy deploy state %N, failing", state.get());
        return NResult { -1 };
    }
    policySetBool(settings, deployed, kQVAgentIsPolicyDeployed);

    NSmartPtr<NDictionary> subject;
    document->getDictionary(NSTR("subject"), subject);
    if (!subject) {
        NLog(kModule, nullptr, 3, "No subject in policy");
        return NResult { -1 };
    }
    NSmartPtr<NNumber> enabled;
    subject->getNumber(NSTR("enabled"), enabled);
    if (!enabled) {
        NLog(kModule, nullptr, 3, "No enabled in policy");
        return NResult { -1 };
    }
    policySetBool(settings, enabled->boolValue(), kQVAgentIsPolicyEnabled);

    NSmartPtr<NDictionary> policySettings;
    subject->getDictionary(NSTR("settings"), policySettings);
    if (!policySettings) {
        NLog(kModule, nullptr, 3, "No settings in policy");
        return NResult { -1 };
    }
    return policyApplySettings(policySettings, settings);
}
