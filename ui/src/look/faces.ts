// Faces a screen needs, loaded before it is drawn: text laid out while its face is still loading is
// measured with system fallbacks first (font matching for every weight and family of the list) and
// the screen is drawn twice, without its text and then with it.

/** The unlock and first-run screens' faces, asked for as the page starts. */
export const FIRST_SCREEN_FACES = [400, 500, 600, 700].map((weight) => `${weight} 1em "IBM Plex Sans"`);

/** What the vault's screen adds, asked for while the unlock screen is up. */
export const VAULT_SCREEN_FACES = ['400 1em "IBM Plex Mono"'];

export function loadFaces(faces: readonly string[]): void {
  if (typeof document === "undefined" || !document.fonts) return;
  for (const face of faces) void document.fonts.load(face).catch(() => undefined);
}
