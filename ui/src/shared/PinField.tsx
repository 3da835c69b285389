// The hardware key's PIN, typed into an uncontrolled input that the caller reads and empties.
import type { Ref } from "react";
import { useText } from "../i18n";

export function PinField({ inputRef }: { inputRef: Ref<HTMLInputElement> }) {
  const { t } = useText();
  return (
    <label className="field">
      <span className="field__label">{t("hwkey.pin")}</span>
      <input ref={inputRef} type="password" className="mono" autoComplete="off" spellCheck={false} maxLength={63} />
    </label>
  );
}
