import { lazy, Suspense, useEffect, useState } from "react";
import { askInfo, browserIsSupported, UNSUPPORTED_TEXT } from "./startup";

// Loaded only when shown: the audit screen and the terminal of the pane view.
const Audit = lazy(() => import("./Audit"));
const PanePanel = lazy(() => import("./PanePanel"));
// The relay transport with its sealing is fetched only when the page runs through the relay.
const loadRelay = () => import("./e2e");

type Screen =
  | { name: "boot" }
  | { name: "unsupported"; text: string }
  | { name: "unreachable" }
  | { name: "ready"; mode: "hub" | "relay" };

function useRoute(): string {
  const [path, setPath] = useState(location.pathname);
  useEffect(() => {
    const onPop = () => setPath(location.pathname);
    window.addEventListener("popstate", onPop);
    return () => window.removeEventListener("popstate", onPop);
  }, []);
  return path;
}

export function App() {
  const [screen, setScreen] = useState<Screen>({ name: "boot" });
  const [attempt, setAttempt] = useState(0);
  const path = useRoute();

  useEffect(() => {
    let live = true;
    (async () => {
      if (!browserIsSupported()) return setScreen({ name: "unsupported", text: UNSUPPORTED_TEXT });
      const answer = await askInfo();
      if (!live) return;
      if (answer.kind === "unreachable") return setScreen({ name: "unreachable" });
      if (answer.kind === "not-hub") {
        await loadRelay();
        if (live) setScreen({ name: "ready", mode: "relay" });
        return;
      }
      setScreen({ name: "ready", mode: "hub" });
    })().catch((e: unknown) => {
      if (live) setScreen({ name: "unsupported", text: `This browser could not start the page (${String(e)}).` });
    });
    return () => {
      live = false;
    };
  }, [attempt]);

  switch (screen.name) {
    case "boot":
      return <Centered>Starting…</Centered>;
    case "unsupported":
      return <Centered>{screen.text}</Centered>;
    case "unreachable":
      return (
        <Centered>
          <h1>Can't reach the machine</h1>
          <button type="button" onClick={() => setAttempt((n) => n + 1)}>
            Try again
          </button>
        </Centered>
      );
    case "ready":
      return (
        <main className="app" data-mode={screen.mode}>
          <Suspense fallback={<Centered>Starting…</Centered>}>
            {path === "/audit" ? <Audit /> : path.startsWith("/c/") ? <PanePanel /> : <Centered>Quellmark</Centered>}
          </Suspense>
        </main>
      );
  }
}

function Centered({ children }: { children: React.ReactNode }) {
  return <div className="centered">{children}</div>;
}
