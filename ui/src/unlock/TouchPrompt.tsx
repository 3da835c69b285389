// Shown while a command waits for a touch of the hardware key.
import { useText } from "../i18n";
import { Icon } from "../look/Icon";

export interface TouchPromptProps {
  touches?: number;
  cancelling: boolean;
  onCancel: () => void;
}

export function TouchPrompt({ touches = 1, cancelling, onCancel }: TouchPromptProps) {
  const { t } = useText();
  return (
    <div className="touch" role="status" aria-live="polite">
      <span className="touch__key" aria-hidden="true">
        <Icon name="hardwareKey" size="xl" />
      </span>
      <h2 className="touch__title">{t("touch.title")}</h2>
      <p className="hint">{t("touch.lead")}</p>
      {touches > 1 && <p className="hint">{t("touch.count", { n: touches })}</p>}
      <p className="hint">{cancelling ? t("touch.cancelling") : t("touch.timeout")}</p>
      <button type="button" className="btn btn--secondary" onClick={onCancel} disabled={cancelling}>
        {t("common.cancel")}
      </button>
    </div>
  );
}

/** A code split at each "-", empty pieces dropped. */
export function splitGroups(text: string): string[] {
  return text.split("-").filter((piece) => piece !== "");
}
