// What every screen after sign-in shares: the application, its engine and live model, the clock
// and the window's shape.
import { createContext, useContext, useEffect, useState, useSyncExternalStore } from "react";
import type { HubClient } from "./hubclient";
import type { HubModel, ModelState } from "./model";
import { WIDE_MIN_PX } from "./views";
import type { WebApp } from "./webapp";

export type Env = {
  app: WebApp;
  client: HubClient;
  model: HubModel;
  // Opens the new-conversation dialog.
  startNew: () => void;
};

export const EnvContext = createContext<Env | null>(null);

export function useEnv(): Env {
  const env = useContext(EnvContext);
  if (!env) throw new Error("screens need the signed-in environment");
  return env;
}

export function useModel(): ModelState {
  const { model } = useEnv();
  return useSyncExternalStore(model.subscribe, model.getState);
}

// The time, refreshed every `everyMs` while active.
export function useNow(everyMs: number, active = true): number {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    if (!active) return;
    setNow(Date.now());
    const t = setInterval(() => setNow(Date.now()), everyMs);
    return () => clearInterval(t);
  }, [everyMs, active]);
  return now;
}

const mediaSubscribers = new Map<string, (fn: () => void) => () => void>();

function subscribeMedia(query: string) {
  const known = mediaSubscribers.get(query);
  if (known) return known;
  const subscribe = (fn: () => void) => {
    const m = matchMedia(query);
    m.addEventListener("change", fn);
    return () => m.removeEventListener("change", fn);
  };
  mediaSubscribers.set(query, subscribe);
  return subscribe;
}

export function useMedia(query: string): boolean {
  return useSyncExternalStore(subscribeMedia(query), () => matchMedia(query).matches);
}

export const useWide = () => useMedia(`(min-width: ${WIDE_MIN_PX}px)`);

function subscribeVisibility(fn: () => void) {
  document.addEventListener("visibilitychange", fn);
  return () => document.removeEventListener("visibilitychange", fn);
}

export function useVisible(): boolean {
  return useSyncExternalStore(subscribeVisibility, () => document.visibilityState === "visible");
}
