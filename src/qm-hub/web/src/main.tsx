import { createRoot } from "react-dom/client";
import { App } from "./App";
import { installRouting } from "./routing";
import { applyTheme } from "./theme";
import { takeAddressLinks, watchAddressLinks, WebApp } from "./webapp";
import "./app.css";

const links = takeAddressLinks();
applyTheme();
installRouting();
const app = new WebApp(links.offer, links.approval);
watchAddressLinks(app);
const root = document.getElementById("root");
if (root) createRoot(root).render(<App app={app} />);
void app.start();

window.addEventListener("load", () => {
  if ("serviceWorker" in navigator) navigator.serviceWorker.register("/sw.js").catch(() => {});
});
