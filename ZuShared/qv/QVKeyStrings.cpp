#include "ZuShared/qv/QVKeyStrings.h"

#include <cstddef>

#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/text/NLocalizedString.h"
#include "ZuShared/text/NString.h"

N_REGISTER_CLASS_NAME(QVKeyStrings);

namespace {

// How a label row is stored.
enum class QVLabelKind : uint8_t {
    Localised,
    Plain, // a port number shown as it is in every language
};

struct QVLabelRow {
    const char* key;
    const char* english;
    const char* comment;
    QVLabelKind kind = QVLabelKind::Localised;
};

#define QV_LABEL "[common] connection settings - label"
#define QV_CHOICE "[common] connection settings - choice"
#define QV_PROMPT "[common] connection settings - placeholder"
#define QV_FIELD_ERROR "[common] connection settings - field error"
#define QV_LAYOUT "[common] connection settings - keyboard layout"
#define QV_SCANNER "[common] network scanner - label"
#define QV_SCANNER_PROMPT "[common] network scanner - placeholder"
#define QV_SCANNER_ERROR "[common] network scanner - field error"
#define QV_KIOSK "[common] kiosk settings - label"

// Stored in this order; "name" appears twice (a server's name, then the
// common credentials' name) and the second row replaces the first.
const QVLabelRow kQVLabelRows[] = {
    { "connectionType", "Connection type", QV_LABEL },
    { "connectionTypeVNC", "VNC", QV_CHOICE },
    { "connectionTypeRDP", "RDP", QV_CHOICE },
    { "connectionTypeSSH", "SSH", QV_CHOICE },
    { "connectionTypeQVP", "KOBA", QV_CHOICE },
    { "connectionTypeQVPPOS", "POS server", QV_CHOICE },
    { "name", "Name", "[common] connection settings - server name label" },
    { "serverType", "VNC server type", QV_LABEL },
    { "address", "Host", QV_LABEL },
    { "port", "Port", QV_LABEL },
    { "rdp.port", "Port", QV_LABEL },
    { "serverType.auto", "Autodetect", QV_CHOICE },
    { "apple", "Screen Sharing", QV_CHOICE },
    { "ultra", "UltraVNC", QV_CHOICE },
    { "x11vnc", "x11vnc", QV_CHOICE },
    { "realvnc", "RealVNC", QV_CHOICE },
    { "serverType.vine", "Vine (OSXvnc)", QV_CHOICE },
    { "other", "Other", QV_CHOICE },
    { "generic.preferredBpp", "Color depth", QV_LABEL },
    { "generic.preferredEncodings", "Preferred encodings", QV_LABEL },
    { "hostOS", "Operating system", QV_LABEL },
    { "apple.keyboardModeSendClipboard", "Send clipboard as keystrokes", QV_LABEL },
    { "apple.qualityLevel", "Quality", QV_LABEL },
    { "apple.qualityLevelBlackAndWhite", "Black & white", QV_CHOICE },
    { "apple.qualityLevelGrayscale", "Grayscale", QV_CHOICE },
    { "apple.qualityLevelMedium", "Medium", QV_CHOICE },
    { "apple.qualityLevelHigh", "Adaptive", QV_CHOICE },
    { "apple.qualityLevelHighest", "Full", QV_CHOICE },
    { "apple.serverScalingEnabled", "Server-side scaling", QV_LABEL },
    { "hideLocalCursor", "Hide local cursor", QV_LABEL },
    { "alwaysShowCursor", "Always show cursor", QV_LABEL },
    { "apple.displayType", "Display", QV_LABEL },
    { "apple.hardwareDisplay", "Hardware display", QV_CHOICE },
    { "apple.virtualDisplay", "Virtual display", QV_CHOICE },
    { "securityType", "Type", QV_LABEL },
    { "vncPassword", "Password", QV_LABEL },
    { "apple.username", "Username", QV_LABEL },
    { "apple.password", "Password", QV_LABEL },
    { "ultra.username", "Username", QV_LABEL },
    { "ultra.password", "Password", QV_LABEL },
    { "plain.username", "Username", QV_LABEL },
    { "plain.password", "Password", QV_LABEL },
    { "errorServerName", "Enter server name.", QV_FIELD_ERROR },
    { "errorServerHost", "Enter server hostname or IP address.", QV_FIELD_ERROR },
    { "errorServerPort", "Invalid port specified", QV_FIELD_ERROR },
    { "promptPassword", "ask if needed", QV_PROMPT },
    { "promptPort", "5900", QV_PROMPT },
    { "promptPortRDP", "3389", QV_PROMPT },
    { "promptPortSSH", "22", QV_PROMPT },
    { "promptName", "Server name", QV_PROMPT },
    { "promptAddress", "Computer address", QV_PROMPT },
    { "promptAppleUsername", "macOS login", QV_PROMPT },
    { "promptApplePassword", "macOS password", QV_PROMPT },
    { "promptUltraUsername", "Windows login", QV_PROMPT },
    { "promptUltraPassword", "Windows password", QV_PROMPT },
    { "categoryUID", "Group", QV_LABEL },
    { "categories", "Groups", QV_LABEL },
    { "droid.keyboardType", "Keyboard type", QV_LABEL },
    { "droid.keyboardType.auto", "Automatic", QV_CHOICE },
    { "droid.keyboardType.software", "Software", QV_CHOICE },
    { "droid.keyboardType.hardware", "Hardware", QV_CHOICE },
    { "vnc.keyboardMode", "Keyboard mode", QV_LABEL },
    { "rdp.keyboardMode", "Keyboard mode", QV_LABEL },
    { "vnc.keyboardModeUnicode", "Unicode", QV_CHOICE },
    { "vnc.keyboardModeKeysyms", "Keysyms", QV_CHOICE },
    { "vnc.keyboardType", "Keyboard type", QV_LABEL },
    { "serverKeyboardLayout", "Server keyboard layout", QV_LABEL },
    { "ar-AR", "Arabic", QV_LAYOUT },
    { "cs-CZ", "Czech", QV_LAYOUT },
    { "da-DK", "Danish", QV_LAYOUT },
    { "de-DE", "German", QV_LAYOUT },
    { "de-CH", "German Swiss", QV_LAYOUT },
    { "gr-EL", "Greek", QV_LAYOUT },
    { "en-GB", "English (Great Britain)", QV_LAYOUT },
    { "en-IE", "English (Ireland)", QV_LAYOUT },
    { "en-US", "English (US)", QV_LAYOUT },
    { "es-ES", "Spanish", QV_LAYOUT },
    { "fi-FI", "Finnish", QV_LAYOUT },
    { "fr-BE", "Belgian", QV_LAYOUT },
    { "fr-CA", "French Canadian", QV_LAYOUT },
    { "fr-CH", "French Swiss", QV_LAYOUT },
    { "fr-FR", "French", QV_LAYOUT },
    { "he-IL", "Hebrew", QV_LAYOUT },
    { "hu-HU", "Hungarian", QV_LAYOUT },
    { "it-IT", "Italian", QV_LAYOUT },
    { "ko-KO", "Korean", QV_LAYOUT },
    { "nb-NO", "Norwegian", QV_LAYOUT },
    { "ru-RU", "Russian", QV_LAYOUT },
    { "sv-SE", "Swedish", QV_LAYOUT },
    { "tr-TR", "Turkish", QV_LAYOUT },
    { "privacy.storeThumbnail", "Store thumbnail", QV_LABEL },
    { "ssh.useTunnel", "Use SSH tunnel", QV_LABEL },
    { "ssh.tunnelHost", "SSH host", QV_LABEL },
    { "ssh.tunnelPort", "SSH port", QV_LABEL },
    { "ssh.tunnelUsername", "Username", QV_LABEL },
    { "ssh.tunnelAuthType", "Authentication", QV_LABEL },
    { "ssh.tunnelAuthType.passwordOrInteractive", "Password or keyboard-interactive", QV_CHOICE },
    { "ssh.tunnelPassword", "Password", QV_LABEL },
    { "ssh.tunnelPublicKeyPassphrase", "Passphrase", QV_LABEL },
    { "ssh.tunnelAuthType.publickey", "Public key", QV_CHOICE },
    { "ssh.tunnelPrivateKeyPathContent", "Private key", QV_LABEL },
    { "ssh.tunnelUID", "SSH tunnel", QV_LABEL },
    { "apple.activeDisplayID", "Active display", QV_LABEL },
    { "kNetScannerSubnetIface", "Network interface", QV_SCANNER },
    { "kNetScannerType", "Scan type", QV_SCANNER },
    { "kNetScannerSubnetIP", "IP address", QV_SCANNER },
    { "kNetScannerSubnetIPStart", "Start address", QV_SCANNER },
    { "kNetScannerSubnetIPEnd", "End address", QV_SCANNER },
    { "kNetScannerSubnetIPMask", "Network address", QV_SCANNER },
    { "kNetScannerSubnetMaskBits", "Mask bits", QV_SCANNER },
    { "kNetScannerSubnetScanRFB", "Scan for VNC", QV_SCANNER },
    { "kNetScannerSubnetScanSSH", "Scan for SSH", QV_SCANNER },
    { "kNetScannerSubnetScanRDP", "Scan for RDP", QV_SCANNER },
    { "kNetScannerSubnetRFBPort", "VNC port", QV_SCANNER },
    { "kNetScannerSubnetSSHPort", "SSH port", QV_SCANNER },
    { "kNetScannerSubnetRDPPort", "RDP port", QV_SCANNER },
    { "kNetScannerStoredCategoryName", "Group name", QV_SCANNER },
    { "kNetScannerKeyPromptIPStart", "start address", QV_SCANNER_PROMPT },
    { "kNetScannerKeyPromptIPEnd", "end address", QV_SCANNER_PROMPT },
    { "kNetScannerKeyPromptIP", "IP address or hostname", QV_SCANNER_PROMPT },
    { "kNetScannerKeyPromptIPMask", "network address", QV_SCANNER_PROMPT },
    { "kNetScannerKeyPromptMaskBits", "8 to 32", QV_SCANNER_PROMPT },
    { "kNetScannerErrorIP", "Enter an IP address or hostname.", QV_SCANNER_ERROR },
    { "kNetScannerErrorIPStart", "Enter the start address of the range.", QV_SCANNER_ERROR },
    { "kNetScannerErrorIPEnd", "Enter the end address of the range.", QV_SCANNER_ERROR },
    { "kNetScannerErrorIPMask", "Enter network address describing the subnet that you intend to scan.", QV_SCANNER_ERROR },
    { "kNetScannerErrorMaskBits", "The mask bits value must be in the range from 8 to 32.", QV_SCANNER_ERROR },
    { "kNetScannerErrorRFBPort", "Wrong VNC port value", QV_SCANNER_ERROR },
    { "kNetScannerErrorSSHPort", "Wrong SSH port value", QV_SCANNER_ERROR },
    { "kNetScannerErrorRDPPort", "Wrong RDP port value", QV_SCANNER_ERROR },
    { "kNetScannerErrorAMTPort", "Wrong AMT port value", QV_SCANNER_ERROR },
    { "kNetScannerErrorCategoryName", "Enter category name.", QV_SCANNER_ERROR },
    { "kNetScannerKeyPromptRFBPort", "5900", QV_SCANNER_PROMPT },
    { "kNetScannerKeyPromptSSHPort", "22", QV_SCANNER_PROMPT },
    { "kNetScannerKeyPromptRDPPort", "3389", QV_SCANNER_PROMPT },
    { "kNetScannerKeyPromptAMTPort", "16992", QV_SCANNER_PROMPT },
    { "kNetScannerKeyPromptARDPort", "3283", QV_SCANNER_PROMPT },
    { "apple.encryptionMode", "Encryption", QV_LABEL },
    { "errorSecurityType", "Select security type.", QV_FIELD_ERROR },
    { "errorSecurityTypeVncPassword", "Enter VNC password.", QV_FIELD_ERROR },
    { "errorAppleUsername", "Enter macOS login.", QV_FIELD_ERROR },
    { "errorApplePassword", "Enter macOS password.", QV_FIELD_ERROR },
    { "errorUltraUsername", "Enter Windows login.", QV_FIELD_ERROR },
    { "errorUltraPassword", "Enter Windows password.", QV_FIELD_ERROR },
    { "rdp.desktopWidth", "Width", QV_LABEL },
    { "rdp.desktopHeight", "Height", QV_LABEL },
    { "rdp.colorDepth", "Color depth", QV_LABEL },
    { "rdp.enableWallpaper", "Desktop background", QV_LABEL },
    { "rdp.enableFullWindowDrag", "Show window contents while dragging", QV_LABEL },
    { "rdp.enableMenuAnimations", "Menu and window animation", QV_LABEL },
    { "rdp.enableTheming", "Visual styles", QV_LABEL },
    { "rdp.enableCursorShadow", "Cursor shadow", QV_LABEL },
    { "rdp.enableCursorSettings", "Cursor settings", QV_LABEL },
    { "rdp.enableFontSmoothing", "Font smoothing", QV_LABEL },
    { "rdp.enableDesktopComposition", "Desktop composition", QV_LABEL },
    { "rdp.enableNSCodec", "NSCodec", QV_LABEL },
    { "rdp.enableRemoteFX", "RemoteFX", QV_LABEL },
    { "rdp.RemoteFXMode", "RemoteFX mode", QV_LABEL },
    { "rdp.enableEGFX", "Enhanced graphics (H.264)", QV_LABEL },
    { "rdp.useMultimon", "Use all monitors for the remote session", QV_LABEL },
    { "rdp.consoleSession", "Connect to console session", QV_LABEL },
    { "rdp.alternateShell", "Start program", QV_LABEL },
    { "rdp.shellWorkingDirectory", "Working directory", QV_LABEL },
    { "rdp.username", "Username", QV_LABEL },
    { "rdp.password", "Password", QV_LABEL },
    { "rdp.domain", "Domain", QV_LABEL },
    { "promptRDPDomain", "domain (optional)", QV_PROMPT },
    { "promptRDPUsername", "enter username", QV_PROMPT },
    { "promptRDPPassword", "enter password", QV_PROMPT },
    { "rdp.desktopSizeProfile", "Resolution", QV_LABEL },
    { "promptRDPDesktopWidth", "width", QV_PROMPT },
    { "promptRDPDesktopHeight", "height", QV_PROMPT },
    { "rdp.desktopSizeProfileFullscreen", "Full screen", QV_CHOICE },
    { "rdp.desktopSizeProfileCustom", "Custom", QV_CHOICE },
    { "rdp.desktopScaleProfile", "Scaling", QV_LABEL },
    { "rdp.performanceProfile", "Connection speed", QV_LABEL },
    { "rdp.performanceProfileAuto", "Autodetect", QV_CHOICE },
    { "rdp.performanceProfile3G", "3G", QV_CHOICE },
    { "rdp.performanceProfileBroadband", "Broadband", QV_CHOICE },
    { "rdp.performanceProfileLAN", "LAN", QV_CHOICE },
    { "rdp.performanceProfileCustom", "Custom", QV_CHOICE },
    { "rdp.compression", "Compression", QV_LABEL },
    { "rdp.redirectSound", "Play remote audio", QV_LABEL },
    { "rdp.redirectSoundRecording", "Record from this computer", QV_LABEL },
    { "rdp.redirectPrinters", "Printers", QV_LABEL },
    { "rdp.redirectFilesMode", "Folders", QV_LABEL },
    { "rdp.redirectDisksCustomFolderBookmark", "Shared folder", QV_LABEL },
    { "rdp.redirectDisksCustomFolder", "Shared folder", QV_LABEL },
    { "rdp.tsmfEnabled", "Multimedia redirection", QV_LABEL },
    { "rdp.remoteAppMode", "RemoteApp", QV_LABEL },
    { "rdp.remoteAppProgram", "Program", QV_LABEL },
    { "rdp.remoteAppCmdLine", "Command line", QV_LABEL },
    { "rdp.remoteAppWorkDir", "Working directory", QV_LABEL },
    { "rdpTsg.UID", "RD gateway", QV_LABEL },
    { "rdp.tsgHost", "Gateway host", QV_LABEL },
    { "rdp.tsgPort", "Gateway port", QV_LABEL },
    { "rdp.tsgDomain", "Domain", QV_LABEL },
    { "rdp.tsgUsername", "Username", QV_LABEL },
    { "rdp.tsgPassword", "Password", QV_LABEL },
    { "promptTSGPort", "443", QV_PROMPT },
    { "rdp.tsgBypassLocal", "Bypass for local addresses", QV_LABEL },
    { "rdp.tsgUseSameCredentials", "Use the same credentials as for the computer", QV_LABEL },
    { "errorRDPUsername", "Enter login.", QV_FIELD_ERROR },
    { "errorRDPPassword", "Enter password.", QV_FIELD_ERROR },
    { "name", "Name", "[common] common credentials - name label" },
    { "username", "Username", "[common] common credentials - label" },
    { "password", "Password", "[common] common credentials - label" },
    { "notes", "Notes", QV_LABEL },
    { "kQVAppSettingCursorScale", "Cursor size", "[common] viewer settings - label" },
    { "displayOnInViewer", "Show in viewer", "[common] viewer settings - label" },
    { "kQVAppSettingScrollInverted", "Invert scrolling", "[common] viewer settings - label" },
    { "kQVAppSettingMouseSensitivity", "Mouse sensitivity", "[common] viewer settings - label" },
    { "kQVAppSettingMouseScrollSensitivity", "Scroll sensitivity", "[common] viewer settings - label" },
    { "kiosk.masterPassword", "Master password", QV_KIOSK },
    { "kiosk.autoReconnect", "Reconnect automatically", QV_KIOSK },
    { "promptKioskMasterPassword", "enter master password", "[common] kiosk settings - placeholder" },
    { "kiosk.fitAndLockScreen", "Fit and lock screen", QV_KIOSK },
    { "kiosk.lockScreen", "Lock screen", QV_KIOSK },
    { "kiosk.fitScreen", "Fit screen", QV_KIOSK },
    { "kiosk.longTapForDrag", "Long tap to drag", QV_KIOSK },
    { "kiosk.threeFingerTapExit", "Three-finger tap to exit", QV_KIOSK },
    { "kiosk.dontDimScreen", "Do not dim the screen", QV_KIOSK },
    { "kiosk.keepWIFI", "Keep Wi-Fi on", QV_KIOSK },
    { "kiosk.visualizeClicks", "Show clicks", QV_KIOSK },
    { "kiosk.clickSounds", "Click sounds", QV_KIOSK },
    { "kiosk.hideMouseCursor", "Hide mouse cursor", QV_KIOSK },
    { "kiosk.lowBatteryNotifier", "Low battery warning", QV_KIOSK },
    { "kiosk.droidImmersiveMode", "Immersive mode", QV_KIOSK },
    { "kiosk.droidShowToolbar", "Show toolbar", QV_KIOSK },
    { "kiosk.iOSShowToolbar", "Show toolbar", QV_KIOSK },
    { "kiosk.askMasterPasswordForToolbar", "Ask master password for toolbar", QV_KIOSK },
    { "kiosk.magtekMode", "MagTek card reader", QV_KIOSK },
    { "kiosk.magtekProtocolString", "MagTek protocol string", QV_KIOSK },
    { "kiosk.lineaBarcodeScanMode", "Barcode scan mode", QV_KIOSK },
    { "kiosk.lineaUSBChargeCurrent", "USB charge current", QV_KIOSK },
    { "kiosk.lineaPassthroughSync", "Pass-through sync", QV_KIOSK },
    { "kiosk.lineaKioskMode", "Linea kiosk mode", QV_KIOSK },
    { "clipboard.isAutoSyncEnabled", "Synchronize clipboard automatically", QV_LABEL },
    { "agent.useAgentKind", "Use Morvane Cloud", QV_LABEL },
    { "agent.port", "Morvane Sundrell Agent port", QV_LABEL },
    { "errorAgentMachineUID", "Enter computer ID.", QV_FIELD_ERROR },
    { "promptAgentPort", "5800", QV_PROMPT },
    { "promptQVPPort", "5850", nullptr, QVLabelKind::Plain },
    { "qvp.activeDisplayID", "Active display", QV_LABEL },
    { "qvp.authType", "Authentication", QV_LABEL },
    { "qvp.port", "Port", QV_LABEL },
    { "qvp.username", "Username", QV_LABEL },
    { "promptQVPUsername", "enter username", QV_PROMPT },
    { "promptQVPPassword", "enter password", QV_PROMPT },
    { "qvp.password", "Password", QV_LABEL },
    { "qvp.qualityLevel", "Quality", QV_LABEL },
    { "qvp.qualityLevel.smooth", "Smooth", QV_CHOICE },
    { "qvp.qualityLevel.balanced", "Balanced", QV_CHOICE },
    // The third KOBA quality value is keyed under "apple.", as the
    // connection descriptions store it.
    { "apple.qualityLevel.sharp", "Sharp", QV_CHOICE },
    { "qvp.keyboardMode", "Keyboard mode", QV_LABEL },
    { "qvp.keyboardModeUnicode", "Unicode", QV_CHOICE },
    { "qvp.keyboardModeKeysyms", "Keysyms", QV_CHOICE },
};

static_assert(sizeof kQVLabelRows / sizeof kQVLabelRows[0] == 257, "the label table has 257 rows");

#undef QV_LABEL
#undef QV_CHOICE
#undef QV_PROMPT
#undef QV_FIELD_ERROR
#undef QV_LAYOUT
#undef QV_SCANNER
#undef QV_SCANNER_PROMPT
#undef QV_SCANNER_ERROR
#undef QV_KIOSK

// What a code does with a detail text from the failing component.
enum class QVDetailUse : uint8_t {
    Ignored,
    Replaces, // the detail itself when given, else the fixed text
    Appended, // the fixed text when no detail; with one, the prefix and the detail
    OnlyDetail, // the detail itself when given, else the default message
};

struct QVErrorRow {
    int32_t code;
    const char* english; // null: only the default message
    QVDetailUse detailUse = QVDetailUse::Ignored;
    const char* prefix = nullptr; // for QVDetailUse::Appended
    const char* trailer = nullptr; // appended unlocalised after a blank (a web address)
};

#define QV_ERROR_COMMENT "[common] error message"

const char kQVMacPermissionsHelp[] = "https://help.morvane.example/sundrell-agent/mac-permissions";
const char kQVRemoteDesktopUpdateArticle[] = "https://support.microsoft.com/kb/969084.";

const char kQVProxyError[] = "Proxy connection error. Please make sure your proxy configuration is correct.";
const char kQVPlanFeature[]
    = "To use this feature, apply a remote management plan that has the corresponding feature enabled to the workload.";
const char kQVNoResponse[] = "The user of the computer failed to respond in a timely manner.";
const char kQVMustChangePassword[]
    = "The credentials are right, but the password must be changed. Contact your system administrator.";
const char kQVCloudServerError[] = "Morvane Cloud server error. Please try again later.";
const char kQVInterrupted[] = "The connection was interrupted.";
const char kQVDecoderError[] = "Decoder internal error";

const QVErrorRow kQVErrorRows[] = {
    { -99993, kQVProxyError },
    { -99992, "Server error. Please try connecting again." },
    { -99991, "Your connection session has expired. Please reconnect from the console." },
    { -99990, "Unknown server error. Please reconnect from the console." },
    { -50001, kQVPlanFeature },
    { -50000, kQVPlanFeature },
    { -14058, "Connection cannot be established. Please reconnect from the console." },
    { -14056, "The workload is turned off or is not connected to the Internet" },
    { -12003, "Invalid SSL self-signed certificate" },
    { -12002, "Invalid SSL certificate common name" },
    { -12001, "Invalid SSL certificate chain" },
    { -12000, "SSL/TLS negotiation failed." },
    { -10151, "Unknown authentication error." },
    { -10150, "Failed to start Agent on the remote computer." },
    { -10149, "Video capture failed on the remote workload. Please check latest updates and graphics drivers are installed." },
    { -10148, "Connection to the Remote Desktop service cannot be established. Ensure that the service is enabled on the target workload." },
    { -10147, "Connection to the remote Screen Sharing service cannot be established. Ensure that the service is enabled on the target workload." },
    { -10146, "The user rejected the Windows UAC prompt." },
    { -10145, "Cloud connections are disabled by group policy." },
    { -10144, "The recording is empty." },
    { -10143, "The recorded session file is corrupted." },
    { -10142, "Currently, there are no available logon servers to check the user authentication.\nIf the computer is in a domain, check the availability of the domain controller." },
    { -10138, "The sessions limit was reached. There is an existing session on the remote computer." },
    { -10135, "Your session was disconnected by the user." },
    { -10133, "Display capture failed to start on the remote Mac. Verify that Morvane Sundrell Agent has the required permissions.\nSee",
        QVDetailUse::Ignored, nullptr, kQVMacPermissionsHelp },
    { -10132, "Failed to create a new session." },
    { -10131, "No suitable user session is found." },
    { -10129, "You have entered wrong authentication data too many times. Try again later." },
    { -10127, "Incompatible version" },
    { -10124, "Your file transfer request was declined." },
    { -10122, "Only trusted users are allowed to log in." },
    { -10121, "The console session is locked." },
    { -10119, "No user is logged on the computer to which you are trying to connect." },
    { -10117, "The version of Morvane Sundrell Agent on the remote computer is outdated. Update the agent to the latest version." },
    { -10116, "Video capture failed on the remote workload. Please check the latest graphics drivers are installed." },
    { -10110, "Video encoder failed" },
    { -10109, kQVNoResponse },
    { -10102, "You must be in the Trusted users list to access a computer." },
    { -10100, "Connection to the remote service cannot be established. Ensure that VNC or RDP are enabled on the computer." },
    { -10055, "Failed to connect to the Morvane Cloud servers. Your network configuration prohibits outbound connections." },
    { -10054, "Failed to connect to Morvane Cloud server. Check your Internet connection." },
    { -10053, "To connect to the version of Morvane Sundrell Agent on the remote computer, update Sundrell." },
    { -10052, "The version of Morvane Sundrell Agent on the remote computer is outdated. Update Sundrell Agent to the latest version." },
    { -10022, "Connection are disabled by team administrator." },
    { -10014, "The connection token has expired. Please try again." },
    { -10010, "Wrong computer ID or access code" },
    { -10008, "Wrong access code" },
    { -10005, "Wrong GS session" },
    { -10004, kQVCloudServerError },
    { -10003, "Morvane Cloud servers are under maintenance. Please try again later." },
    { -10002, "The computer is turned off or is not connected to the Internet." },
    { -10001, "The Morvane Cloud computer ID is incorrect." },
    { -3210, kQVMustChangePassword },
    { -3209, "Your password has expired." },
    { -3208, "Account restriction" },
    { -3207, "The account is locked." },
    { -3206, "The account is disabled." },
    { -3204, "Error during RDP connection" },
    { -3203, "Unknown Microsoft Remote Desktop component error", QVDetailUse::Replaces },
    { -3202, "The server to which you are trying to connect requires NLA authentication. If your operating system is Windows XP, you might need to explicitly enable it." },
    { -3201, "Update Microsoft Remote Desktop Control to the latest version. For more details, see",
        QVDetailUse::Ignored, nullptr, kQVRemoteDesktopUpdateArticle },
    { -3200, "Failed to initialize Microsoft Remote Desktop Control." },
    { -3102, "RAIL: file not found" },
    { -3100, "RAIL: application is not in the allowed list" },
    { -3036, "RD gateway internal error" },
    { -3035, "The RD gateway cannot connect to the target server. Check the server hostname and port." },
    { -3034, "RD gateway RPC error.", QVDetailUse::Appended, "RD gateway error: " },
    { -3033, "NAP access denied. Verify that the RD gateway connection authorization policy is correct." },
    { -3032, "RAP access denied. Verify that the RD gateway resource authorization policy is correct." },
    { -3031, "RD gateway authentication failed." },
    { -3030, "Failed to connect to the RD gateway server." },
    { -3028, "The display driver in the remote session did not report any status within the time allotted for startup." },
    { -3027, "The logon request failed because the trust relationship between this workstation and the primary domain failed." },
    { -3014, "No authority could be contacted for authentication. The domain name of the authenticating party could be wrong, the domain could be unreachable, or there might have been a trust relationship failure." },
    { -3013, "RDP TLS connection error. Check if the credentials are valid." },
    { -3012, kQVMustChangePassword },
    { -3011, "Licensing failed." },
    { -3010, "Logged out by user" },
    { -3009, "The disconnection was initiated by an administrative tool on the server running in the user's session." },
    { -3008, "The server does not accept saved user credentials and requires that the users enter their credentials for each connection." },
    { -3007, "The user cannot connect to the server due to insufficient access privileges." },
    { -3006, "The server denied the connection." },
    { -3005, "Disconnected by another connection" },
    { -3004, "The active session limit timer on the server has elapsed." },
    { -3003, "The idle session limit timer on the server has elapsed." },
    { -3002, "The disconnection was due to a forced log out initiated by an administrative tool on the server in another session." },
    { -3001, "The disconnection was initiated by an administrative tool on the server in another session." },
    { -2115, "The SSH private key is not set." },
    { -2114, "SSH key exchange failed." },
    { -2113, "SSH channel request denied" },
    { -2112, "The SSH server cannot establish a connection to the destination host." },
    { -2111, "The SSH private key file cannot be found or decrypted." },
    { -2110, "The SSH server does not support the selected authentication." },
    { -2109, "The SSH password of the selected user has expired." },
    { -2108, "SSH authentication failed." },
    { -2107, "Unverified SSH public key" },
    { -2106, "SSH negotiation failed." },
    { -2105, "SSH failed." },
    { -2072, "You were disconnected due to inactivity. You can configure the idle timeout in the application settings." },
    { -2063, kQVNoResponse },
    { -2062, "Authentication failed. Check if the common credentials are valid.", QVDetailUse::Replaces },
    { -2061, "The specified common credentials cannot be used for authentication." },
    { -2057, "Unsupported AMT authentication type" },
    { -2056, "The client is busy." },
    { -2055, "The audit log is full or locked." },
    { -2054, "Connecting to itself is prohibited." },
    { -2053, "Your screen sharing request was declined." },
    { -2052, "Wrong security type" },
    { -2051, "Too many connections" },
    { -2050, "Authentication failed. Check the validity of the credentials.", QVDetailUse::Replaces },
    { -2009, "No supported connection types" },
    { -2007, "The VNC server returned invalid data. If the problem persists, disable server scaling." },
    { -2006, "The connection was closed by the remote user." },
    { -2003, nullptr, QVDetailUse::OnlyDetail },
    { -2002, "A Remote Desktop application is open on to which you are trying to connect." },
    { -2001, "The protocol version is not supported." },
    { -2000, "Invalid VNC protocol version. Verify that the VNC server is running and the port is correct." },
    { -1503, "You cannot control your own screen." },
    { -1502, "Connection error" },
    { -1501, "Connection timeout" },
    { -1500, "The hostname cannot be resolved." },
    { -1002, kQVDecoderError },
    { -1001, "Invalid VNC server data received" },
    { -1000, "Unsupported color depth" },
    { -703, "Proxy: authentication is required" },
    { -702, "Proxy: invalid authentication type" },
    { -701, "Proxy: invalid username or password" },
    { -700, "Proxy: invalid response" },
    { -605, "No Internet connection" },
    { -601, kQVCloudServerError },
    { -503, "The file or directory already exists." },
    { -130, kQVDecoderError },
    { -112, "The network cannot be reached." },
    { -111, "The network is down." },
    { -109, kQVInterrupted },
    { -108, kQVInterrupted },
    { -107, "The host is offline." },
    { -106, "Connection reset by peer" },
    { -105, "The host cannot be reached." },
    { -104, "Connection refused" },
    { -103, kQVInterrupted },
    { -13, "Credentials are valid, but your account has authentication restrictions. Contact your system administrator." },
    { -8, "No permission" },
    { -2, "Network timeout" },
    { -1, "Unknown error", QVDetailUse::Replaces },
};

const QVErrorRow* findErrorRow(int32_t code)
{
    for (const QVErrorRow& row : kQVErrorRows) {
        if (row.code == code)
            return &row;
    }
    return nullptr;
}

void unknownErrorMessage(int32_t code, NSmartPtr<NString>& out)
{
    NSmartPtr<NString> text;
    NLocalizedString("Unknown error", QV_ERROR_COMMENT, text);
    NString::withCStringFormat(out, "%N %d", text, int(code));
}

} // namespace

QVKeyStrings::QVKeyStrings()
{
    NMutableDictionary::create(m_labels);
    m_labels->removeAllObjects();
    for (const QVLabelRow& row : kQVLabelRows) {
        NSmartPtr<NString> key;
        NString::withCString(row.key, key);
        NSmartPtr<NString> label;
        if (row.kind == QVLabelKind::Plain)
            NString::withCString(row.english, label);
        else
            NLocalizedString(row.english, row.comment, label);
        m_labels->setObjectForKey(label, key);
    }
}

QVKeyStrings::~QVKeyStrings() = default;

void QVKeyStrings::sharedInstance(NSmartPtr<QVKeyStrings>& out)
{
    NClassFactory::sharedInstanceOf(out);
}

void QVKeyStrings::labelForKey(NString* key, NSmartPtr<NString>& out)
{
    if (!key) {
        out = nullptr;
        return;
    }
    NSmartPtr<NString> label;
    m_labels->getString(key, label);
    out = label ? label.get() : key;
}

void QVKeyStrings::label(NString* key, NSmartPtr<NString>& out)
{
    NSmartPtr<QVKeyStrings> strings;
    sharedInstance(strings);
    if (!strings) {
        // Only after the class factory dropped its singletons at exit.
        out = key;
        return;
    }
    strings->labelForKey(key, out);
}

NDictionary* QVKeyStrings::labels() const
{
    return m_labels.get();
}

void QVKeyStrings::errorMessage(int32_t code, NString* detail, NSmartPtr<NString>& out)
{
    const QVErrorRow* row = findErrorRow(code);
    if (!row) {
        unknownErrorMessage(code, out);
        return;
    }
    switch (row->detailUse) {
    case QVDetailUse::Ignored:
        break;
    case QVDetailUse::Replaces:
        if (detail) {
            out = detail;
            return;
        }
        break;
    case QVDetailUse::OnlyDetail:
        if (detail) {
            out = detail;
            return;
        }
        unknownErrorMessage(code, out);
        return;
    case QVDetailUse::Appended:
        if (detail) {
            NSmartPtr<NString> prefix;
            NLocalizedString(row->prefix, QV_ERROR_COMMENT, prefix);
            prefix->stringByAppendingString(detail, out);
            return;
        }
        break;
    }
    NSmartPtr<NString> text;
    NLocalizedString(row->english, QV_ERROR_COMMENT, text);
    if (row->trailer) {
        NString::withCStringFormat(out, "%N %s", text, row->trailer);
        return;
    }
    out = text;
}

#undef QV_ERROR_COMMENT
