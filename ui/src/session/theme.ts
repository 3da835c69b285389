import { useEffect, useLayoutEffect, useState } from "react";
import type { ThemeSetting } from "../api/types";

export type Theme = "dark" | "light";

export function resolveTheme(setting: ThemeSetting | string, prefersLight: boolean): Theme {
  if (setting === "dark" || setting === "light") return setting;
  return prefersLight ? "light" : "dark";
}

const LIGHT_QUERY = "(prefers-color-scheme: light)";

function lightQuery(): MediaQueryList | null {
  return typeof window !== "undefined" && typeof window.matchMedia === "function" ? window.matchMedia(LIGHT_QUERY) : null;
}

export function useResolvedTheme(setting: ThemeSetting | string): Theme {
  const [prefersLight, setPrefersLight] = useState(() => lightQuery()?.matches ?? false);
  useEffect(() => {
    const query = lightQuery();
    if (!query) return;
    const follow = () => setPrefersLight(query.matches);
    follow();
    query.addEventListener("change", follow);
    return () => query.removeEventListener("change", follow);
  }, []);
  return resolveTheme(setting, prefersLight);
}

/**
 * Writes the theme and language into the page's root element whenever either changes, in the commit
 * that brings them: the first screen drawn with the saved settings is never shown a frame in the
 * default theme first.
 */
export function usePageLook(theme: Theme, lang: string): void {
  useLayoutEffect(() => {
    document.documentElement.setAttribute("data-theme", theme);
  }, [theme]);
  useLayoutEffect(() => {
    document.documentElement.setAttribute("lang", lang);
  }, [lang]);
}
