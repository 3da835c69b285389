// The plain-text export: two warnings and the master password in front of "export_file".
// The path is always null, so the back end asks for the target file in its own dialog.
import { useEffect, useId, useRef, useState, type FormEvent } from "react";
import { transferApi, type ExportResult } from "../api";
import { useText, type TextKey } from "../i18n";
import { Icon } from "../look/Icon";
import { ErrorText, Notice } from "../session/ErrorText";
import { useSession } from "../session/SessionProvider";
import { ConfirmStrip } from "../shared/ConfirmStrip";
import { PinField } from "../shared/PinField";
import { SettingsTile } from "../shared/SettingsTile";
import { TouchPrompt } from "../shared/TouchPrompt";

export const EXPORT_FORMATS = ["quorel_json", "chrome_csv", "bitwarden_csv"] as const;
export type ExportFormat = (typeof EXPORT_FORMATS)[number];

type Stage = "idle" | "warn1" | "warn2" | "done";

export function ExportPanel() {
  const { t, errorText } = useText();
  const { vaults, activeVaultId } = useSession();
  const [format, setFormat] = useState<ExportFormat>("quorel_json");
  const [stage, setStage] = useState<Stage>("idle");
  const [understood, setUnderstood] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<ExportResult | null>(null);
  const [pinNeeded, setPinNeeded] = useState(false);
  const password = useRef<HTMLInputElement>(null);
  const pin = useRef<HTMLInputElement>(null);
  const form = useRef<HTMLFormElement>(null);
  const understoodBox = useRef<HTMLInputElement>(null);
  const start = useRef<HTMLButtonElement>(null);
  const previous = useRef<Stage>("idle");
  const gone = useRef(false);
  const groupName = useId();
  const requiresKey = vaults.find((v) => v.id === activeVaultId)?.requiresHardwareKey === true;

  useEffect(() => {
    gone.current = false;
    const pw = password;
    const p = pin;
    return () => {
      gone.current = true;
      if (pw.current) pw.current.value = "";
      if (p.current) p.current.value = "";
    };
  }, []);

  // Focus follows the stage: the tick box on entering the form, the start button on leaving it.
  useEffect(() => {
    const before = previous.current;
    previous.current = stage;
    if (stage === "warn2" && before !== "warn2") {
      form.current?.scrollIntoView?.({ block: "nearest" });
      understoodBox.current?.focus();
    } else if ((before === "warn1" || before === "warn2") && (stage === "idle" || stage === "done")) {
      start.current?.focus();
    }
  }, [stage]);

  const emptyFields = () => {
    if (password.current) password.current.value = "";
    if (pin.current) pin.current.value = "";
  };

  const toIdle = () => {
    emptyFields();
    setStage("idle");
    setUnderstood(false);
    setPinNeeded(false);
    setError(null);
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!understood || busy) return;
    const typed = password.current?.value ?? "";
    if (typed === "") {
      password.current?.focus();
      setError(t("export.passwordRequired"));
      return;
    }
    let typedPin: string | null = null;
    if (pinNeeded) {
      typedPin = pin.current?.value ?? "";
      if (typedPin === "") {
        pin.current?.focus();
        setError(errorText({ code: "hardware_key_pin_required" }));
        return;
      }
    }
    setBusy(true);
    setError(null);
    const reply = await transferApi.exportFile(format, typed, null, typedPin);
    if (gone.current) return;
    setBusy(false);
    emptyFields();
    if (!reply.ok) {
      if (reply.error.code === "hardware_key_pin_required") {
        setPinNeeded(true);
        setError(t("hwkey.pinNeededAgain"));
        password.current?.focus();
      } else if (reply.error.code !== "cancelled") {
        setError(errorText(reply.error));
      }
      return;
    }
    setPinNeeded(false);
    setResult(reply.data);
    setUnderstood(false);
    setStage("done");
  };

  return (
    <section className="card transfer-card" aria-labelledby="export-title">
      <h2 id="export-title" className="set-title">
        <SettingsTile icon="upload" tone="card" />
        {t("export.title")}
      </h2>
      <p className="set-lead">{t("export.lead")}</p>
      <fieldset className="export-formats" disabled={stage === "warn2" && busy}>
        <legend className="field__label">{t("export.format")}</legend>
        {EXPORT_FORMATS.map((f) => (
          <label key={f} className="check export-formats__choice">
            <input type="radio" name={groupName} checked={format === f} onChange={() => setFormat(f)} />
            <span>
              <Icon name="file" size="sm" /> {t(`export.format.${f}` as TextKey)}{" "}
              <span className="hint">— {t(`export.formatHint.${f}` as TextKey)}</span>
            </span>
          </label>
        ))}
      </fieldset>
      {(stage === "idle" || stage === "done") && (
        <div className="actions actions--start">
          <button
            ref={start}
            type="button"
            className="btn btn--danger"
            onClick={() => {
              setResult(null);
              setStage("warn1");
            }}
          >
            <Icon name="upload" size="sm" />
            {t("export.start")}
          </button>
        </div>
      )}
      {stage === "warn1" && (
        <ConfirmStrip
          text={t("export.warning1")}
          cancelLabel={t("common.cancel")}
          confirmLabel={t("export.warning1Continue")}
          workingLabel={t("common.working")}
          busy={false}
          onCancel={toIdle}
          onConfirm={() => setStage("warn2")}
        />
      )}
      {stage === "warn2" && (
        <form ref={form} className="export-confirm" onSubmit={(e) => void submit(e)} noValidate>
          <Notice tone="warn" role="alert" text={t("export.warning2")} />
          <label className="check">
            <input ref={understoodBox} type="checkbox" checked={understood} onChange={(e) => setUnderstood(e.target.checked)} />
            <span>{t("export.understood")}</span>
          </label>
          <label className="field">
            <span className="field__label">{t("export.masterPassword")}</span>
            <input ref={password} type="password" className="mono" autoComplete="current-password" spellCheck={false} />
          </label>
          {pinNeeded && <PinField inputRef={pin} />}
          {busy && requiresKey && <TouchPrompt touches={1} />}
          <ErrorText text={error} />
          <div className="actions actions--start">
            <button type="button" className="btn btn--secondary" disabled={busy} onClick={toIdle}>
              {t("common.cancel")}
            </button>
            <button type="submit" className="btn btn--danger" disabled={!understood || busy}>
              {busy ? t("common.working") : t("export.submit")}
            </button>
          </div>
        </form>
      )}
      {stage === "done" && result && (
        <div role="status" className="export-done">
          <Notice
            tone="ok"
            text={
              t("export.done", { n: result.exported, path: result.path }) +
              (result.skipped > 0 ? ` ${t("export.skipped", { n: result.skipped })}` : "")
            }
          />
          <Notice tone="warn" icon="trash" text={t(`export.warning.${result.warning}` as TextKey)} />
        </div>
      )}
    </section>
  );
}
