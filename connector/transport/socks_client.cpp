/*
 * Opens a connection to a target through a SOCKS proxy. socksConnect connects to the proxy and
 * tries a V5 exchange; when that yields no socket, it connects to the proxy again and tries V4.
 * The V5 path offers no authentication and user/password, authenticates when the proxy picks the
 * latter, sends a connect request with the target encoded by fillInSocksAddr, and consumes the
 * whole reply. Every message is sent and received at exact lengths through sendToProxy and
 * recvFromProxy, and callers treat any result of 0 or less as failure. Each negotiate function
 * either hands back the granted socket or closes it, so walk.socket stays its only owner.
 */
#include "connector/transport/socks_client.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <string>

#include "connector/base/connector_log.h"
#include "connector/base/process_state.h"
#include "connector/transport/transport_socket.h"
#include "utils/common/msg_codes.h"
#include "utils/common/sockets.h"

namespace {

constexpr uint8_t kSocksV5 = 0x05;
constexpr uint8_t kSocksV4 = 0x04;
constexpr uint8_t kCmdConnect = 0x01;
constexpr uint8_t kMethodNone = 0x00;
constexpr uint8_t kMethodGssapi = 0x01;
constexpr uint8_t kMethodUserPwd = 0x02;
constexpr uint8_t kMethodNoneAcceptable = 0xFF;
// What a V4-only proxy answers to a V5 greeting ("request rejected"): ask it
// again in V4, without an error entry for the V5 attempt.
constexpr uint8_t kV4Rejected = 0x5B;
constexpr uint8_t kV4Granted = 0x5A;
constexpr uint8_t kAddrIPv4 = 0x01;
constexpr uint8_t kAddrName = 0x03;
constexpr uint8_t kAddrIPv6 = 0x04;
// V5 length fields are single bytes, so host names, user names and passwords are cut to 255 bytes.
constexpr size_t kMaxSocksText = 255;
// The V4 user id is cut to this many bytes before its terminating zero is appended.
constexpr size_t kMaxV4UserId = 254;

// A receive that ends because the proxy closed is logged here: recvExact
// itself reports only failed calls, and a proxy that hangs up in the middle
// of a reply deserves an entry of its own.
int recvFromProxy(int sock, void *buffer, int length, const char *function) {
  int n = recvExact(sock, buffer, length, function, MSG_SOCKS_RECV_FAILED);
  if (n == 0)
    logConnectorErrorF(MSG_SOCKS_RECV_FAILED, function,
                       "The SOCKS proxy closed the connection before its reply was complete.");
  return n;
}

int sendToProxy(int sock, const std::vector<uint8_t> &message, const char *function) {
  return sendExact(sock, message.data(), unsigned(message.size()), function, MSG_SOCKS_SEND_FAILED);
}

int sendSOCKSV5AcceptMethods(int sock) {
  // The greeting is the version, a method count of 2, then the two methods. GSSAPI is not offered,
  // so a proxy that selects it is refused below.
  const std::vector<uint8_t> greeting{kSocksV5, 2, kMethodNone, kMethodUserPwd};
  return sendToProxy(sock, greeting, "sendSOCKSV5AcceptMethods");
}

int recvSOCKSV5SelectMethod(int sock, uint8_t reply[2]) {
  return recvFromProxy(sock, reply, 2, "recvSOCKSV5SelectMethod");
}

int sendSOCKSV5UsrPwdAuthRequest(int sock, const std::string &user, const std::string &pwd) {
  // Sub-negotiation version 1, then the user and password, each prefixed with its length. The
  // lengths fit a byte because negotiateUserPwdAuth cut both to 255. Example: user "ab" and
  // password "xyz" give 01 02 'a' 'b' 03 'x' 'y' 'z'.
  std::vector<uint8_t> request{0x01, uint8_t(user.size())};
  request.insert(request.end(), user.begin(), user.end());
  request.push_back(uint8_t(pwd.size()));
  request.insert(request.end(), pwd.begin(), pwd.end());
  int n = sendToProxy(sock, request, "sendSOCKSV5UsrPwdAuthRequest");
  // The request holds the password: leave no copy in freed memory.
  explicit_bzero(request.data(), request.size());
  return n;
}

int recvSOCKSV5UsrPwdAuthReply(int sock, uint8_t reply[2]) {
  return recvFromProxy(sock, reply, 2, "recvSOCKSV5UsrPwdAuthReply");
}

int sendSOCKSV5ServiceRequest(int sock, const std::vector<uint8_t> &address, uint16_t port) {
  // Version 5, CONNECT, a reserved zero, then the encoded address and the port high byte first;
  // port 443 gives 01 BB.
  std::vector<uint8_t> request{kSocksV5, kCmdConnect, 0x00};
  request.insert(request.end(), address.begin(), address.end());
  request.push_back(uint8_t(port >> 8));
  request.push_back(uint8_t(port & 0xFF));
  return sendToProxy(sock, request, "sendSOCKSV5ServiceRequest");
}

// The bound address and port are read only to consume them exactly.
int recvSOCKSV5NetAddress(int sock) {
  const char *fn = "recvSOCKSV5NetAddress";
  uint8_t type = 0;
  if (int n = recvFromProxy(sock, &type, 1, fn); n <= 0)
    return n;
  uint8_t address[256];
  int length = 0;
  // The address type decides how many bytes follow: 4 for IPv4, 16 for IPv6, or a one-byte length
  // followed by that many name bytes. Any other type is an error because the rest of the stream
  // can no longer be followed.
  switch (type) {
  case kAddrIPv4:
    length = 4;
    break;
  case kAddrIPv6:
    length = 16;
    break;
  case kAddrName: {
    uint8_t nameLength = 0;
    if (int n = recvFromProxy(sock, &nameLength, 1, fn); n <= 0)
      return n;
    length = nameLength;
    break;
  }
  default:
    logConnectorErrorF(MSG_SOCKS_RECV_FAILED, fn, "Unknown address type %d in the SOCKS V5 reply.",
                       type);
    return -1;
  }
  // An empty name leaves nothing to read; 1 stands for success, as a positive byte count would.
  if (length == 0)
    return 1;
  return recvFromProxy(sock, address, length, fn);
}

int sendSOCKSV4ServiceRequest(int sock, const in_addr &address, uint16_t port,
                              const std::string &userId) {
  // V4 request: version 4, CONNECT, the port high byte first, the four address bytes as stored,
  // the user id, and a terminating zero.
  std::vector<uint8_t> request{kSocksV4, kCmdConnect, uint8_t(port >> 8), uint8_t(port & 0xFF)};
  const auto *a = reinterpret_cast<const uint8_t *>(&address.s_addr); // network order
  request.insert(request.end(), a, a + 4);
  request.insert(request.end(), userId.begin(), userId.end());
  request.push_back(0);
  return sendToProxy(sock, request, "sendSOCKSV4ServiceRequest");
}

int recvSOCKSV4ServiceReply(int sock, uint8_t reply[8]) {
  return recvFromProxy(sock, reply, 8, "recvSOCKSV4ServiceReply");
}

const char *proxyHostText(const ProxySettingsRec &socks) {
  return socks.host ? socks.host->c_str() : "not configured";
}

// The V5 exchange without the closing, so that the socket has exactly one
// owner that closes it: negotiateV5Outbound. Returns 1 when granted.
int runV5Exchange(int sock, const ProxySettingsRec &socks, const char *host, uint16_t port) {
  const char *fn = "negotiateV5Outbound";
  if (sendSOCKSV5AcceptMethods(sock) <= 0)
    return 0;
  uint8_t selected[2] = {};
  if (recvSOCKSV5SelectMethod(sock, selected) <= 0)
    return 0;
  const uint8_t method = selected[1];
  // This is checked before the version byte, so a V4-only proxy causes no error entry. Returning 0
  // makes negotiateV5Outbound close the socket, and socksConnect then retries in V4.
  if (method == kV4Rejected)
    return 0;
  if (selected[0] != kSocksV5) {
    logConnectorErrorF(MSG_SOCKS_AUTH_METHOD_UNUSABLE, fn,
                       "The SOCKS server answered with version %d instead of 5.", selected[0]);
    return 0;
  }
  // Results of this function: 1 means granted; 0 means failed with the socket still open; -1 means
  // negotiateUserPwdAuth has already closed it.
  switch (method) {
  case kMethodNone:
    break;
  case kMethodUserPwd:
    if (negotiateUserPwdAuth(sock, socks) == -1)
      return -1; // closed there
    break;
  case kMethodGssapi:
    logConnectorErrorF(MSG_SOCKS_AUTH_METHOD_UNUSABLE, fn,
                       "Unsupported SOCKS V5 authentication method (GSSAPI): %d.", method);
    return 0;
  case kMethodNoneAcceptable:
    logConnectorErrorF(MSG_SOCKS_AUTH_METHOD_UNUSABLE, fn,
                       "The SOCKS server does not support our authentication methods: %d.", method);
    return 0;
  default:
    logConnectorErrorF(MSG_SOCKS_AUTH_METHOD_UNUSABLE, fn,
                       "Unknown SOCKS authentication method: %d.", method);
    return 0;
  }

  std::vector<uint8_t> address;
  if (fillInSocksAddr(host, address) <= 0)
    return 0;
  if (sendSOCKSV5ServiceRequest(sock, address, port) <= 0)
    return 0;
  // The reply head is the version, the reply code and a reserved byte. The bound address and port
  // are read before the code is checked, so the reply is consumed either way.
  uint8_t head[3] = {};
  if (recvFromProxy(sock, head, 3, "recvSOCKSV5ServiceReply") <= 0)
    return 0;
  // A refusal is reported even when the proxy then closes without the rest
  // of its reply: the cause code is what the operator needs.
  const int addressRead = recvSOCKSV5NetAddress(sock);
  uint8_t boundPort[2];
  const int portRead =
      addressRead > 0 ? recvFromProxy(sock, boundPort, 2, "recvSOCKSV5ServiceReply") : 0;
  if (head[1] != 0x00) {
    logConnectorErrorF(MSG_SOCKS_REQUEST_REFUSED, fn,
                       "The SOCKS V5 connect request failed with cause code: %d.", head[1]);
    return 0;
  }
  if (head[0] != kSocksV5) {
    logConnectorErrorF(MSG_SOCKS_REQUEST_REFUSED, fn,
                       "The SOCKS V5 connect reply carried version %d instead of 5.", head[0]);
    return 0;
  }
  // Success needs reply code 0, version 5, and both the bound address and port read in full.
  return addressRead > 0 && portRead > 0 ? 1 : 0;
}

} // namespace

int fillInSocksAddr(const char *host, std::vector<uint8_t> &out) {
  if (host == nullptr || host[0] == '\0')
    return 0;
  bool hasLetter = false;
  for (const char *c = host; *c != '\0'; ++c)
    if (std::isalpha(static_cast<unsigned char>(*c)) != 0)
      hasLetter = true;
  if (hasLetter) {
    const size_t length = std::min(std::strlen(host), kMaxSocksText);
    out.push_back(kAddrName);
    out.push_back(uint8_t(length));
    out.insert(out.end(), host, host + length);
    return 1;
  }
  // Only a full dotted quad is an address here; any other text counts as the
  // broadcast address and is refused with it.
  in_addr address{};
  if (::inet_pton(AF_INET, host, &address) != 1)
    address.s_addr = INADDR_NONE;
  if (address.s_addr == INADDR_ANY || address.s_addr == INADDR_NONE) {
    logConnectorErrorF(MSG_SOCKS_INVALID_TARGET_ADDRESS, "fillInSocksAddr",
                       "Invalid IP address specified for remote host: %s.", host);
    return -1;
  }
  const auto *a = reinterpret_cast<const uint8_t *>(&address.s_addr);
  out.push_back(kAddrIPv4);
  out.insert(out.end(), a, a + 4);
  return 1;
}

int negotiateUserPwdAuth(int sock, const ProxySettingsRec &socks) {
  const char *fn = "negotiateUserPwdAuth";
  // A missing user or password, or an empty user, closes the socket; an empty password is sent as
  // is.
  if (!socks.user || !socks.pwd || socks.user->empty()) {
    logConnectorError(MSG_SOCKS_CREDENTIALS_MISSING, fn,
                      "Can not authenticate with SOCKS V5 server, user name or password not "
                      "given.");
    return destroySock(sock);
  }
  const std::string user = socks.user->substr(0, kMaxSocksText);
  const std::string pwd = socks.pwd->substr(0, kMaxSocksText);
  if (sendSOCKSV5UsrPwdAuthRequest(sock, user, pwd) <= 0) {
    logConnectorErrorF(MSG_SOCKS_AUTH_FAILED, fn,
                       "Error sending SOCKS V5 username/password authentication to the server: "
                       "%s.",
                       proxyHostText(socks));
    return destroySock(sock);
  }
  uint8_t reply[2] = {};
  if (recvSOCKSV5UsrPwdAuthReply(sock, reply) <= 0) {
    logConnectorErrorF(MSG_SOCKS_AUTH_FAILED, fn,
                       "Error receiving SOCKS V5 username/password authentication reply from the "
                       "server: %s.",
                       proxyHostText(socks));
    return destroySock(sock);
  }
  // Only the status byte is checked. Status 0 returns the socket still open, ready for the connect
  // request.
  if (reply[1] == 0x00)
    return sock;
  // Retrying a rejected password would only lock the account at the proxy.
  char text[512];
  std::snprintf(text, sizeof text,
                "Proxy server (SOCKS V5) rejected authentication for: %s.\nPlease update the "
                "proxy server settings and try again.",
                user.c_str());
  // The socket is closed before fatalConnectorError reports the rejected user name.
  destroySock(sock);
  fatalConnectorError(MSG_SOCKS_AUTH_FAILED, fn, text);
}

// Closes the socket only on result 0; on -1 it was already closed in negotiateUserPwdAuth, so it
// is not closed twice.
int negotiateV5Outbound(int sock, const ProxySettingsRec &socks, const char *host, uint16_t port) {
  const int rc = runV5Exchange(sock, socks, host, port);
  if (rc == 1)
    return sock;
  if (rc == 0)
    destroySock(sock);
  return -1;
}

int negotiateV4Outbound(int sock, const ProxySettingsRec &socks, const char *host, uint16_t port) {
  sockaddr_in target{};
  // A V4 request carries only an IPv4 address, so the host is resolved here with fillSockAddrInet;
  // a host that yields no address closes the socket.
  if (host == nullptr || fillSockAddrInet(&target, host, port, 0, 0) == 0)
    return destroySock(sock);
  const std::string userId = socks.user ? socks.user->substr(0, kMaxV4UserId) : std::string();
  if (sendSOCKSV4ServiceRequest(sock, target.sin_addr, port, userId) <= 0)
    return destroySock(sock);
  uint8_t reply[8] = {};
  if (recvSOCKSV4ServiceReply(sock, reply) <= 0)
    return destroySock(sock);
  // reply[1] is the V4 status. 0x5A grants the connection; any other code is logged and the socket
  // is closed.
  if (reply[1] == kV4Granted)
    return sock;
  logConnectorErrorF(MSG_SOCKS_REQUEST_REFUSED, "negotiateV4Outbound",
                     "The SOCKS V4 connect request failed with cause code: %d.", reply[1]);
  return destroySock(sock);
}

// Closes whatever walk.socket held and replaces it with a fresh connection to the SOCKS proxy, or
// -1 when that connection fails.
int socksInternalConnectToProxyServer(ConnectWalkRec &walk) {
  closeSocketRef(walk.socket);
  walk.socket = connectToProxyServer(walk.socks, walk.settings, "socksInternalConnectToProxyServer",
                                     MSG_SOCKS_PROXY_CONNECT_FAILED, "SOCKS V4 or V5");
  return walk.socket;
}

// A failed V5 exchange has already closed its socket, and an unencodable target also ends the V5
// attempt, so V4 always runs on a new proxy connection.
int socksConnect(ConnectWalkRec &walk, const char *host, uint16_t port) {
  if (socksInternalConnectToProxyServer(walk) == -1)
    return -1;
  walk.socket = negotiateV5Outbound(walk.socket, walk.socks, host, port);
  if (walk.socket != -1)
    return walk.socket;
  if (socksInternalConnectToProxyServer(walk) == -1)
    return -1;
  walk.socket = negotiateV4Outbound(walk.socket, walk.socks, host, port);
  return walk.socket;
}
