import { useId } from "react";
import { Icon } from "../look/Icon";

export interface ToastState {
  text: string;
  remaining: number | null;
  total: number | null;
  field: string;
}

export function Toast({ text, remaining = null, total = null }: { text: string; remaining?: number | null; total?: number | null }) {
  const bar = remaining !== null && total !== null && total !== 0;
  const gradient = `toast-grad-${useId().replace(/:/g, "")}`;
  const fraction = bar ? Math.min(1, Math.max(0, remaining / total)) : 0;
  return (
    <div className="toast">
      <span className="toast__tick" aria-hidden="true">
        <Icon name="check" size="sm" />
      </span>
      <span className="toast__text">{text}</span>
      {bar && (
        <svg className="toast__bar" viewBox="0 0 100 3" preserveAspectRatio="none" aria-hidden="true" focusable="false">
          <defs>
            <linearGradient id={gradient} x1="0" y1="0" x2="1" y2="0">
              <stop className="grad-stop--blue" offset="0" />
              <stop className="grad-stop--green" offset="1" />
            </linearGradient>
          </defs>
          <rect className="toast__fill" x="0" y="0" height="3" width={100 * fraction} fill={`url(#${gradient})`} />
        </svg>
      )}
    </div>
  );
}
