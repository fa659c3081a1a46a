#pragma once

// Forward declarations of the HTTP types, for headers that only point to them.
class NHTTPHeader;
class NHTTPRequest;
class NHTTPResponse;
class NMIMENode;
class NProxyInfo;
class NString;
class NURL;
