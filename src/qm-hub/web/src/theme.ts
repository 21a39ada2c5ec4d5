// "qm-theme" holds "light" or "dark"; absent means follow the system.
export type ThemeChoice = "light" | "dark" | "system";

export function readTheme(): ThemeChoice {
  try {
    const v = localStorage.getItem("qm-theme");
    return v === "light" || v === "dark" ? v : "system";
  } catch {
    return "system";
  }
}

export function applyTheme(choice: ThemeChoice = readTheme()): void {
  const root = document.documentElement;
  try {
    if (choice === "system") {
      root.removeAttribute("data-theme");
      localStorage.removeItem("qm-theme");
    } else {
      root.setAttribute("data-theme", choice);
      localStorage.setItem("qm-theme", choice);
    }
  } catch {
    // Storage may be refused; the attribute alone still themes this page.
  }
}
