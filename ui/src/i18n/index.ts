// Stand-in for the texts module, replaced by the real one (full dictionaries, formatting) at merge.
// It offers the same names and signatures and only the few keys the frame shows.
import { createContext, createElement, useContext, useMemo, type ReactNode } from "react";
import type { ApiError } from "../api/envelope";

export type Lang = "it" | "en";
export type Language = Lang;
type Dictionary = Record<string, string>;

const it: Dictionary = {
  "app.loading": "Caricamento…",
  "app.skipToContent": "Vai al contenuto",
  "app.demo": "Modalità dimostrativa: dati di esempio in memoria, nulla viene salvato.",
  "common.cancel": "Annulla",
  "common.working": "Attendere…",
  "quick.label": "Lingua e tema",
  "quick.language": "Lingua: {current}, passa a {next}",
  "quick.theme.dark": "Tema notte, passa a giorno",
  "quick.theme.light": "Tema giorno, passa a notte",
  "installStats.label": "Invia un identificativo anonimo dell'installazione",
  "installStats.title": "Statistiche anonime delle installazioni",
  "installStats.text": "Ci aiuta a sapere quante copie di Quorel sono in uso. Insieme al controllo degli aggiornamenti inviamo solo un codice casuale e la versione dell'app: mai le tue password né il tuo indirizzo IP. Puoi spegnerlo quando vuoi.",
  "installStats.details": "Dettagli",
  "installStats.id": "Codice di questa installazione",
  "installStats.idHint": "Per chiedere la cancellazione dei dati di questa installazione scrivi, con il codice, al nostro contatto privacy, oppure spegni l'opzione.",
  "installStats.off": "Spento: il controllo degli aggiornamenti non porta alcun codice e conta solo in modo anonimo.",
  "installStats.pending": "La cancellazione del vecchio codice dal nostro server partirà al prossimo controllo degli aggiornamenti.",
  "installStats.policy": "I dettagli sono nell'informativa sulla privacy.",
  "unlock.title": "Sblocca la cassaforte",
  "unlock.password": "Password principale",
  "unlock.submit": "Sblocca",
  "unlock.lockedBecause.manual": "Cassaforte bloccata.",
  "unlock.lockedBecause.idle": "Bloccata per inattività.",
  "nav.lock": "Blocca",
  "error.locked": "La cassaforte è bloccata.",
  "error.unlock_failed": "Password principale o Chiave segreta non corretta.",
  "error.rate_limited": "Troppi tentativi. Attendi qualche secondo e riprova.",
  "error.internal": "Si è verificato un errore inatteso.",
  "error.invalid_input": "Alcuni dati non sono validi. Controlla i campi.",
  "error.io": "Impossibile leggere o scrivere il file.",
};

const en: Dictionary = {
  "app.loading": "Loading…",
  "app.skipToContent": "Skip to content",
  "app.demo": "Demo mode: sample data in memory, nothing is saved.",
  "common.cancel": "Cancel",
  "common.working": "Please wait…",
  "quick.label": "Language and theme",
  "quick.language": "Language: {current}, switch to {next}",
  "quick.theme.dark": "Night theme, switch to day",
  "quick.theme.light": "Day theme, switch to night",
  "installStats.label": "Send an anonymous installation identifier",
  "installStats.title": "Anonymous installation statistics",
  "installStats.text": "It helps us know how many copies of Quorel are in use. Along with the update check we only send a random code and the app version: never your passwords or your IP address. You can turn it off at any time.",
  "installStats.details": "Details",
  "installStats.id": "Code of this installation",
  "installStats.idHint": "To have this installation's data deleted, write to our privacy contact with the code, or turn the option off.",
  "installStats.off": "Off: update checks carry no code and are only counted anonymously.",
  "installStats.pending": "Deleting the old code from our server will happen at the next update check.",
  "installStats.policy": "The details are in our privacy policy.",
  "unlock.title": "Unlock the vault",
  "unlock.password": "Master password",
  "unlock.submit": "Unlock",
  "unlock.lockedBecause.manual": "Vault locked.",
  "unlock.lockedBecause.idle": "Locked after inactivity.",
  "nav.lock": "Lock",
  "error.locked": "The vault is locked.",
  "error.unlock_failed": "Incorrect master password or Secret Key.",
  "error.rate_limited": "Too many attempts. Wait a few seconds and try again.",
  "error.internal": "An unexpected error occurred.",
  "error.invalid_input": "Some data is not valid. Please check the fields.",
  "error.io": "Unable to read or write the file.",
};

export const dictionaries: Record<Lang, Dictionary> = { it, en };

export interface TextBundle {
  lang: Lang;
  t: (key: string, values?: Record<string, unknown>) => string;
  errorText: (error: ApiError) => string;
  strengthHint: (kind: "warning" | "suggestion", code: string) => string;
  formatDate: (seconds: number) => string;
  formatDay: (day: string) => string;
  formatDuration: (seconds: number) => string;
}

export function fillText(text: string, values?: Record<string, unknown>): string {
  if (!values) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

export function resolveLanguage(setting: string): Lang {
  if (setting === "it" || setting === "en") return setting;
  const tag = (typeof navigator !== "undefined" ? navigator.language ?? "" : "").toLowerCase();
  if (tag.startsWith("it")) return "it";
  if (tag.startsWith("en")) return "en";
  return "it";
}

export function makeTextBundle(lang: Lang): TextBundle {
  const dict = dictionaries[lang];
  const t = (key: string, values?: Record<string, unknown>) => fillText(dict[key] ?? "", values);
  const locale = lang === "it" ? "it-IT" : "en-GB";
  return {
    lang,
    t,
    errorText: (error) => t(`error.${error.code}`),
    strengthHint: (kind, code) => t(`strength.${kind}.${code}`) || t(`strength.${kind}.other`),
    formatDate: (seconds) => new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" }).format(seconds * 1000),
    formatDay: (day) => day,
    formatDuration: (seconds) => `${Math.round(seconds)} s`,
  };
}

const TextContext = createContext<TextBundle | null>(null);
const italian = makeTextBundle("it");

export function TextProvider({ lang, children }: { lang: Lang; children?: ReactNode }) {
  const bundle = useMemo(() => makeTextBundle(lang), [lang]);
  return createElement(TextContext.Provider, { value: bundle }, children);
}

export function useText(): TextBundle {
  return useContext(TextContext) ?? italian;
}
