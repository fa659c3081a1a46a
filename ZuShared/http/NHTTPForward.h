#pragma once

// Forward declarations of the HTTP types, for headers that only point to them.
class NHTTPHeader;
class NMIMENode;
class NProxyInfo;
