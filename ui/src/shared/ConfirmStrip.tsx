import { useEffect, useId, useRef, type KeyboardEvent, type ReactNode } from "react";
import { Icon } from "../look/Icon";

export interface ConfirmStripProps {
  text: string;
  cancelLabel: string;
  confirmLabel: string;
  workingLabel: string;
  busy: boolean;
  onCancel: () => void;
  onConfirm: () => void;
  children?: ReactNode;
}

const FOCUSABLE = "button, input, select, textarea";

export function ConfirmStrip(props: ConfirmStripProps) {
  const { text, cancelLabel, confirmLabel, workingLabel, busy, onCancel, onConfirm, children } = props;
  const root = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const textId = useId();

  useEffect(() => {
    root.current?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
    cancel.current?.focus();
  }, []);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      if (!busy) onCancel();
      return;
    }
    if (event.key !== "Tab" || !root.current) return;
    const stops = Array.from(root.current.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
      (el) => !(el as HTMLButtonElement).disabled && (el as HTMLInputElement).type !== "hidden",
    );
    if (stops.length === 0) {
      event.preventDefault();
      return;
    }
    const first = stops[0];
    const last = stops[stops.length - 1];
    const active = document.activeElement;
    const outside = !active || !stops.includes(active as HTMLElement);
    if (event.shiftKey && (outside || active === first)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (outside || active === last)) {
      event.preventDefault();
      first.focus();
    }
  };

  return (
    <div
      ref={root}
      className="confirm"
      role="alertdialog"
      aria-modal="true"
      aria-labelledby={textId}
      aria-busy={busy}
      tabIndex={-1}
      onKeyDown={onKeyDown}
    >
      <Icon name="alert" className="confirm__icon" />
      <div className="confirm__body">
        <p className="confirm__text" id={textId}>
          {text}
        </p>
        {children}
        <div className="actions">
          <button ref={cancel} type="button" className="btn btn--secondary" disabled={busy} onClick={onCancel}>
            {cancelLabel}
          </button>
          <button type="button" className="btn btn--danger" disabled={busy} onClick={onConfirm}>
            {busy ? workingLabel : confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
