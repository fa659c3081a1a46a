#pragma once

#include "ZuShared/text/NString.h"

// The keys of the agent's settings. The texts are what the settings store,
// the gateway and older stored records use, so they never change; the
// comment after each names its value class ("absent" in QVAgentDefaultsQC
// unless a default is given there).

// Agent state and lists.
#define kQVAgentShouldStart NSTR("kQVAgentShouldStart") // bool
#define kQVAgentACL NSTR("kQVAgentACL")                 // list of texts: trusted users
#define kQVAgentTeams NSTR("kQVAgentTeams")             // list
// An older record of local services, taken over once and never written.
#define kQVAgentServices NSTR("kQVAgentServices") // data
// An older access-code record, taken over once when no mode is stored.
#define kQVAgentSettingAC NSTR("kQVAgentSettingAC") // data

// Local services advertised beside the agent's own.
#define kQVAgentEnableVNC NSTR("enableVNC") // bool
#define kQVAgentEnableRDP NSTR("enableRDP") // bool
#define kQVAgentVNCPort NSTR("vncPort")     // number
#define kQVAgentRDPPort NSTR("rdpPort")     // number

// Permissions the gateway sees.
#define kQVAgentLocationReporting NSTR("kQVAgentLocationReporting")       // bool
#define kQVAgentSystemReporting NSTR("kQVAgentSystemReporting")           // bool
#define kQVAgentSettingSystemActions NSTR("kQVAgentSettingSystemActions") // bool
#define kQVAgentSettingRemoteConsole NSTR("kQVAgentSettingRemoteConsole") // bool
#define kQVAgentSettingScreenshot NSTR("kQVAgentSettingScreenshot")       // bool
#define kQVAgentSettingChat NSTR("kQVAgentSettingChat")                   // bool
#define kQVAgentSettingAutoUpdate NSTR("kQVAgentSettingAutoUpdate")       // bool
#define kQVAgentSettingQVP2 NSTR("kQVAgentSettingQVP2")                   // bool
#define kQVAgentSettingQVPFT NSTR("kQVAgentSettingQVPFT")                 // bool
#define kQVAgentAllowTrustedWithoutAuth NSTR("allow_trusted_without_auth") // bool

// The access code. The plain code and its hash are secrets.
#define kQVAgentAccessCodeMode NSTR("kQVAgentAccessCodeMode")                           // number
#define kQVAgentAccessCodeExpirationTimeout NSTR("kQVAgentAccessCodeExpirationTimeout") // number
#define kQVAgentAccessCodeLastUpdateTS NSTR("accessCodeLastUpdateTS")                   // number
#define kQVAgentAccessCode NSTR("kQVAgentAccessCode")                                   // text
#define kQVAgentAccessCodeHash NSTR("kQVAgentAccessCodeHash")                           // text
// Write-only: the code as Base64 text, stored under kQVAgentAccessCode.
#define kQVAgentAccessCodeCrypted NSTR("kQVAgentAccessCodeCrypted") // text

// Built-in addresses and the update check.
#define kQVAgentSettingGSURL1New NSTR("kQVAgentSettingGSURL1New")                       // text
#define kQVAgentSettingAppcastURL NSTR("kQVAgentSettingAppcastURL")                     // text
#define kQVAgentSettingManualUpdateURL NSTR("kQVAgentSettingManualUpdateURL")           // text
#define kQVAgentSettingAppcastCheckInterval NSTR("kQVAgentSettingAppcastCheckInterval") // number

// Registration with the gateway; the token is a secret.
#define kQVAgentConfigVersion NSTR("config_version") // text
#define kQVAgentConfigToken NSTR("config_token")     // text

// Proxy; the password is a secret.
#define kQVAgentProxyMode NSTR("proxy_mode")         // text: "none", "system", "http", "custom"
#define kQVAgentProxyHost NSTR("proxy_host")         // text
#define kQVAgentProxyPort NSTR("proxy_port")         // number
#define kQVAgentProxyUsername NSTR("proxy_username") // text
#define kQVAgentProxyPassword NSTR("proxy_password") // text

// Protection of the settings window; the hash is a secret.
#define kQVAgentSettingsPasswordType NSTR("settings_password_type") // text: "none", "admin", "password", "disabled"
#define kQVAgentSettingsPasswordHash NSTR("settings_password_hash") // text

// Connections.
#define kQVAgentEnableCloudConnections NSTR("enable_cloud_connections")   // bool
#define kQVAgentEnableDirectConnections NSTR("enable_direct_connections") // bool
#define kQVAgentAllowDirectKobaRC NSTR("allow_direct_koba_rc")            // bool
#define kQVAgentAllowDirectKobaFT NSTR("allow_direct_koba_ft")            // bool
#define kQVAgentAllowDirectTCP NSTR("allow_direct_tcp")                   // bool
#define kQVAgentAllowDirectUDP NSTR("allow_direct_udp")                   // bool
#define kQVAgentDirectPort NSTR("direct_port")                            // number
#define kQVAgentDirectPublishBonjour NSTR("direct_publish_bonjour")       // bool
#define kQVAgentDirectWhitelistAddrs NSTR("direct_whitelist_addrs")       // list of texts
#define kQVAgentDirectBlacklistAddrs NSTR("direct_blacklist_addrs")       // list of texts
#define kQVAgentDisableUDP NSTR("disable_udp")                            // bool
#define kQVAgentDisableLocalTCP NSTR("disable_local_tcp")                 // bool
#define kQVAgentListenUDPPorts NSTR("listen_udp_ports")                   // list of numbers
#define kQVAgentListenTCPPorts NSTR("listen_tcp_ports")                   // list of numbers
#define kQVAgentAdditionalCandidates NSTR("additional_candidates")        // list of texts
#define kQVAgentPublishBonjour NSTR("publish_bonjour")                    // bool

// Sessions.
#define kQVAgentForceSingleKobaSession NSTR("force_single_koba_session")                              // bool
#define kQVAgentKobaSessionReconnectTimeout NSTR("koba_session_reconnect_timeout")                    // number
#define kQVAgentLockScreenOnConsoleSessionDisconnect NSTR("lock_screen_on_console_session_disconnect") // bool
#define kQVAgentAllowAskForKobaOrFT NSTR("allow_ask_for_koba_or_ft")                                  // bool
#define kQVAgentAllowKobaSessionCreation NSTR("allow_koba_session_creation")                          // bool
#define kQVAgentAllowAdminConnectAnyKobaSession NSTR("allow_admin_connect_any_koba_session")          // bool

// Management.
#define kQVAgentAllowHubSettingsUpdate NSTR("allow_hub_settings_update") // bool
#define kQVAgentIsPolicyDeployed NSTR("is_policy_deployed")              // bool
#define kQVAgentIsPolicyEnabled NSTR("is_policy_enabled")                // bool
#define kQVAgentLastImportedDigest NSTR("lastImportedDigest")            // data

// Capture, encoder and application switches.
#define kQVAgentDisableOpenCL NSTR("disable_opencl")                                     // bool
#define kQVAgentDisableHWH264 NSTR("disable_hw_h264")                                    // bool
#define kQVAgentDisableDD NSTR("disable_dd")                                             // bool
#define kQVAgentDisableDemoforge NSTR("disable_demoforge")                               // bool
#define kQVAgentEnableScreenSharing NSTR("enable_screen_sharing")                        // bool
#define kQVAgentEnableConnectionInformer NSTR("enable_connection_informer")              // bool
#define kQVAgentCheckForUpdatesAutomatically NSTR("check_for_updates_automatically")     // bool
#define kQVAgentCheckOnStartupIfCADEnabled NSTR("check_on_startup_if_CAD_enabled")       // bool
#define kQVAgentHideTrayIconIfNotControlled NSTR("hide_tray_icon_if_not_controlled")     // bool
#define kQVAgentAskUserOnScreenshot NSTR("ask_user_on_screenshot")                       // bool
#define kQVAgentTrackLastLoggedOnUser NSTR("track_last_logged_on_user")                  // bool
#define kQVAgentDisableClipboardSynchronization NSTR("disable_clipboard_synchronization") // bool

// Values of kQVAgentProxyMode and kQVAgentSettingsPasswordType.
#define kQVAgentProxyModeNone NSTR("none")
#define kQVAgentProxyModeSystem NSTR("system")
#define kQVAgentProxyModeHTTP NSTR("http")
#define kQVAgentProxyModeCustom NSTR("custom")
#define kQVAgentSettingsPasswordTypePassword NSTR("password")
