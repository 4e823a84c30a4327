// connector/transport/http_proxy_client.h — the HTTP CONNECT client of the outbound
// transport, with optional Basic proxy authorization.
//
// Owns: nothing global. The negotiation works on any connected stream
// descriptor and relies on its time-outs, as the SOCKS client does.
// Contract: the reply is read one byte at a time, so nothing after the blank
// line that ends the proxy's header is consumed: the first byte of the TLS
// handshake that follows stays in the socket. The Base64 credentials are
// never written to the log; logged requests show "Basic ****" instead.
//
//   CONNECT host:port HTTP/1.1\r\n
//   [Proxy-Authorization: Basic base64(user:pwd)\r\n]
//   \r\n
//   ->  HTTP/1.x 2xx reason\r\n  header lines\r\n  \r\n
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "connector/transport/walk_records.h"

/// Size of the buffers the reply's lines are read into.
constexpr size_t kHttpLineSize = 1024;

/// Opens a connection to the target through the walk's HTTP proxy. The result
/// (socket or -1) is also stored in walk.socket. Fatal -1201 / -1202 when no
/// socket can be made or the proxy host is unknown; -1624 when the proxy does
/// not answer.
int httpProxyConnect(ConnectWalkRec &walk, const char *host, uint16_t port);

/// CONNECT request and reply on a connected socket. Returns sock for a 2xx
/// status, else -1 (socket closed).
int negotiateHTTPOutbound(int sock, const ProxySettingsRec &proxy, const char *host, uint16_t port);

/// Sends the CONNECT request. Returns sock, or -1 (socket closed, logged
/// -1621) when it cannot be sent or the host text cannot go in a request line.
int sendHProxyRequestConnect(int sock, const ProxySettingsRec &proxy, const char *host,
                             uint16_t port);

/// Reads the status line and the header. Returns the status, or -1 (logged
/// -1622) when the reply is missing, not understood, or its header does not
/// end in a blank line. The status line is left in buffer.
int recvHProxyReply(int sock, char *buffer, size_t size);

/// Reads one line, without its CR LF, into buffer (NUL-terminated). Returns
/// its length; 0 at an empty line or at the end of the stream; -1 on a receive
/// error or bad arguments. A line longer than size - 1 is cut there and the
/// rest of it, up to its line feed, is read and dropped. *endOfStream (when
/// given) is set to 1 when the stream ended before a line feed.
int readHTTPLine(int sock, char *buffer, size_t size, int *endOfStream = nullptr);

/// The request bytes as sent; with maskCredentials the Base64 text is
/// replaced by "****", for the log.
std::string buildHProxyRequest(const ProxySettingsRec &proxy, const char *host, uint16_t port,
                               bool maskCredentials);

/// Base64 (RFC 4648 alphabet, '=' padding, no line breaks).
std::string encodeBase64(std::string_view data);
