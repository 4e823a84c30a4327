// connector/transport/transport_socket.h — the TCP socket of an outbound
// transport connection, with the settings' time-out, keep-alive and Nagle
// choice; and the connection to a proxy that the proxy clients start from.
#pragma once

#include "connector/transport/walk_records.h"

/// A new TCP socket for a transport connection, or -1.
int openTransportSock(const OutboundSettingsRec &settings);

/// A new TCP connection to the proxy. Socket creation
/// and an unknown proxy host are fatal (-1201, -1202, under `function`); a
/// refused or silent proxy is logged as failCode ("Could not connect to
/// <proxyKind> proxy server at host port: ...") and gives -1.
int connectToProxyServer(const ProxySettingsRec &proxy, const OutboundSettingsRec &settings,
                         const char *function, int failCode, const char *proxyKind);
