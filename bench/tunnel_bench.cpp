// In-process tunnel throughput: a remote-type and a host-type engine, each in
// its own thread, over TLS on 127.0.0.1. Local clients write bulk data into
// the remote side's listener; a sink behind the host side reads it.
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "connector/engine/forwarding.h"
#include "connector/engine/transport_packet.h"
#include "connector/engine/tunnel_registry.h"

namespace {

int listenLoopback(int &port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  ::listen(fd, 64);
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Blocking connect; on failure the socket is closed and -1 returned.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Makes a server context with a fresh P-256 key and a self-signed certificate for CN bench, valid
// for one hour; the client context below sets no verify mode, and OpenSSL's client default leaves
// verification off, so the handshake accepts this certificate.
SSL_CTX *serverContext() {
  EVP_PKEY *key = EVP_EC_gen("P-256");
  X509 *cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("bench"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own references to the certificate and key, so the local ones are
  // released here.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// Reads everything from its clients and counts it.
struct Sink {
  // A byte written to wake[1] ends run's loop; received is the running total over all clients.
  int listenFd = -1, port = 0, wake[2] = {-1, -1};
  std::atomic<int64_t> received{0};
  std::mutex m;
  std::condition_variable cv;
  std::thread thread;
  Sink() {
    listenFd = listenLoopback(port);
    (void)!::pipe2(wake, O_CLOEXEC);
    thread = std::thread([this] { run(); });
  }
  ~Sink() {
    (void)!::write(wake[1], "x", 1);
    thread.join();
    ::close(listenFd);
    ::close(wake[0]);
    ::close(wake[1]);
  }
  void run() {
    std::vector<int> clients;
    std::vector<char> buf(1 << 16);
    while (true) {
      std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {listenFd, POLLIN, 0}};
      for (int c : clients)
        fds.push_back({c, POLLIN, 0});
      ::poll(fds.data(), fds.size(), -1);
      // The wake pipe is checked first and ends the loop even if client data is still waiting.
      if (fds[0].revents != 0)
        break;
      if (fds[1].revents != 0) {
        int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0)
          clients.push_back(c);
      }
      for (size_t i = 2; i < fds.size(); ++i)
        if (fds[i].revents != 0) {
          ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
          if (n > 0) {
            received += n;
            // Notifying under the mutex means waitFor cannot check received and then miss this
            // wake-up before it starts waiting.
            std::lock_guard<std::mutex> lock(m);
            cv.notify_all();
          }
        }
    }
    for (int c : clients)
      ::close(c);
  }
  // total is the cumulative count over all iterations, not an amount for this call.
  void waitFor(int64_t total) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return received.load() >= total; });
  }
};

void tunnelThroughput(benchmark::State &state) {
  blockPipeSignal();
  const int circuits = static_cast<int>(state.range(0));
  // 16 MiB per iteration, split evenly: with 16 circuits each writer sends 1 MiB, with 1 circuit
  // all 16 MiB.
  const size_t perIteration = 16u << 20;
  Sink sink;
  SSL_CTX *sctx = serverContext();
  SSL_CTX *cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(cctx, TLS1_2_VERSION);
  int lport = 0;
  int lfd = listenLoopback(lport);
  int cfd = connectLoopback(lport);
  pollfd p{lfd, POLLIN, 0};
  ::poll(&p, 1, 5000);
  // The listener is nonblocking, so the poll waits up to 5 s for the earlier connect before
  // accepting; sfd is accepted without SOCK_NONBLOCK and so blocks.
  int sfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(lfd);
  SSL *server = SSL_new(sctx), *client = SSL_new(cctx);
  SSL_set_fd(server, sfd);
  SSL_set_fd(client, cfd);
  // Both handshake calls block until the other side answers, so the server side runs on its own
  // thread, and the join makes sure both ends are done before the engines take them.
  std::thread hs([&] { SSL_accept(server); });
  SSL_connect(client);
  hs.join();

  auto hostTable = std::make_unique<ServiceRec[]>(kServiceTableSize);
  auto remoteTable = std::make_unique<ServiceRec[]>(kServiceTableSize);
  // Only entries 0 and 13 are filled, the same way in both tables; host entries connect and remote
  // entries listen.
  for (int i : {0, 13}) {
    for (ServiceRec *t : {&hostTable[i], &remoteTable[i]}) {
      t->serviceType = static_cast<uint8_t>(i);
      t->ipAddress = INADDR_LOOPBACK;
      t->priority = 1;
    }
    hostTable[i].mode = SERVICE_MODE_CONNECT;
    remoteTable[i].mode = SERVICE_MODE_LISTEN;
  }
  hostTable[13].port = static_cast<uint16_t>(sink.port);
  int echoPort = 0;
  // The remote side's entry 13 gets a ready listener on a free port; the clients below connect to
  // echoPort, and the host side's entry 13 connects to the sink.
  remoteTable[13].listenSocket = listenLoopback(echoPort);
  TunnelSettingsRec hs0, hs1;
  hs0.connectorType = 0;
  hs1.connectorType = 1;
  TunnelRec *host = initConnectTunnel(server, std::move(hostTable), kServiceTableSize, &hs0);
  TunnelRec *remote = initConnectTunnel(client, std::move(remoteTable), kServiceTableSize, &hs1);
  // Only the host engine is marked authorized and given PERM_ECHO.
  host->authorized = 1;
  host->hostPermissions = PERM_ECHO;
  std::thread hostThread([host] { doForwarding(host); });
  std::thread remoteThread([remote] { doForwarding(remote); });
  std::vector<int> fds;
  for (int i = 0; i < circuits; ++i)
    fds.push_back(connectLoopback(echoPort));
  std::vector<char> chunk(1 << 16, 'b');
  int64_t expected = 0;
  for (auto _ : state) {
    std::vector<std::thread> writers;
    for (int fd : fds)
      writers.emplace_back([&, fd] {
        size_t left = perIteration / static_cast<size_t>(circuits);
        while (left > 0) {
          ssize_t n = ::send(fd, chunk.data(), std::min(left, chunk.size()), MSG_NOSIGNAL);
          if (n <= 0)
            break;
          left -= static_cast<size_t>(n);
        }
      });
    for (auto &w : writers)
      w.join();
    expected += static_cast<int64_t>(perIteration);
    // Waiting for the cumulative total makes each timed iteration cover delivery through both
    // engines to the sink, not just the writes.
    sink.waitFor(expected);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(perIteration));
  for (int fd : fds)
    ::close(fd);
  hostThread.join();
  remoteThread.join();
  SSL_CTX_free(sctx);
  SSL_CTX_free(cctx);
}

} // namespace

// Real time is used because the work runs on other threads; the arguments are 1 and 16 circuits.
BENCHMARK(tunnelThroughput)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
