#include "ZuShared/qv/QVKeyStrings.h"

#include <gtest/gtest.h>

#include <string>

#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/text/NString.h"

namespace {

// Every key of the label table, in the order the table is built.
const char* const kAllLabelKeys[] = {
    "connectionType", "connectionTypeVNC", "connectionTypeRDP", "connectionTypeSSH",
    "connectionTypeQVP", "connectionTypeQVPPOS", "name", "serverType",
    "address", "port", "rdp.port", "serverType.auto",
    "apple", "ultra", "x11vnc", "realvnc",
    "serverType.vine", "other", "generic.preferredBpp", "generic.preferredEncodings",
    "hostOS", "apple.keyboardModeSendClipboard", "apple.qualityLevel", "apple.qualityLevelBlackAndWhite",
    "apple.qualityLevelGrayscale", "apple.qualityLevelMedium", "apple.qualityLevelHigh", "apple.qualityLevelHighest",
    "apple.serverScalingEnabled", "hideLocalCursor", "alwaysShowCursor", "apple.displayType",
    "apple.hardwareDisplay", "apple.virtualDisplay", "securityType", "vncPassword",
    "apple.username", "apple.password", "ultra.username", "ultra.password",
    "plain.username", "plain.password", "errorServerName", "errorServerHost",
    "errorServerPort", "promptPassword", "promptPort", "promptPortRDP",
    "promptPortSSH", "promptName", "promptAddress", "promptAppleUsername",
    "promptApplePassword", "promptUltraUsername", "promptUltraPassword", "categoryUID",
    "categories", "droid.keyboardType", "droid.keyboardType.auto", "droid.keyboardType.software",
    "droid.keyboardType.hardware", "vnc.keyboardMode", "rdp.keyboardMode", "vnc.keyboardModeUnicode",
    "vnc.keyboardModeKeysyms", "vnc.keyboardType", "serverKeyboardLayout", "ar-AR",
    "cs-CZ", "da-DK", "de-DE", "de-CH",
    "gr-EL", "en-GB", "en-IE", "en-US",
    "es-ES", "fi-FI", "fr-BE", "fr-CA",
    "fr-CH", "fr-FR", "he-IL", "hu-HU",
    "it-IT", "ko-KO", "nb-NO", "ru-RU",
    "sv-SE", "tr-TR", "privacy.storeThumbnail", "ssh.useTunnel",
    "ssh.tunnelHost", "ssh.tunnelPort", "ssh.tunnelUsername", "ssh.tunnelAuthType",
    "ssh.tunnelAuthType.passwordOrInteractive", "ssh.tunnelPassword", "ssh.tunnelPublicKeyPassphrase", "ssh.tunnelAuthType.publickey",
    "ssh.tunnelPrivateKeyPathContent", "ssh.tunnelUID", "apple.activeDisplayID", "kNetScannerSubnetIface",
    "kNetScannerType", "kNetScannerSubnetIP", "kNetScannerSubnetIPStart", "kNetScannerSubnetIPEnd",
    "kNetScannerSubnetIPMask", "kNetScannerSubnetMaskBits", "kNetScannerSubnetScanRFB", "kNetScannerSubnetScanSSH",
    "kNetScannerSubnetScanRDP", "kNetScannerSubnetRFBPort", "kNetScannerSubnetSSHPort", "kNetScannerSubnetRDPPort",
    "kNetScannerStoredCategoryName", "kNetScannerKeyPromptIPStart", "kNetScannerKeyPromptIPEnd", "kNetScannerKeyPromptIP",
    "kNetScannerKeyPromptIPMask", "kNetScannerKeyPromptMaskBits", "kNetScannerErrorIP", "kNetScannerErrorIPStart",
    "kNetScannerErrorIPEnd", "kNetScannerErrorIPMask", "kNetScannerErrorMaskBits", "kNetScannerErrorRFBPort",
    "kNetScannerErrorSSHPort", "kNetScannerErrorRDPPort", "kNetScannerErrorAMTPort", "kNetScannerErrorCategoryName",
    "kNetScannerKeyPromptRFBPort", "kNetScannerKeyPromptSSHPort", "kNetScannerKeyPromptRDPPort", "kNetScannerKeyPromptAMTPort",
    "kNetScannerKeyPromptARDPort", "apple.encryptionMode", "errorSecurityType", "errorSecurityTypeVncPassword",
    "errorAppleUsername", "errorApplePassword", "errorUltraUsername", "errorUltraPassword",
    "rdp.desktopWidth", "rdp.desktopHeight", "rdp.colorDepth", "rdp.enableWallpaper",
    "rdp.enableFullWindowDrag", "rdp.enableMenuAnimations", "rdp.enableTheming", "rdp.enableCursorShadow",
    "rdp.enableCursorSettings", "rdp.enableFontSmoothing", "rdp.enableDesktopComposition", "rdp.enableNSCodec",
    "rdp.enableRemoteFX", "rdp.RemoteFXMode", "rdp.enableEGFX", "rdp.useMultimon",
    "rdp.consoleSession", "rdp.alternateShell", "rdp.shellWorkingDirectory", "rdp.username",
    "rdp.password", "rdp.domain", "promptRDPDomain", "promptRDPUsername",
    "promptRDPPassword", "rdp.desktopSizeProfile", "promptRDPDesktopWidth", "promptRDPDesktopHeight",
    "rdp.desktopSizeProfileFullscreen", "rdp.desktopSizeProfileCustom", "rdp.desktopScaleProfile", "rdp.performanceProfile",
    "rdp.performanceProfileAuto", "rdp.performanceProfile3G", "rdp.performanceProfileBroadband", "rdp.performanceProfileLAN",
    "rdp.performanceProfileCustom", "rdp.compression", "rdp.redirectSound", "rdp.redirectSoundRecording",
    "rdp.redirectPrinters", "rdp.redirectFilesMode", "rdp.redirectDisksCustomFolderBookmark", "rdp.redirectDisksCustomFolder",
    "rdp.tsmfEnabled", "rdp.remoteAppMode", "rdp.remoteAppProgram", "rdp.remoteAppCmdLine",
    "rdp.remoteAppWorkDir", "rdpTsg.UID", "rdp.tsgHost", "rdp.tsgPort",
    "rdp.tsgDomain", "rdp.tsgUsername", "rdp.tsgPassword", "promptTSGPort",
    "rdp.tsgBypassLocal", "rdp.tsgUseSameCredentials", "errorRDPUsername", "errorRDPPassword",
    "name", "username", "password", "notes",
    "kQVAppSettingCursorScale", "displayOnInViewer", "kQVAppSettingScrollInverted", "kQVAppSettingMouseSensitivity",
    "kQVAppSettingMouseScrollSensitivity", "kiosk.masterPassword", "kiosk.autoReconnect", "promptKioskMasterPassword",
    "kiosk.fitAndLockScreen", "kiosk.lockScreen", "kiosk.fitScreen", "kiosk.longTapForDrag",
    "kiosk.threeFingerTapExit", "kiosk.dontDimScreen", "kiosk.keepWIFI", "kiosk.visualizeClicks",
    "kiosk.clickSounds", "kiosk.hideMouseCursor", "kiosk.lowBatteryNotifier", "kiosk.droidImmersiveMode",
    "kiosk.droidShowToolbar", "kiosk.iOSShowToolbar", "kiosk.askMasterPasswordForToolbar", "kiosk.magtekMode",
    "kiosk.magtekProtocolString", "kiosk.lineaBarcodeScanMode", "kiosk.lineaUSBChargeCurrent", "kiosk.lineaPassthroughSync",
    "kiosk.lineaKioskMode", "clipboard.isAutoSyncEnabled", "agent.useAgentKind", "agent.port",
    "errorAgentMachineUID", "promptAgentPort", "promptQVPPort", "qvp.activeDisplayID",
    "qvp.authType", "qvp.port", "qvp.username", "promptQVPUsername",
    "promptQVPPassword", "qvp.password", "qvp.qualityLevel", "qvp.qualityLevel.smooth",
    "qvp.qualityLevel.balanced", "apple.qualityLevel.sharp", "qvp.keyboardMode", "qvp.keyboardModeUnicode",
    "qvp.keyboardModeKeysyms",
};

// Every code that has a message of its own.
const int32_t kCodesWithMessages[] = {
    -99993, -99992, -99991, -99990, -50001, -50000, -14058, -14056, -12003, -12002,
    -12001, -12000, -10151, -10150, -10149, -10148, -10147, -10146, -10145, -10144,
    -10143, -10142, -10138, -10135, -10133, -10132, -10131, -10129, -10127, -10124,
    -10122, -10121, -10119, -10117, -10116, -10110, -10109, -10102, -10100, -10055,
    -10054, -10053, -10052, -10022, -10014, -10010, -10008, -10005, -10004, -10003,
    -10002, -10001, -3210, -3209, -3208, -3207, -3206, -3204, -3203, -3202,
    -3201, -3200, -3102, -3100, -3036, -3035, -3034, -3033, -3032, -3031,
    -3030, -3028, -3027, -3014, -3013, -3012, -3011, -3010, -3009, -3008,
    -3007, -3006, -3005, -3004, -3003, -3002, -3001, -2115, -2114, -2113,
    -2112, -2111, -2110, -2109, -2108, -2107, -2106, -2105, -2072, -2063,
    -2062, -2061, -2057, -2056, -2055, -2054, -2053, -2052, -2051, -2050,
    -2009, -2007, -2006, -2003, -2002, -2001, -2000, -1503, -1502, -1501,
    -1500, -1002, -1001, -1000, -703, -702, -701, -700, -605, -601,
    -503, -130, -112, -111, -109, -108, -107, -106, -105, -104,
    -103, -13, -8, -2, -1,
};

std::string text(NString* string)
{
    return string ? string->stdString() : std::string("(null)");
}

std::string labelOf(const char* key)
{
    NSmartPtr<NString> keyString;
    NString::withCString(key, keyString);
    NSmartPtr<NString> label;
    QVKeyStrings::label(keyString, label);
    return text(label);
}

std::string messageOf(int32_t code, NString* detail = nullptr)
{
    NSmartPtr<NString> message;
    QVKeyStrings::errorMessage(code, detail, message);
    return text(message);
}

TEST(QVKeyStrings, SharedInstanceIsOneObject)
{
    NSmartPtr<QVKeyStrings> first;
    NSmartPtr<QVKeyStrings> second;
    QVKeyStrings::sharedInstance(first);
    QVKeyStrings::sharedInstance(second);
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), second.get());
}

TEST(QVKeyStrings, TableHoldsEveryKeyOnce)
{
    static_assert(sizeof kAllLabelKeys / sizeof kAllLabelKeys[0] == 257);
    NSmartPtr<QVKeyStrings> strings;
    QVKeyStrings::sharedInstance(strings);
    ASSERT_TRUE(strings);
    // "name" is listed twice and stored once.
    EXPECT_EQ(strings->labels()->count(), 256u);
    for (const char* key : kAllLabelKeys) {
        SCOPED_TRACE(key);
        NSmartPtr<NString> keyString;
        NString::withCString(key, keyString);
        NSmartPtr<NString> label;
        strings->labels()->getString(keyString, label);
        ASSERT_TRUE(label);
        EXPECT_GT(label->length(), 0u);
    }
}

TEST(QVKeyStrings, Labels)
{
    struct Case {
        const char* key;
        const char* label;
    };
    const Case cases[] = {
        { "apple.qualityLevelHigh", "Adaptive" },
        { "name", "Name" },
        { "promptQVPPort", "5850" },
        { "connectionTypeQVP", "KOBA" },
        { "apple.qualityLevel.sharp", "Sharp" },
        { "gr-EL", "Greek" },
        { "ko-KO", "Korean" },
        { "serverType", "VNC server type" },
        { "address", "Host" },
        { "rdp.enableEGFX", "Enhanced graphics (H.264)" },
        { "serverType.vine", "Vine (OSXvnc)" },
        { "apple.qualityLevelBlackAndWhite", "Black & white" },
        { "kNetScannerKeyPromptAMTPort", "16992" },
        { "promptRDPDomain", "domain (optional)" },
        { "kNetScannerErrorMaskBits", "The mask bits value must be in the range from 8 to 32." },
        { "errorServerPort", "Invalid port specified" },
        { "agent.useAgentKind", "Use Morvane Cloud" },
        { "agent.port", "Morvane Sundrell Agent port" },
        { "plain.password", "Password" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(labelOf(c.key), c.label);
    }
}

TEST(QVKeyStrings, UnknownKeyComesBackUnchanged)
{
    NSmartPtr<NString> key;
    NString::withCString("no.such.key", key);
    NSmartPtr<NString> label;
    QVKeyStrings::label(key, label);
    EXPECT_EQ(label.get(), key.get());
    // Lookups are by text, not by the key object.
    EXPECT_EQ(labelOf("x11vnc"), "x11vnc");
    QVKeyStrings::label(nullptr, label);
    EXPECT_FALSE(label);
}

TEST(QVKeyStringsErrorMessage, FixedSentences)
{
    struct Case {
        int32_t code;
        const char* message;
    };
    const Case cases[] = {
        { -10008, "Wrong access code" },
        { -10010, "Wrong computer ID or access code" },
        { -10135, "Your session was disconnected by the user." },
        { -10109, "The user of the computer failed to respond in a timely manner." },
        { -2063, "The user of the computer failed to respond in a timely manner." },
        { -1500, "The hostname cannot be resolved." },
        { -703, "Proxy: authentication is required" },
        { -702, "Proxy: invalid authentication type" },
        { -701, "Proxy: invalid username or password" },
        { -700, "Proxy: invalid response" },
        { -99993, "Proxy connection error. Please make sure your proxy configuration is correct." },
        { -3012, "The credentials are right, but the password must be changed. Contact your system administrator." },
        { -3210, "The credentials are right, but the password must be changed. Contact your system administrator." },
        { -103, "The connection was interrupted." },
        { -130, "Decoder internal error" },
        { -10022, "Connection are disabled by team administrator." },
        { -10142, "Currently, there are no available logon servers to check the user authentication.\n"
                  "If the computer is in a domain, check the availability of the domain controller." },
        { -1, "Unknown error" },
        { -3034, "RD gateway RPC error." },
        { -2050, "Authentication failed. Check the validity of the credentials." },
        { -2062, "Authentication failed. Check if the common credentials are valid." },
        { -3203, "Unknown Microsoft Remote Desktop component error" },
        { -2003, "Unknown error -2003" },
        { -4, "Unknown error -4" },
        { 0, "Unknown error 0" },
        { 12, "Unknown error 12" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(messageOf(c.code), c.message);
    }
}

TEST(QVKeyStringsErrorMessage, EveryListedCodeHasItsOwnMessage)
{
    for (int32_t code : kCodesWithMessages) {
        SCOPED_TRACE(code);
        std::string message = messageOf(code);
        if (code == -2003)
            continue; // only a detail gives it a text of its own
        EXPECT_EQ(message.find("Unknown error "), std::string::npos);
    }
}

TEST(QVKeyStringsErrorMessage, Details)
{
    NSmartPtr<NString> detail;
    NString::withCString("component says no", detail);
    // These codes answer the detail object itself.
    for (int32_t code : { -1, -2003, -2050, -2062, -3203 }) {
        SCOPED_TRACE(code);
        NSmartPtr<NString> message;
        QVKeyStrings::errorMessage(code, detail, message);
        EXPECT_EQ(message.get(), detail.get());
    }
    EXPECT_EQ(messageOf(-3034, detail), "RD gateway error: component says no");
    // Every other code ignores a detail.
    EXPECT_EQ(messageOf(-10008, detail), "Wrong access code");
    EXPECT_EQ(messageOf(-4, detail), "Unknown error -4");
}

TEST(QVKeyStringsErrorMessage, SentencesWithAWebAddress)
{
    std::string capture = messageOf(-10133);
    EXPECT_EQ(capture.rfind("Display capture failed to start on the remote Mac. Verify that Morvane Sundrell Agent has "
                            "the required permissions.\nSee https://", 0),
        0u);
    std::string update = messageOf(-3201);
    EXPECT_EQ(update.rfind("Update Microsoft Remote Desktop Control to the latest version. For more details, see https://", 0), 0u);
    EXPECT_EQ(update.back(), '.');
}

} // namespace
