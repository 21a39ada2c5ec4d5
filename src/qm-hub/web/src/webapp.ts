// The application controller: start-up, the gate screens, pairing, the account sign-in, and the
// connection once this browser holds a device identity.
import { AccountError, beginSignIn, finishSignIn, hasAccountFor, shortToken, signOutOfAccount } from "./account";
import { HubClient } from "./hubclient";
import { HubModel } from "./model";
import {
  CODE_HINT,
  isSignedOut,
  lockedText,
  normaliseCode,
  PairFailure,
  pairThisBrowser,
  readOfferFragment,
  type PairOffer,
} from "./pairing";
import { readApproveFragment } from "./routing";
import {
  askInfo,
  askRelayConfig,
  browserIsSupported,
  decideStart,
  failedStartText,
  type HubInfo,
  type RelayConfig,
  UNSUPPORTED_TEXT,
} from "./startup";
import { deleteIdentity, type Identity, type Mode, readIdentity, storeIdentity } from "./storage";
import { openHubTransport } from "./transport";

export type Screen =
  | { name: "boot" }
  | { name: "unsupported"; text: string }
  | { name: "unreachable" }
  | { name: "callback" }
  | { name: "signin"; issuer: string | null; clientId: string; error: string | null }
  | { name: "pair" }
  | { name: "app" };

export type PairingState = { busy: boolean; error: string | null; lockedUntil: number | null };

export type AppState = {
  screen: Screen;
  mode: Mode | null;
  hub: HubInfo | null;
  relay: RelayConfig | null;
  offer: PairOffer | null;
  note: string | null;
  pairing: PairingState;
  identity: Identity | null;
  client: HubClient | null;
  // The live model over the client; it lives as long as the client.
  model: HubModel | null;
  // The approval a chat's link named, shown once this browser is in the application; id null
  // when the link named none the machine could hold.
  approvalLink: { id: string | null } | null;
};

const NO_PAIRING: PairingState = { busy: false, error: null, lockedUntil: null };

export type AddressLinks = { offer: PairOffer | null; approval: { id: string | null } | null };

// Read once per page load, before anything else: a pairing link or an approval link leaves the
// address bar whether or not what it carries is good.
export function takeAddressLinks(): AddressLinks {
  const pair = readOfferFragment(location.hash);
  const approve = readApproveFragment(location.hash);
  if (pair.present || approve.present) history.replaceState(history.state, "", location.pathname + location.search);
  return { offer: pair.offer, approval: approve.present ? { id: approve.id } : null };
}

// A link pasted into the address bar of a page already open, or followed from a chat into it,
// changes only the fragment; the page reads it then as it would at load.
export function watchAddressLinks(app: WebApp): () => void {
  const changed = () => {
    const { offer, approval } = takeAddressLinks();
    if (approval) app.openApprovalLink(approval.id);
    if (offer) app.acceptPairingLink(offer);
  };
  window.addEventListener("hashchange", changed);
  return () => window.removeEventListener("hashchange", changed);
}

// The account sign-in leaves the page for the issuer and comes back on "/auth/callback": an
// approval link still waiting to be shown is kept in this tab meanwhile.
const HELD_APPROVAL = "qm-approve";

function holdApprovalLink(link: { id: string | null }): void {
  try {
    sessionStorage.setItem(HELD_APPROVAL, link.id ?? "");
  } catch {
    // Without the tab's storage the link is lost with the page, as any other address would be.
  }
}

function takeHeldApprovalLink(): { id: string | null } | null {
  try {
    const held = sessionStorage.getItem(HELD_APPROVAL);
    sessionStorage.removeItem(HELD_APPROVAL);
    if (held === null) return null;
    // Checked again as the address is: whatever shares this origin may have written there.
    return { id: readApproveFragment(new URLSearchParams({ approve: held }).toString()).id };
  } catch {
    return null;
  }
}

export class WebApp {
  private state: AppState;
  private listeners = new Set<() => void>();
  private run = 0;

  constructor(offer: PairOffer | null, approvalLink: { id: string | null } | null = null) {
    this.state = {
      screen: { name: "boot" },
      mode: null,
      hub: null,
      relay: null,
      offer,
      note: null,
      pairing: NO_PAIRING,
      identity: null,
      client: null,
      model: null,
      approvalLink,
    };
  }

  getState = (): AppState => this.state;

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  private set(change: Partial<AppState>): void {
    this.state = { ...this.state, ...change };
    for (const fn of [...this.listeners]) fn();
  }

  private show(screen: Screen): void {
    this.set({ screen });
  }

  // A pairing link that arrived after start-up: start-up runs again with it, unless this browser
  // is already in the application.
  acceptPairingLink(offer: PairOffer): void {
    if (this.state.screen.name === "app") return;
    this.set({ offer });
    void this.start();
  }

  // An approval link: shown at once in the application, or once pairing or sign-in gets there.
  openApprovalLink(id: string | null): void {
    this.set({ approvalLink: { id } });
  }

  closeApprovalLink(): void {
    this.set({ approvalLink: null });
  }

  // Start-up; "Try again" runs it anew.
  async start(): Promise<void> {
    const run = ++this.run;
    this.stopClient();
    this.show({ name: "boot" });
    if (!browserIsSupported()) return this.show({ name: "unsupported", text: UNSUPPORTED_TEXT });
    try {
      await this.startUp(run);
    } catch (e) {
      if (run === this.run) this.show({ name: "unsupported", text: failedStartText(e) });
    }
  }

  private async startUp(run: number): Promise<void> {
    if (location.pathname === "/auth/callback") {
      const params = new URLSearchParams(location.search);
      history.replaceState(null, "", "/");
      const held = takeHeldApprovalLink();
      if (held && !this.state.approvalLink) this.set({ approvalLink: held });
      this.show({ name: "callback" });
      try {
        await finishSignIn(params);
      } catch (e) {
        const answer = await askInfo();
        const hub = answer.kind === "hub" ? answer.info : null;
        if (run !== this.run) return;
        this.set({ hub, mode: hub ? "hub" : this.state.mode });
        const text = e instanceof Error && e.message ? e.message : "Sign-in failed.";
        return this.show({ name: "signin", issuer: hub?.issuer ?? null, clientId: hub?.clientId ?? "quellmark", error: text });
      }
    }
    const identity = await readIdentity();
    const answer = await askInfo();
    if (run !== this.run) return;
    const hub = answer.kind === "hub" ? answer.info : null;
    let relay: RelayConfig | null = null;
    if (answer.kind === "not-hub") relay = await askRelayConfig();
    const decision = await decideStart(identity, answer, this.state.offer);
    if (run !== this.run) return;
    if (decision.next === "unreachable") return this.show({ name: "unreachable" });
    // A relay-paired browser may start while the page's own address answers nothing of a hub.
    if (decision.mode === "relay" && relay === null) relay = await askRelayConfig();
    if (run !== this.run) return;
    this.set({ hub, relay, mode: decision.mode, offer: decision.offer, note: decision.note });
    if (decision.next === "app") return this.enterApp(decision.identity);
    await this.startPairing();
  }

  // The sign-in screen when the hub wants the owner's account and none is held, else pairing.
  private async startPairing(): Promise<void> {
    const hub = this.state.hub;
    this.set({ identity: null, pairing: { ...NO_PAIRING, lockedUntil: this.state.pairing.lockedUntil } });
    if (this.state.mode === "hub" && hub?.accountRequired && !(await hasAccountFor(hub.issuer))) {
      return this.show({ name: "signin", issuer: hub.issuer, clientId: hub.clientId, error: null });
    }
    this.show({ name: "pair" });
  }

  private enterApp(identity: Identity): void {
    this.stopClient();
    const client = new HubClient({
      identity,
      open: identity.mode === "relay" ? openRelay(identity, this.state.relay?.issuer ?? null) : openHubTransport,
      accountToken: (issuer) => shortToken(issuer),
    });
    const model = new HubModel({ client, identity });
    model.attach();
    this.set({ identity, client, model, screen: { name: "app" } });
    client.start();
  }

  private stopClient(): void {
    this.state.model?.detach();
    this.state.client?.stop();
    if (this.state.client) this.set({ client: null, model: null });
  }

  async pair(typedCode: string, typedName: string): Promise<void> {
    const s = this.state;
    if (s.pairing.busy || (s.pairing.lockedUntil !== null && s.pairing.lockedUntil > Date.now())) return;
    if (!normaliseCode(typedCode)) return this.set({ pairing: { ...s.pairing, error: CODE_HINT } });
    this.set({ pairing: { busy: true, error: null, lockedUntil: null } });
    try {
      let identity: Identity;
      if (s.mode === "relay") {
        if (!s.offer)
          throw new PairFailure("bad", "Open the pairing link or scan the code from the machine to pair through the relay.");
        const relay = await import("./e2e");
        identity = await relay.pairThroughRelay(s.offer, typedCode, typedName, navigator.userAgent, s.relay?.issuer ?? null);
      } else {
        if (!s.hub) throw new PairFailure("network", "Could not reach the machine.");
        identity = await pairThisBrowser({ typedCode, typedName, userAgent: navigator.userAgent, hub: s.hub });
      }
      await storeIdentity(identity);
      this.set({ pairing: NO_PAIRING, offer: null, note: null });
      this.enterApp(identity);
    } catch (e) {
      if (isSignedOut(e) && this.state.hub) {
        this.set({ pairing: NO_PAIRING });
        const hub = this.state.hub;
        return this.show({ name: "signin", issuer: hub.issuer, clientId: hub.clientId, error: (e as Error).message });
      }
      if (e instanceof PairFailure && e.kind === "locked") {
        const lockedUntil = e.retrySecs === null ? null : Date.now() + e.retrySecs * 1000;
        return this.set({ pairing: { busy: false, error: lockedText(e.retrySecs), lockedUntil } });
      }
      const text = (e instanceof PairFailure || e instanceof AccountError) && e.message ? e.message : "Pairing failed.";
      this.set({ pairing: { busy: false, error: text, lockedUntil: null } });
    }
  }

  async signIn(): Promise<void> {
    const s = this.state.screen;
    if (s.name !== "signin" || !s.issuer) return;
    try {
      const target = await beginSignIn({ issuer: s.issuer, clientId: s.clientId, origin: location.origin });
      if (this.state.approvalLink) holdApprovalLink(this.state.approvalLink);
      location.assign(target);
    } catch (e) {
      this.show({ ...s, error: e instanceof Error && e.message ? e.message : "Could not start sign-in." });
    }
  }

  async signOut(): Promise<void> {
    this.stopClient();
    try {
      await signOutOfAccount();
    } catch {
      // Nothing more can be removed; the screens go back to the start all the same.
    }
    await this.afterForget();
  }

  async forgetDevice(): Promise<void> {
    this.stopClient();
    try {
      await deleteIdentity();
    } catch (e) {
      this.show({ name: "unsupported", text: failedStartText(e) });
      return;
    }
    await this.afterForget();
  }

  private async afterForget(): Promise<void> {
    this.set({ identity: null });
    if (this.state.mode === null) return this.show({ name: "unreachable" });
    await this.startPairing();
  }
}

// The relay transport lives in its own part of the build, fetched only in relay mode.
function openRelay(identity: Identity, issuer: string | null) {
  return async () => (await import("./e2e")).openRelayTransport(identity, issuer);
}
