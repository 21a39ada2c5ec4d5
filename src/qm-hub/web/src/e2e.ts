// The relay transport with end-to-end sealing: loaded on demand, only when the page runs through
// the relay. Sealing arrives with the relay client's work.
export const relayTransportReady = false;
