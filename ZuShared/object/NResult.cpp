#include "ZuShared/object/NResult.h"

#include <cerrno>
#include <cstring>

#include "ZuShared/system/NLog.h"

#define kModule "NResultPosix"

const char* NResultText(int32_t code)
{
    switch (code) {
    case kNResultOK:
        return "OK";
    case kNResultFail:
        return "Fail";
    case kNResultTimeout:
        return "Timeout";
    case kNResultCancelled:
        return "Cancelled";
    case kNResultOverflow:
        return "Overflow";
    case kNResultInvalidArguments:
        return "Invalid arguments";
    case kNResultIncomplete:
        return "Incomlete";
    case kNResultNotImplemented:
        return "Not implemented";
    case kNResultNoPermission:
        return "No permission";
    case kNResultNotFound:
        return "Not found";
    case kNResultInsufficientData:
        return "Insufficient data";
    case kNResultSocketAddressInUse:
        return "Socket: Address in use";
    case kNResultSocketInProgress:
        return "Socket: In progress";
    case kNResultSocketEmpty:
        return "Socket: Empty";
    case kNResultEOF:
        return "EOF";
    case kNResultSocketConnectionRefused:
        return "Socket: connection refused";
    case kNResultSocketHostUnreachable:
        return "Socket: host unreachable";
    case kNResultSocketResetByPeer:
        return "Socket: reset by peer";
    case kNResultSocketHostDown:
        return "Socket: Host is down";
    case kNResultBufferFull:
        return "Buffer full";
    case kNResultNotReady:
        return "Not ready";
    case kNResultZLibError:
        return "ZLib error";
    case kNResultZLibBufError:
        return "Zlib buf error";
    case kNResultFileIOError:
        return "File: I/O error";
    case kNResultFileAccessDenied:
        return "File: access denied";
    case kNResultFileBusy:
        return "File: busy";
    case kNResultFileExists:
        return "File: exists";
    case kNResultFileReadOnlyFS:
        return "File: readonlyfs";
    case kNResultFileInsufficientPermissions:
        return "File: insufficient permissions";
    case kNResultFileNotFound:
        return "File: no such file or directory";
    case kNResultServiceExists:
        return "Service: exists";
    case kNResultServiceMarkedForDelete:
        return "Service: marked for delete";
    case kNResultServiceDoesNotExist:
        return "Service: does not exist";
    case kNResultServiceAlreadyRunning:
        return "Service: already running";
    case kNResultHTTPLineTooLong:
        return "HTTP: header line too long";
    case kNResultHTTPContentLengthTooLarge:
        return "HTTP: Content-Length too large";
    case kNResultHTTPNoInternetConnection:
        return "HTTP: no internet connection";
    case kNResultHTTPRedirectFailed:
        return "HTTP: redirect failed";
    case kNResultHTTPBodyTooLarge:
        return "HTTP: body too large";
    case kNResultProxyFailed:
        return "Proxy: failed";
    case kNResultProxyBadCredentials:
        return "Proxy: bad credentials";
    case kNResultProxyInvalidAuthType:
        return "Proxy: credentials refused";
    case kNResultProxyAuthRequired:
        return "Proxy: authentication required";
    case kNResultFBUnsupportedColorDepth:
        return "FB: unsupported color depth";
    case kNResultFBInvalidMessageFormat:
        return "FB: invalid message format";
    case kNResultFBDecoderInternalError:
        return "FB: decoder internal error";
    case kNResultRFBClientAddressResolveError:
        return "RFBClient: address resolve error";
    case kNResultRFBClientConnectionTimeout:
        return "RFBClient: connection timeout error";
    case kNResultRFBClientConnectionError:
        return "RFBClient: connection error";
    case kNResultRFBClientProtocolVersionInvalid:
        return "RFBClient: protocol version string invalid";
    case kNResultRFBClientProtocolVersionUnsupported:
        return "RFBClient: protocol version unsupported";
    case kNResultRFBClientManagementAppOpen:
        return "RFBClient: management application is open";
    case kNResultRFBClientExtendedSecurityError:
        return "RFBClient: extended security error";
    case kNResultRFBClientAuthFailed:
        return "RFBClient: auth failed";
    case kNResultSSHFailed:
        return "SSH: failed";
    case kNResultSSHNegotiationFailed:
        return "SSH: negotiation failed";
    case kNResultSSHAuthenticationFailed:
        return "SSH: authentication failed";
    case kNResultSSHFileNotFound:
        return "SSH: file not found";
    case kNResultGSWrongMachineUID:
        return "GS: wrong machineuid";
    case kNResultGSTargetOffline:
        return "GS: target is offline";
    case kNResultGSNoTunnelsFromServer:
        return "GS: no tunnels from server";
    case kNResultGSWrongAccessCode:
        return "GS: wrong access code";
    case kNResultGSNoTunnelsCanBeConnected:
        return "GS: no tunnels can be connected";
    case kNSSLErrorNoPeerCertificate:
        return "SSL: negotiation failed";
    case kNSSLErrorUntrusted:
        return "SSL: certificate chain not trusted";
    case kNSSLErrorCommonNameMismatch:
        return "SSL: certificate common name does not match the host";
    case kNSSLErrorSelfSigned:
        return "SSL: self-signed certificate";
    case kNSSLErrorAltNameMismatch:
        return "SSL: no certificate name matches the host";
    default:
        return "Unknown";
    }
}

int32_t NResultFromErrno(int errorNumber)
{
    switch (errorNumber) {
    case EPERM:
        return kNResultNoPermission;
    case ENOENT:
        return kNResultFileNotFound;
    case EIO:
        return kNResultFileIOError;
    case EBADF:
        return kNResultBadDescriptor;
    case EACCES:
        return kNResultFileAccessDenied;
    case EBUSY:
        return kNResultFileBusy;
    case EEXIST:
        return kNResultFileExists;
    case EFBIG:
        return kNResultFileTooLarge;
    case ENOSPC:
        return kNResultFileNoSpace;
    case EROFS:
        return kNResultFileReadOnlyFS;
    case EPIPE:
        return kNResultSocketBrokenPipe;
    case EDQUOT:
        return kNResultFileQuotaExceeded;
    case EOPNOTSUPP:
        return kNResultNotSupported;
    case EINPROGRESS:
        return kNResultSocketInProgress;
    case EADDRINUSE:
        return kNResultSocketAddressInUse;
    case EADDRNOTAVAIL:
        return kNResultAddressNotAvailable;
    case ENETDOWN:
        return kNResultNetworkDown;
    case ENETUNREACH:
        return kNResultNetworkUnreachable;
    case ECONNRESET:
        return kNResultSocketResetByPeer;
    case ENOBUFS:
        return kNResultBufferFull;
    case ENOTCONN:
        return kNResultSocketNotConnected;
    case ETIMEDOUT:
        return kNResultTimeout;
    case ECONNREFUSED:
        return kNResultSocketConnectionRefused;
    case EHOSTDOWN:
        return kNResultSocketHostDown;
    case EHOSTUNREACH:
        return kNResultSocketHostUnreachable;
    default:
        break;
    }
    char buffer[128];
    const char* text = strerror_r(errorNumber, buffer, sizeof buffer);
    NLog(kModule, nullptr, 3, "errno %d %s", errorNumber, text);
    return kNResultFail;
}

int32_t NResultFromLastErrno()
{
    return NResultFromErrno(errno);
}
