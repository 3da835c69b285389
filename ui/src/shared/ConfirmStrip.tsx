import { flushSync } from "react-dom";
import { useEffect, useId, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { Icon } from "../look/Icon";
import { BusyButton } from "./BusyButton";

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

// The control a strip was opened from: the last one focused or pressed before the strip showed.
let lastControl: HTMLElement | null = null;
if (typeof document !== "undefined") {
  const note = (event: Event) => {
    const control = event.target instanceof Element ? event.target.closest<HTMLElement>("button, a[href], [role='button']") : null;
    if (control) lastControl = control;
  };
  document.addEventListener("focusin", note, true);
  document.addEventListener("pointerdown", note, true);
}

interface Opener {
  readonly control: HTMLElement;
  readonly text: string;
  readonly className: string;
  readonly ancestors: readonly HTMLElement[];
}

function describeOpener(control: HTMLElement | null): Opener | null {
  if (!control?.isConnected) return null;
  const ancestors: HTMLElement[] = [];
  for (let node = control.parentElement; node; node = node.parentElement) ancestors.push(node);
  return { control, text: control.textContent ?? "", className: control.className, ancestors };
}

// The strip usually takes the place of its opener, which the screen draws again once the strip
// goes: focus lands on the opener, or on the same control drawn anew near where it was.
function refocus(opener: Opener) {
  const active = document.activeElement;
  if (active && active !== document.body && active.isConnected) return;
  let target: HTMLElement | null = opener.control.isConnected ? opener.control : null;
  const scope = opener.ancestors.find((node) => node.isConnected);
  if (!target && scope) {
    target =
      Array.from(scope.querySelectorAll<HTMLElement>("button, a[href], [role='button']")).find(
        (el) => el.className === opener.className && el.textContent === opener.text,
      ) ?? null;
  }
  target?.focus();
}

export function ConfirmStrip(props: ConfirmStripProps) {
  const { text, cancelLabel, confirmLabel, workingLabel, busy, onCancel, onConfirm, children } = props;
  const root = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const textId = useId();
  const [opener] = useState(() => describeOpener(lastControl));

  // The opener is drawn again in the commit that takes the strip away, and takes the focus before
  // the page's keeper would give it to the first control near where the strip was.
  const cancelAndReturn = () => {
    flushSync(onCancel);
    if (opener) refocus(opener);
  };

  useEffect(() => {
    root.current?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
    cancel.current?.focus();
  }, []);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      if (!busy) cancelAndReturn();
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
          <button ref={cancel} type="button" className="btn btn--secondary" disabled={busy} onClick={cancelAndReturn}>
            {cancelLabel}
          </button>
          <BusyButton type="button" className="btn btn--danger" busy={busy} onClick={onConfirm}>
            {busy ? workingLabel : confirmLabel}
          </BusyButton>
        </div>
      </div>
    </div>
  );
}
