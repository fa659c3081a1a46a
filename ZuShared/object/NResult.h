#pragma once

#include <cstdint>

// The result of an operation: 0 for success, a negative code for a failure.
struct [[nodiscard]] NResult {
    int32_t m_code = 0;

    constexpr bool ok() const { return m_code >= 0; }
    constexpr bool failed() const { return m_code < 0; }
};

// Codes of the foundation and the shared services, and those of the
// networking layer whose texts the log lines of every layer show (HTTP,
// proxies, TLS). Other layers define codes of their own; NResultText
// answers "Unknown" for those.
constexpr int32_t kNResultOK = 0;
constexpr int32_t kNResultFail = -1;
constexpr int32_t kNResultTimeout = -2;
constexpr int32_t kNResultCancelled = -3;
constexpr int32_t kNResultOverflow = -4;
constexpr int32_t kNResultInvalidArguments = -5;
constexpr int32_t kNResultIncomplete = -6;
constexpr int32_t kNResultNotImplemented = -7;
constexpr int32_t kNResultNoPermission = -8;
constexpr int32_t kNResultNotFound = -9;
constexpr int32_t kNResultInsufficientData = -10;
constexpr int32_t kNResultBadDescriptor = -14;
constexpr int32_t kNResultSocketAddressInUse = -100;
constexpr int32_t kNResultSocketInProgress = -101;
constexpr int32_t kNResultSocketEmpty = -102;
constexpr int32_t kNResultEOF = -103;
constexpr int32_t kNResultSocketConnectionRefused = -104;
constexpr int32_t kNResultSocketHostUnreachable = -105;
constexpr int32_t kNResultSocketResetByPeer = -106;
constexpr int32_t kNResultSocketHostDown = -107;
constexpr int32_t kNResultSocketNotConnected = -108;
constexpr int32_t kNResultSocketBrokenPipe = -109;
constexpr int32_t kNResultBufferFull = -110;
constexpr int32_t kNResultNetworkDown = -111;
constexpr int32_t kNResultNetworkUnreachable = -112;
constexpr int32_t kNResultAddressNotAvailable = -113;
constexpr int32_t kNResultNotSupported = -114;
constexpr int32_t kNResultNotReady = -120;
constexpr int32_t kNResultZLibError = -130;
constexpr int32_t kNResultZLibBufError = -131;
constexpr int32_t kNResultFileIOError = -500;
constexpr int32_t kNResultFileAccessDenied = -501;
constexpr int32_t kNResultFileBusy = -502;
constexpr int32_t kNResultFileExists = -503;
constexpr int32_t kNResultFileReadOnlyFS = -504;
constexpr int32_t kNResultFileInsufficientPermissions = -505;
constexpr int32_t kNResultFileNotFound = -506;
constexpr int32_t kNResultFileQuotaExceeded = -507;
constexpr int32_t kNResultFileTooLarge = -508;
constexpr int32_t kNResultFileNoSpace = -509;
constexpr int32_t kNResultServiceExists = -550;
constexpr int32_t kNResultServiceMarkedForDelete = -551;
constexpr int32_t kNResultServiceDoesNotExist = -552;
constexpr int32_t kNResultServiceAlreadyRunning = -553;
// A header line (or the whole header) longer than the HTTP parser accepts.
constexpr int32_t kNResultHTTPLineTooLong = -602;
// A Content-Length of 2^32 or more, or a negative one.
constexpr int32_t kNResultHTTPContentLengthTooLarge = -603;
constexpr int32_t kNResultHTTPNoInternetConnection = -605;
// A redirect that cannot be followed: no "Location", a decision that
// declined, or too many redirects in a row.
constexpr int32_t kNResultHTTPRedirectFailed = -606;
// A body larger than its reader takes into memory.
constexpr int32_t kNResultHTTPBodyTooLarge = -607;
// Results of the proxy handshakes.
constexpr int32_t kNResultProxyFailed = -700;          // refused, or an unexpected answer
constexpr int32_t kNResultProxyBadCredentials = -701;  // user name and password rejected
constexpr int32_t kNResultProxyInvalidAuthType = -702; // credentials offered and refused
constexpr int32_t kNResultProxyAuthRequired = -703;    // authentication demanded, none given
constexpr int32_t kNResultFBUnsupportedColorDepth = -1000;
constexpr int32_t kNResultFBInvalidMessageFormat = -1001;
constexpr int32_t kNResultFBDecoderInternalError = -1002;
constexpr int32_t kNResultRFBClientAddressResolveError = -1500;
constexpr int32_t kNResultRFBClientConnectionTimeout = -1501;
constexpr int32_t kNResultRFBClientConnectionError = -1502;
constexpr int32_t kNResultRFBClientProtocolVersionInvalid = -2000;
constexpr int32_t kNResultRFBClientProtocolVersionUnsupported = -2001;
constexpr int32_t kNResultRFBClientManagementAppOpen = -2002;
constexpr int32_t kNResultRFBClientExtendedSecurityError = -2003;
constexpr int32_t kNResultRFBClientAuthFailed = -2050;
constexpr int32_t kNResultSSHFailed = -2105;
constexpr int32_t kNResultSSHNegotiationFailed = -2106;
constexpr int32_t kNResultSSHAuthenticationFailed = -2108;
constexpr int32_t kNResultSSHFileNotFound = -2111;
constexpr int32_t kNResultGSWrongMachineUID = -10001;
constexpr int32_t kNResultGSTargetOffline = -10002;
constexpr int32_t kNResultGSNoTunnelsFromServer = -10003;
constexpr int32_t kNResultGSWrongAccessCode = -10008;
constexpr int32_t kNResultGSNoTunnelsCanBeConnected = -10055;
constexpr int32_t kNResultVideoInFailed = -10116;
constexpr int32_t kNResultIncompatibleVersion = -10127;
constexpr int32_t kNResultScreenCaptureDenied = -10133;
constexpr int32_t kNResultBadRecording = -10143;
// Results of the TLS layer.
// No certificate from the server (and anonymous not allowed); also the
// general failure of a handshake or of the context's set-up.
constexpr int32_t kNSSLErrorNoPeerCertificate = -12000;
// The chain does not verify (an X509_V_ERR code other than a self-signed leaf).
constexpr int32_t kNSSLErrorUntrusted = -12001;
// No alternative names, and the common name does not match the host.
constexpr int32_t kNSSLErrorCommonNameMismatch = -12002;
constexpr int32_t kNSSLErrorSelfSigned = -12003;
// Alternative names, none of which matches the host.
constexpr int32_t kNSSLErrorAltNameMismatch = -12004;

// The English text of a code; "Unknown" for codes without one.
const char* NResultText(int32_t code);

// Maps a POSIX errno value to a code; an unmapped value is logged and gives -1.
int32_t NResultFromErrno(int errorNumber);
int32_t NResultFromLastErrno();
// 0 when status is 0, -1 otherwise.
constexpr int32_t NResultFromStatus(int status) { return status == 0 ? 0 : -1; }
