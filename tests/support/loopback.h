// tests/support/loopback.h — one TCP connection on 127.0.0.1, both ends
// with the kernel's default options.
#pragma once

/// Owns both descriptors; either may be taken (set to -1) by the test.
struct LoopbackPair {
  int connected = -1; // the end that connected
  int accepted = -1;  // the end that the listener accepted
  LoopbackPair();
  ~LoopbackPair();
  LoopbackPair(const LoopbackPair &) = delete;
  LoopbackPair &operator=(const LoopbackPair &) = delete;
};
