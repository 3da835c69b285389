// Linking this computer to the account: the browser does the sign-in, the page shows the code
// both sides must show and polls the request until it is approved, declined or expired.
import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode, type RefObject } from "react";
import { syncApi, type ApiError, type LinkTicket } from "../api";
import { useText } from "../i18n";
import { Icon } from "../look/Icon";
import { ErrorText } from "../session/ErrorText";
import { useSync } from "./SyncProvider";

export const LINK_POLL_MS = 5_000;

export type { LinkTicket };

export type LinkStep =
  | { kind: "intro" }
  | { kind: "waiting"; ticket: LinkTicket }
  | { kind: "approved"; email?: string | null }
  | { kind: "ended"; reason: "expired" | "denied" }
  | { kind: "offline" }
  | { kind: "rateLimited" };

/** The code as assistive technology should read it: its symbols one by one, without the hyphen. */
export function spokenCode(code: string): string {
  return Array.from(code.replace("-", "")).join(" ");
}

/** The text split at "{email}" with the address in bold. */
export function emphasizeEmail(text: string, email: string): ReactNode {
  const at = text.indexOf("{email}");
  if (at < 0) return text;
  return (
    <>
      {text.slice(0, at)}
      <strong>{email}</strong>
      {text.slice(at + "{email}".length)}
    </>
  );
}

export interface LinkFlowProps {
  headingRef?: RefObject<HTMLHeadingElement>;
  headingLevel: 1 | 2;
  headingId: string;
  context: "setup" | "dialog";
  onLinked: () => void;
  onBack: () => void;
  onOpenFile?: () => void;
  /** The clock in seconds, replaceable in tests. */
  nowSeconds?: () => number;
}

export function LinkFlow(props: LinkFlowProps) {
  const { headingRef, headingLevel, headingId, context, onLinked, onBack, onOpenFile } = props;
  const { t, lang, errorText } = useText();
  const { reloadStatus, applyOverview } = useSync();
  const [step, setStep] = useState<LinkStep>({ kind: "intro" });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<ApiError | null>(null);
  const [trouble, setTrouble] = useState(false);
  const [reopened, setReopened] = useState(false);
  const ownHeading = useRef<HTMLHeadingElement>(null);
  const heading = headingRef ?? ownHeading;
  const stepRef = useRef(step);
  stepRef.current = step;
  const now = useRef(props.nowSeconds ?? (() => Date.now() / 1000));
  now.current = props.nowSeconds ?? (() => Date.now() / 1000);

  const firstKind = useRef(true);
  useEffect(() => {
    if (firstKind.current) {
      firstKind.current = false;
      return;
    }
    heading.current?.focus();
  }, [step.kind, heading]);

  useLinkPoll(step, stepRef, now, setStep, setTrouble, reloadStatus);

  const start = async () => {
    setBusy(true);
    setError(null);
    setTrouble(false);
    setReopened(false);
    const reply = await syncApi.linkStart(lang, true);
    setBusy(false);
    if (reply.ok) setStep({ kind: "waiting", ticket: reply.data });
    else if (reply.error.code === "sync_offline") setStep({ kind: "offline" });
    else if (reply.error.code === "rate_limited") setStep({ kind: "rateLimited" });
    else setError(reply.error);
  };

  const reopen = async () => {
    setError(null);
    setReopened(false);
    const reply = await syncApi.linkOpen(lang);
    if (reply.ok) setReopened(true);
    else if (reply.error.code === "sync_link_expired") setStep({ kind: "ended", reason: "expired" });
    else setError(reply.error);
  };

  const back = async () => {
    // The dialog's own cancel sends the command; the setup flow waits for it here.
    if (context === "setup" && stepRef.current.kind === "waiting") {
      setBusy(true);
      await syncApi.linkCancel();
      setBusy(false);
    }
    onBack();
  };

  const notMine = async () => {
    setBusy(true);
    setError(null);
    const reply = await syncApi.status();
    const deviceId = reply.ok ? reply.data.deviceId : null;
    if (reply.ok && !deviceId) {
      setBusy(false);
      setStep({ kind: "intro" });
      return;
    }
    if (!reply.ok) {
      setBusy(false);
      setError(reply.error);
      return;
    }
    const revoked = await syncApi.revokeDevice(deviceId!, "other");
    setBusy(false);
    if (revoked.ok) {
      applyOverview(revoked.data);
      setStep({ kind: "intro" });
    } else setError(revoked.error);
  };

  const Heading = headingLevel === 1 ? "h1" : "h2";
  const titleKey = {
    intro: "sync.link.title",
    waiting: "sync.link.waitTitle",
    approved: "sync.link.approvedTitle",
    ended: "sync.link.endedTitle",
    offline: "sync.link.offlineTitle",
    rateLimited: "sync.link.rateLimitedTitle",
  } as const;
  const title = (
    <Heading ref={heading} id={headingId} tabIndex={-1} className={headingLevel === 2 ? "dialog__title" : undefined}>
      {t(titleKey[step.kind])}
    </Heading>
  );
  const backButton = (
    <button type="button" className="btn btn--secondary" disabled={busy} onClick={() => void back()}>
      {context === "setup" ? t("common.back") : t("common.cancel")}
    </button>
  );
  const startButton = (key: "sync.link.continue" | "sync.link.newCode" | "sync.link.retry", icon: "external" | "restore" | null) => (
    <button
      type="button"
      className="btn btn--primary"
      disabled={busy}
      aria-label={key === "sync.link.continue" && !busy ? `${t(key)} ${t("account.external")}` : undefined}
      onClick={() => void start()}
    >
      {icon && <Icon name={icon} size="sm" />}
      {busy ? t("common.working") : t(key)}
    </button>
  );

  let buttons: ReactNode;
  switch (step.kind) {
    case "intro":
      buttons = (
        <>
          {backButton}
          {startButton("sync.link.continue", "external")}
        </>
      );
      break;
    case "waiting":
      buttons = (
        <>
          {backButton}
          <button type="button" className="btn btn--secondary" onClick={() => void reopen()}>
            <Icon name="external" size="sm" />
            {t("sync.link.reopen")}
          </button>
        </>
      );
      break;
    case "approved":
      buttons = (
        <>
          <button type="button" className="btn btn--secondary" disabled={busy} onClick={() => void notMine()}>
            {busy ? t("common.working") : t("sync.link.notMine")}
          </button>
          <button type="button" className="btn btn--primary" disabled={busy} onClick={onLinked}>
            {t("common.continue")}
            <Icon name="arrowRight" size="sm" />
          </button>
        </>
      );
      break;
    case "ended":
      buttons = (
        <>
          {backButton}
          {startButton("sync.link.newCode", "restore")}
        </>
      );
      break;
    case "offline":
    case "rateLimited":
      buttons = (
        <>
          {backButton}
          {context === "setup" && onOpenFile && (
            <button type="button" className="btn btn--secondary" onClick={onOpenFile}>
              <Icon name="file" size="sm" />
              {t("sync.link.openFile")}
            </button>
          )}
          {startButton("sync.link.retry", null)}
        </>
      );
      break;
  }

  return (
    <div className="link-flow" data-step={step.kind}>
      {title}
      <LinkStepBody step={step} trouble={trouble} reopened={reopened} context={context} />
      <ErrorText text={error ? errorText(error) : null} />
      <div className="actions link-flow__actions">{buttons}</div>
    </div>
  );
}

// What the card says at each step; the buttons under it are the flow's.
function LinkStepBody({
  step,
  trouble,
  reopened,
  context,
}: {
  step: LinkStep;
  trouble: boolean;
  reopened: boolean;
  context: LinkFlowProps["context"];
}) {
  const { t, errorText } = useText();
  const { status } = useSync();
  switch (step.kind) {
    case "intro":
      return (
        <>
          <p className="lead">{t("sync.link.lead")}</p>
          <ul className="link-flow__points">
            <li>
              <Icon name="backup" size="sm" />
              <span>{t("sync.link.pointBackup")}</span>
            </li>
            <li>
              <Icon name="shieldCheck" size="sm" />
              <span>{t("sync.link.pointPassword")}</span>
            </li>
          </ul>
        </>
      );
    case "waiting":
      return (
        <>
          <p className="lead">{t("sync.link.how")}</p>
          <figure className="link-code">
            <figcaption className="hint">{t("sync.link.codeLabel")}</figcaption>
            <p className="link-code__value mono" role="img" aria-label={spokenCode(step.ticket.code)}>
              {step.ticket.code}
            </p>
          </figure>
          <p className="hint link-flow__compare">
            <Icon name="eye" size="sm" />
            <span>{t("sync.link.compare")}</span>
          </p>
          <p className="link-flow__status" role="status" aria-live="polite">
            <span className="link-flow__pulse" aria-hidden="true" />
            {trouble ? t("sync.link.trouble") : t("sync.link.waiting")}
            {reopened && <span className="link-flow__reopened"> {t("sync.link.reopened")}</span>}
          </p>
        </>
      );
    case "approved":
      return (
        <>
          <span className="done-tile" aria-hidden="true">
            <Icon name="check" />
          </span>
          <p role="status">{emphasizeEmail(t("sync.link.approved"), step.email ?? status?.accountEmail ?? "")}</p>
          <p className="hint">{t("sync.link.approvedCheck")}</p>
        </>
      );
    case "ended":
      return <p className="notice notice--warn">{step.reason === "denied" ? t("sync.link.denied") : t("sync.link.expired")}</p>;
    case "offline":
    case "rateLimited":
      return (
        <p className="notice notice--warn">
          {step.kind === "rateLimited"
            ? t("sync.link.rateLimited")
            : context === "setup"
              ? t("sync.link.offline")
              : errorText({ code: "sync_offline" })}
        </p>
      );
  }
}

// The poll: one timer at a time, dropped when the step is left.
function useLinkPoll(
  step: LinkStep,
  stepRef: { readonly current: LinkStep },
  now: { readonly current: () => number },
  setStep: (step: LinkStep) => void,
  setTrouble: (trouble: boolean) => void,
  reloadStatus: () => Promise<unknown>,
) {
  useEffect(() => {
    if (step.kind !== "waiting") return;
    const ticket = step.ticket;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let left = false;
    const schedule = () => {
      if (!left) timer = setTimeout(() => void poll(), LINK_POLL_MS);
    };
    const poll = async () => {
      if (left) return;
      if (now.current() >= ticket.expiresAt) {
        setStep({ kind: "ended", reason: "expired" });
        return;
      }
      if (document.visibilityState === "hidden") {
        schedule();
        return;
      }
      const reply = await syncApi.linkPoll();
      if (left || stepRef.current !== step) return;
      if (reply.ok) {
        setTrouble(false);
        const answer = reply.data;
        if (answer.state === "approved") {
          setStep({ kind: "approved", email: answer.accountEmail ?? null });
          void reloadStatus();
        } else if (answer.state === "denied") setStep({ kind: "ended", reason: "denied" });
        else if (answer.state === "expired") setStep({ kind: "ended", reason: "expired" });
        else schedule();
      } else if (reply.error.code === "sync_link_expired") {
        setStep({ kind: "ended", reason: "expired" });
      } else {
        setTrouble(true);
        schedule();
      }
    };
    schedule();
    return () => {
      left = true;
      if (timer !== null) clearTimeout(timer);
    };
  }, [step, stepRef, now, setStep, setTrouble, reloadStatus]);
}

export function LinkDialog({ onClose }: { onClose: () => void }) {
  const heading = useRef<HTMLHeadingElement>(null);
  const card = useRef<HTMLDivElement | null>(null);

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    heading.current?.focus();
    return () => before?.focus?.();
  }, []);

  const cancel = () => {
    void syncApi.linkCancel();
    onClose();
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      cancel();
      return;
    }
    if (event.key !== "Tab" || !card.current) return;
    const stops = Array.from(card.current.querySelectorAll<HTMLButtonElement>("button")).filter((b) => !b.disabled);
    event.preventDefault();
    if (stops.length === 0) return;
    const first = stops[0];
    const last = stops[stops.length - 1];
    const active = document.activeElement as HTMLElement | null;
    const at = stops.indexOf(active as HTMLButtonElement);
    if (event.shiftKey) {
      if (at <= 0) last.focus();
      else stops[at - 1].focus();
    } else if (at < 0 || active === last) first.focus();
    else stops[at + 1].focus();
  };

  return (
    <div className="dialog-backdrop" role="presentation" onKeyDown={onKeyDown}>
      <div ref={card} className="dialog card" role="dialog" aria-modal="true" aria-labelledby="link-dialog-title">
        <LinkFlow headingRef={heading} headingLevel={2} headingId="link-dialog-title" context="dialog" onLinked={onClose} onBack={cancel} />
      </div>
    </div>
  );
}
