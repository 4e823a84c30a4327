// connector/connect_threads_pending.h — what the TLS client tunnels need from
// the run action and the listening transport: the process's TLS context
// (newTunnelConnection, setSSLContext) and the classification of a failed TLS
// call (classifySSLFailure).
#pragma once

#include "connector/listen_transport.h"
#include "connector/run_action.h"
