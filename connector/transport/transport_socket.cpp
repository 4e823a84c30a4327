// connector/transport/transport_socket.cpp — see transport_socket.h.
#include "connector/transport/transport_socket.h"

#include <cerrno>
#include <cstdio>

#include "connector/base/connector_log.h"
#include "connector/base/process_state.h"
#include "utils/common/errno_text.h"
#include "utils/common/msg_codes.h"
#include "utils/common/sockets.h"

int openTransportSock(const OutboundSettingsRec &settings) {
  return createSock(settings.transportTimeout, settings.endToEndKeepAlive,
                    settings.disableNagleEndToEnd);
}

int connectToProxyServer(const ProxySettingsRec &proxy, const OutboundSettingsRec &settings,
                         const char *function, int failCode, const char *proxyKind) {
  // Both failure paths below go to fatalConnectorError, which the header calls fatal, so a caller
  // only ever sees a socket or the -1 of a refused connect.
  int sock = openTransportSock(settings);
  if (sock == -1) {
    logErrnoText(function, "Creating the proxy connection socket",
                 MSG_TRANSPORT_SOCKET_CREATE_FAILED);
    fatalConnectorError(MSG_TRANSPORT_SOCKET_CREATE_FAILED, function,
                        "RC Connector could not create a new socket.");
  }
  // An unset proxy host goes on as null, and fillSockAddrInet's result decides whether the host
  // counts as unknown.
  const char *host = proxy.host ? proxy.host->c_str() : nullptr;
  sockaddr_in address{};
  if (fillSockAddrInet(&address, host, proxy.port, 0, 0) == 0) {
    logErrnoText(function, "Resolving the proxy host", MSG_TRANSPORT_REMOTE_HOST_UNKNOWN);
    sock = destroySock(sock);
    fatalConnectorError(MSG_TRANSPORT_REMOTE_HOST_UNKNOWN, function,
                        "RC Connector could not determine the foreign host for a SOCKS "
                        "connection.");
  }
  if (SysResult r = connectSocket(sock, address); r.rc == -1) {
    char text[1024];
    // snprintf cuts the message at 1023 characters, so a very long host name shortens the text.
    std::snprintf(text, sizeof text,
                  "Could not connect to %s proxy server at host port: %s %d.\nPlease update the "
                  "proxy server settings and try again.",
                  proxyKind, host, proxy.port);
    // errno is set from the connect result just before logErrnoText, so the logged error is the
    // connect's and not whatever snprintf left.
    errno = r.err;
    logErrnoText(function, text, failCode);
    logConnectorError(failCode, function, text);
    // This closes the socket and returns destroySock's result, which the header gives as -1.
    return destroySock(sock);
  }
  return sock;
}
