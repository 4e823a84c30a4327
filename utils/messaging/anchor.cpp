// Returns 0 and does nothing else, reading no state.
int messagingAnchor() { return 0; }
