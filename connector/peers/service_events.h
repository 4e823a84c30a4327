// connector/peers/service_events.h — service events (the system log records of
// opened and closed service circuits) and activity reports to the controller.
//
// Owns: nothing global. Called on a tunnel's thread when a connecting-end
// circuit opens or closes; the system log and stream IPC lock what they need.
// Event ids per service type (opened / closed), each with its mask setting:
//   2 401/402 view (403/404 control when the tunnel permits control),
//   3 405/406, 4 407/408, 6 409/410, 7 411/412, 8 413/414, 9 415/416,
//   10 417/418, 12 419/420, 13 421/422, 20..255 423/424, 11 425/426.
// Types 0, 1, 5 and 14..19 have no events and are never reported.
#pragma once

#include <cstdint>

#include "connector/engine/tunnel_records.h"

/// Reports a connecting-end circuit as opened (1) or closed (0): the event
/// record and the activity message, from the tunnel's and the service's
/// fields.
void reportServiceActivity(TunnelRec &tunnel, VCRec &vc, int opened);

/// The name a service type is reported under when it has none of its own.
const char *defaultServiceName(int serviceType);
/// The event id of a service type opened or closed, 0 when it has none;
/// |mask|, when given, receives the system-log mask configured for it.
int serviceEventId(int serviceType, uint32_t permissions, int opened, int *mask);

/// The event record (one per set mask bit) of a service opened or closed.
/// Null name: the default of the type; null remote user or peer host:
/// "unknown"; a null or empty reason leaves the reason out.
void logServiceActivity(int opened, int serviceType, uint32_t permissions, int port,
                        const char *name, const char *remoteUser, const char *peerHost,
                        const char *reason);
/// The activity message (IPC message 11) to the controller. Null activity
/// text: "agent_activity_<open|close>_<name>_port:<port>".
void sendServiceActivityMessage(int opened, int serviceType, uint32_t permissions,
                                uint32_t commandPort, int port, const char *name,
                                const char *certHash, const char *certSubject,
                                const char *activityText);
