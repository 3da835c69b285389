// The text context: one bundle per language, Italian outside a provider.
import { createContext, createElement, useContext, type ReactNode } from "react";
import { getTextBundle, type Language, type TextBundle } from "./index";

const TextContext = createContext<TextBundle | null>(null);

export function TextProvider({ lang, children }: { lang: Language; children?: ReactNode }) {
  return createElement(TextContext.Provider, { value: getTextBundle(lang) }, children);
}

export function useText(): TextBundle {
  return useContext(TextContext) ?? getTextBundle("it");
}
