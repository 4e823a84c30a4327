#include "connector/transport/http_proxy_client.h"

#include <cstdio>
#include <cstring>
#include <openssl/evp.h>
#include <strings.h>

#include "connector/base/connector_log.h"
#include "connector/transport/transport_socket.h"
#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"
#include "utils/common/sockets.h"

namespace {

// A proxy that keeps sending header lines without ever ending its header
// would hold the connect thread for as long as it likes; no real proxy sends
// anywhere near this much before its blank line.
constexpr size_t kMaxHeaderBytes = 64 * 1024;

// A host text goes into the request line as is: anything that could end the
// line or split its words would let it add lines of its own.
bool isRequestLineSafe(const char *host) {
  for (const char *c = host; *c != '\0'; ++c) {
    const auto ch = static_cast<unsigned char>(*c);
    if (ch <= ' ' || ch == 0x7F)
      return false;
  }
  return host[0] != '\0';
}

} // namespace

std::string encodeBase64(std::string_view data) {
  std::string out((data.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                reinterpret_cast<const unsigned char *>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string buildHProxyRequest(const ProxySettingsRec &proxy, const char *host, uint16_t port,
                               bool maskCredentials) {
  std::string request = "CONNECT ";
  request += host;
  request += ':';
  request += std::to_string(port);
  request += " HTTP/1.1\r\n";
  if (proxy.user && !proxy.user->empty()) {
    request += "Proxy-Authorization: Basic ";
    if (maskCredentials) {
      request += "****";
    } else {
      std::string credentials = *proxy.user + ':' + proxy.pwd.value_or(std::string());
      request += encodeBase64(credentials);
      explicit_bzero(credentials.data(), credentials.size());
    }
    request += "\r\n";
  }
  request += "\r\n";
  return request;
}

int sendHProxyRequestConnect(int sock, const ProxySettingsRec &proxy, const char *host,
                             uint16_t port) {
  const char *fn = "sendHProxyRequestConnect";
  if (host == nullptr)
    return destroySock(sock);
  if (!isRequestLineSafe(host)) {
    logConnectorErrorF(MSG_HPROXY_SEND_FAILED, fn,
                       "The host name [%s] cannot be sent in an HTTP proxy CONNECT request.", host);
    return destroySock(sock);
  }
  if (getDebugMode() > 9)
    logConnectorErrorF(MSG_HPROXY_REQUEST_TRACE, fn, "%s",
                       buildHProxyRequest(proxy, host, port, true).c_str());
  std::string request = buildHProxyRequest(proxy, host, port, false);
  const int sent =
      sendExact(sock, request.data(), unsigned(request.size()), fn, MSG_HPROXY_SEND_FAILED);
  explicit_bzero(request.data(), request.size());
  if (sent < int(request.size())) {
    logConnectorErrorF(MSG_HPROXY_SEND_FAILED, fn,
                       "Failure sending HTTP proxy CONNECT request.%s%s", "\r\n",
                       buildHProxyRequest(proxy, host, port, true).c_str());
    return destroySock(sock);
  }
  return sock;
}

int readHTTPLine(int sock, char *buffer, size_t size, int *endOfStream) {
  if (endOfStream != nullptr)
    *endOfStream = 0;
  if (buffer == nullptr || size == 0 || sock == -1)
    return -1;
  std::memset(buffer, 0, size);
  size_t stored = 0;
  bool cut = false;
  for (;;) {
    char c = 0;
    SysResult r = readSocket(sock, {reinterpret_cast<std::byte *>(&c), 1});
    if (r.rc == -1)
      return -1;
    if (r.rc == 0) {
      if (endOfStream != nullptr)
        *endOfStream = 1;
      return int(stored);
    }
    if (c == '\n') {
      // A CR that was dropped with the cut part of a long line is gone anyway.
      if (!cut && stored > 0 && buffer[stored - 1] == '\r')
        buffer[--stored] = '\0';
      return int(stored);
    }
    // Keep reading a line that does not fit, but drop its rest: handing the
    // rest on as a line of its own could end the header early and leave
    // header bytes in front of the TLS handshake.
    if (stored < size - 1)
      buffer[stored++] = c;
    else
      cut = true;
  }
}

int recvHProxyReply(int sock, char *buffer, size_t size) {
  const char *fn = "recvHProxyReply";
  if (buffer == nullptr || size == 0)
    return -1;
  std::memset(buffer, 0, size);
  if (readHTTPLine(sock, buffer, size) <= 0) {
    logConnectorErrorF(MSG_HPROXY_REPLY_FAILED, fn,
                       "Failure receiving HTTP proxy CONNECT response.  Response = [%s].", buffer);
    return -1;
  }
  int major = 0;
  int minor = 0;
  int status = -1;
  char reason[kHttpLineSize] = {};
  if (std::sscanf(buffer, "HTTP/%d.%d %d %1023s", &major, &minor, &status, reason) < 3) {
    logConnectorErrorF(MSG_HPROXY_REPLY_FAILED, fn, "HTTP proxy response not understood.%s[%s]",
                       "\r\n", buffer);
    return -1;
  }
  if (status != 200 || getDebugMode() > 0)
    logConnectorErrorF(MSG_HPROXY_REPLY_FAILED, fn, "HTTP proxy server response line [%s].",
                       buffer);

  char line[kHttpLineSize];
  size_t headerBytes = 0;
  int n = 0;
  int endOfStream = 0;
  while ((n = readHTTPLine(sock, line, sizeof line, &endOfStream)) > 0) {
    if (getDebugMode() > 6)
      logConnectorErrorF(MSG_HPROXY_REPLY_FAILED, fn, "HTTP proxy server response header [%s].",
                         line);
    headerBytes += size_t(n) + 2;
    if (headerBytes > kMaxHeaderBytes) {
      logConnectorErrorF(MSG_HPROXY_REPLY_FAILED, fn,
                         "HTTP proxy response header longer than %zu bytes.", kMaxHeaderBytes);
      return -1;
    }
    if (endOfStream != 0)
      break;
  }
  // A header that stops with the stream instead of a blank line is cut off;
  // taking its status as success would hand a dead socket to the handshake.
  if (n == -1 || endOfStream != 0) {
    logConnectorError(MSG_HPROXY_REPLY_FAILED, fn, "Failure receiving HTTP proxy response header.");
    return -1;
  }
  return status;
}

int negotiateHTTPOutbound(int sock, const ProxySettingsRec &proxy, const char *host,
                          uint16_t port) {
  if (sendHProxyRequestConnect(sock, proxy, host, port) == -1)
    return -1; // closed there
  char statusLine[kHttpLineSize];
  const int status = recvHProxyReply(sock, statusLine, sizeof statusLine);
  if (status >= 200 && status <= 299)
    return sock;
  return destroySock(sock);
}

int httpProxyConnect(ConnectWalkRec &walk, const char *host, uint16_t port) {
  closeSocketRef(walk.socket);
  walk.socket =
      connectToProxyServer(walk.hProxy, walk.settings, "hproxyInternalConnectToProxyServer",
                           MSG_HPROXY_PROXY_CONNECT_FAILED, "HTTP");
  if (walk.socket == -1)
    return -1;
  walk.socket = negotiateHTTPOutbound(walk.socket, walk.hProxy, host, port);
  return walk.socket;
}
