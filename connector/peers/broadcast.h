// connector/peers/broadcast.h — broadcast discovery: the host-up and
// host-down announcements, answers to host and connection queries from the
// LAN and forwards to the local manager.
#pragma once

/// The broadcast discovery thread; returns at shutdown.
void broadcastThreadEntry(void *unused);
/// Wakes the broadcast thread for shutdown (host-down, then it ends). Safe
/// from any thread.
void anyThreadBroadcastShutdown();
