// connector/engine/transport_receive.h — reading one transport packet and acting on it.
//
// Owns: nothing global; runs on the tunnel's thread. Every packet's declared
// payload is consumed exactly, whatever its type or circuit, so the stream
// always stays aligned on packet boundaries. Only a transport failure ends the
// tunnel; whatever the peer does wrong on a circuit is answered on the circuit.
#pragma once

#include <span>

#include "connector/engine/tunnel_records.h"

/// Reads and handles one packet. Returns 1 to go on (also when no packet had
/// arrived yet), 0 when the tunnel must end. |handled| (optional) tells
/// whether a packet was read.
[[nodiscard]] int recvZevkProData(TunnelRec &tunnel, int *handled = nullptr);

/// The close code and text with which an open of |serviceType| is refused by
/// the permission word, or 0 when |permissions| allow it.
int permissionRefusal(int serviceType, uint32_t permissions, const char **text);

/// Answers the opens whose local connect ran on a helper thread and has
/// ended, among |circuits|: TP_VC_OPENED when it connected, else the refusal
/// (code 6).
void finishLocalConnects(TunnelRec &tunnel, std::span<const uint8_t> circuits);
