// connector/transport/socks_client.h — the SOCKS client of the outbound transport: V5
// with or without user name and password, and V4 when V5 fails.
//
// Owns: nothing global. The negotiation functions work on any connected
// stream descriptor and rely on its receive and send time-outs (the transport
// sockets carry transportTimeout), so a silent proxy ends the attempt.
// Contract: every negotiate... function returns the socket when the proxy
// granted the connection, else -1; on -1 it has closed the socket exactly
// once, and the caller must not touch it again. Each SOCKS message goes out
// in one write: some proxies refuse a request split over several segments.
// Replies are read to their exact length, so the first byte the target sends
// after the proxy's reply is still in the socket. Passwords are never logged.
//
//   V5:  05 02 00 02            ->  05 mm             (mm: chosen method)
//        [01 ul user pl pwd     ->  01 ss]            (only for method 02)
//        05 01 00 at addr pp    ->  05 rc 00 at addr pp
//   V4:  04 01 pp a.b.c.d id 00 ->  vn cd pp a.b.c.d  (cd 5A: granted)
#pragma once

#include <cstdint>
#include <vector>

#include "connector/transport/walk_records.h"

/// Opens a connection to the target through the walk's SOCKS proxy: V5 first,
/// then V4 on a new connection after any V5 failure that is not fatal. The
/// result (socket or -1) is also stored in walk.socket. Ends the process when
/// no socket can be made, the proxy host is unknown, or the proxy rejects the
/// user name and password.
int socksConnect(ConnectWalkRec &walk, const char *host, uint16_t port);

/// A new TCP connection to the walk's SOCKS proxy, stored in walk.socket;
/// -1 (logged -1604) when the proxy does not answer. Fatal -1201 / -1202 as
/// for socksConnect.
int socksInternalConnectToProxyServer(ConnectWalkRec &walk);

/// SOCKS V5 on a connected socket: greeting, optional user name and password,
/// CONNECT to host:port. Returns sock or -1 (closed).
int negotiateV5Outbound(int sock, const ProxySettingsRec &socks, const char *host, uint16_t port);

/// The user name and password exchange after the proxy chose method 02.
/// Returns sock, or -1 (closed, logged -1606 or -1607). A rejection by the
/// proxy is fatal -1606.
int negotiateUserPwdAuth(int sock, const ProxySettingsRec &socks);

/// SOCKS V4 on a connected socket; the target is resolved here. Returns sock
/// or -1 (closed).
int negotiateV4Outbound(int sock, const ProxySettingsRec &socks, const char *host, uint16_t port);

/// Appends the V5 address of host to out: type 03 and the name (cut to 255
/// characters) when it holds a letter, else type 01 and the dotted address.
/// Returns 1; 0 for a null or empty host (nothing logged); -1 for an address
/// that is not a usable dotted address (logged -1608).
int fillInSocksAddr(const char *host, std::vector<uint8_t> &out);
