// Takes nothing, changes nothing and always returns 0.
int connectorCoreAnchor() { return 0; }
