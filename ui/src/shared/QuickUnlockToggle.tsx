// Quick unlock through the system's own authentication for the open vault: on needs the master password, off does not.
import { useEffect, useId, useRef, useState, type FormEvent } from "react";
import { vaultApi } from "../api";
import { useText, type TextKey } from "../i18n";
import { ErrorText } from "../session/ErrorText";

export interface QuickUnlockStatus {
  available: boolean;
  enabled: boolean;
  reason?: string | null;
  expiresAt: number | null;
}

export const QUICK_UNLOCK_REASON_TEXTS: Record<string, TextKey> = {
  remote_session: "quickUnlock.reason.remote_session",
  not_configured: "quickUnlock.reason.not_configured",
  not_implemented: "quickUnlock.reason.not_implemented",
  os: "quickUnlock.reason.os",
  hardware_key: "hwkey.quickUnlockOff",
};

export interface QuickUnlockToggleProps {
  hintKey?: TextKey;
  revision?: number;
  variant?: "check" | "switch";
}

export function QuickUnlockToggle({ hintKey = "quickUnlock.hint", revision = 0, variant = "check" }: QuickUnlockToggleProps) {
  const { t, errorText, formatDate } = useText();
  const [status, setStatus] = useState<QuickUnlockStatus | null>(null);
  const [formOpen, setFormOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [reload, setReload] = useState(0);
  const password = useRef<HTMLInputElement>(null);
  const hintId = useId();
  const boxId = useId();
  const load = useRef(0);

  useEffect(() => {
    const mine = ++load.current;
    void vaultApi.quickUnlockStatus().then((reply) => {
      if (mine === load.current && reply.ok) setStatus(reply.data);
    });
    return () => {
      load.current += 1;
    };
  }, [revision, reload]);

  useEffect(() => {
    if (formOpen) password.current?.focus();
  }, [formOpen]);

  if (!status) return null;
  if (!status.available) {
    const text =
      status.reason === "hardware_key"
        ? t("hwkey.quickUnlockOff")
        : `${t("quickUnlock.unavailable")} ${t(QUICK_UNLOCK_REASON_TEXTS[status.reason ?? ""] ?? "quickUnlock.reason.not_configured")}`;
    return (
      <div className="quick-unlock">
        <p className="hint quick-unlock__why">{text}</p>
      </div>
    );
  }

  const toggle = async (checked: boolean) => {
    setError(null);
    if (checked && !status.enabled) {
      setFormOpen(true);
      return;
    }
    if (!checked && formOpen && !status.enabled) {
      setFormOpen(false);
      return;
    }
    if (!checked && status.enabled) {
      setBusy(true);
      const reply = await vaultApi.setQuickUnlock(false, null);
      setBusy(false);
      if (reply.ok) setStatus(reply.data);
      else setError(errorText(reply.error));
    }
  };

  const enable = async (event: FormEvent) => {
    event.preventDefault();
    if (busy || !password.current) return;
    const typed = password.current.value;
    password.current.value = "";
    if (!typed) {
      setError(t("hwkey.passwordRequired"));
      password.current.focus();
      return;
    }
    setError(null);
    setBusy(true);
    const reply = await vaultApi.setQuickUnlock(true, typed);
    setBusy(false);
    if (reply.ok) {
      setStatus(reply.data);
      setFormOpen(false);
      return;
    }
    if (reply.error.code === "cancelled") {
      setError(t("quickUnlock.cancelled"));
      return;
    }
    setError(errorText(reply.error));
    if (reply.error.code === "quick_unlock_unavailable") {
      setFormOpen(false);
      setReload((n) => n + 1);
    }
  };

  const cancel = () => {
    if (password.current) password.current.value = "";
    setFormOpen(false);
    setError(null);
  };

  const hint = status.enabled && status.expiresAt ? t("quickUnlock.activeUntil", { date: formatDate(status.expiresAt) }) : t(hintKey);
  const label = <label htmlFor={boxId}>{t("quickUnlock.label")}</label>;
  return (
    <div className="quick-unlock">
      <div className={variant === "switch" ? "check check--switch" : "check"}>
        {/* A switch sits after its label, as in the other settings rows; a tick box before it. */}
        {variant === "switch" && label}
        <input
          id={boxId}
          type="checkbox"
          className={variant === "switch" ? "switch" : undefined}
          checked={status.enabled || formOpen}
          disabled={busy}
          aria-describedby={hintId}
          onChange={(event) => void toggle(event.target.checked)}
        />
        {variant !== "switch" && label}
        <span className="hint" id={hintId}>
          {hint}
        </span>
      </div>
      {formOpen && !status.enabled && (
        <form
          className={`form quick-unlock__form${variant === "switch" ? "" : " quick-unlock__form--indent"}`}
          onSubmit={(event) => void enable(event)}
        >
          <p className="hint">{t("quickUnlock.enableLead")}</p>
          <label className="field">
            <span className="field__label">{t("hwkey.password")}</span>
            <input ref={password} type="password" className="mono" autoComplete="current-password" spellCheck={false} disabled={busy} />
          </label>
          <div className="actions actions--start">
            <button type="submit" className="btn btn--primary" disabled={busy}>
              {busy ? t("quickUnlock.waiting") : t("quickUnlock.enable")}
            </button>
            <button type="button" className="btn btn--secondary" disabled={busy} onClick={cancel}>
              {t("common.cancel")}
            </button>
          </div>
        </form>
      )}
      <ErrorText text={error} />
    </div>
  );
}
