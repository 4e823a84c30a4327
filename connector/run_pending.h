// connector/run_pending.h — what the run action and the accept loop call in
// modules that other work builds: connector settings, the IPC and broadcast
// threads, the control files, the connecting role, the system event log, the
// errno logger, and the tunnel engine's start of an accepted tunnel.
//
// Each function keeps the name its owning module gives it (the settings their
// getter names). run_pending_provisional.cpp holds minimal stand-ins; each is
// replaced by the owning module's definition when that lands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <openssl/ssl.h>

// --- Connector settings -------------------------------------------------------
int getSwapTransportRole();
void setSwapTransportRole(int flag);
int getListenForQEV();
void setListenForQEV(int flag);
int getSerialTunnelQEV();
void setSerialTunnelQEV(int flag);
/// The tunnel port (default 21800) and its time-out in ms (-1: none, 90000).
int getTransportPort();
void setTransportPort(int port);
int getTransportTimeout();
void setTransportTimeout(int ms);
int getDisableNagleEndToEnd();
int getStartSysLogMask();
void setStartSysLogMask(int mask);
int getStopSysLogMask();
void setStopSysLogMask(int mask);
int getMaxHostPermissions();

// --- Threads and files of other modules ------------------------------------------
/// The IPC message loop; returns at shutdown.
void ipcThreadEntry(void *unused);
/// The broadcast discovery loop; returns at shutdown.
void broadcastThreadEntry(void *unused);
/// Publishes the IPC pid, interface and port files.
void publishIPCControlFiles();
/// The connecting role; returns when the connector stops.
void doConnectMode();

// --- Shared runtime -------------------------------------------------------------
/// The local host name (at most size - 1 characters).
void getLocalHostName(char *buffer, size_t size);
/// One system-log record per destination bit 1, 2, 4 of mask.
void ReportEventToSystemLog(const char *source, int mask, int kind, int eventId,
                            const char *message, int eventData, const char *text1,
                            const char *text2);
/// Logs "<text>, errno=<n> (<short> - <text of n>)." under function with code,
/// reading errno first; transient errors only in debug mode.
void logErrnoText(const char *function, const char *text, int code);

// --- Tunnel engine --------------------------------------------------------------
/// Runs an accepted tunnel whose TLS handshake is done: its service table and
/// listeners, its registry entry, the peer details and the forwarding loop, in
/// the calling thread. Takes ownership of ssl and sock, and frees both.
void runAcceptedTunnel(SSL *ssl, int sock, int session);
