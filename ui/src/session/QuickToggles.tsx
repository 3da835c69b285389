import { useState } from "react";
import type { ApiError } from "../api/envelope";
import type { Settings } from "../api/types";
import { resolveLanguage, useText } from "../i18n";
import { Icon } from "../look/Icon";
import { LANGUAGE_NAMES } from "./defaults";
import { useSession } from "./SessionProvider";
import { useResolvedTheme } from "./theme";

export function QuickToggles({ variant = "stage" }: { variant?: "stage" | "sidebar" }) {
  const { settings, saveSettings } = useSession();
  const { t, errorText } = useText();
  const theme = useResolvedTheme(settings.theme);
  const lang = resolveLanguage(settings.language);
  // The error itself, so its text follows the language shown once the saves end.
  const [error, setError] = useState<ApiError | null>(null);
  // Shown at once; the saver sends one save at a time and the page ends on what was saved.
  // Each press builds on the settings shown, so two quick presses build on each other.
  const save = async (change: Partial<Settings>) => {
    const outcome = await saveSettings(change, { optimistic: true });
    setError(outcome.error);
  };

  const other = lang === "it" ? "en" : "it";
  // The spoken name starts with the code the button shows, so a user who says what they see finds it.
  const languageLabel = t("quick.language", { current: LANGUAGE_NAMES[lang], next: LANGUAGE_NAMES[other] });
  const themeLabel = t(theme === "dark" ? "quick.theme.dark" : "quick.theme.light");

  return (
    <div className={`quick quick--${variant}`} role="group" aria-label={t("quick.label")}>
      <button
        type="button"
        className="quick__btn quick__btn--lang"
        aria-label={`${lang.toUpperCase()}, ${languageLabel}`}
        title={languageLabel}
        onClick={() => void save({ language: other })}
      >
        {variant === "stage" && <Icon name="globe" size="sm" />}
        {lang.toUpperCase()}
      </button>
      <span className="quick__sep" aria-hidden="true" />
      <button
        type="button"
        className="quick__btn quick__btn--theme"
        aria-label={themeLabel}
        title={themeLabel}
        onClick={() => void save({ theme: theme === "dark" ? "light" : "dark" })}
      >
        <Icon name={theme === "dark" ? "moon" : "sun"} size="sm" />
      </button>
      {error && (
        <p className="quick__error" role="alert">
          {errorText(error)}
        </p>
      )}
    </div>
  );
}
