import { createRoot } from "react-dom/client";
import { App } from "./App";
import { installRouting } from "./routing";
import { applyTheme } from "./theme";
import { takePairingLink, watchPairingLinks, WebApp } from "./webapp";
import "./app.css";

const offer = takePairingLink();
applyTheme();
installRouting();
const app = new WebApp(offer);
watchPairingLinks(app);
const root = document.getElementById("root");
if (root) createRoot(root).render(<App app={app} />);
void app.start();

window.addEventListener("load", () => {
  if ("serviceWorker" in navigator) navigator.serviceWorker.register("/sw.js").catch(() => {});
});
